# The families' libraries, and log4cpp, which the device layer and the chip models log
# through (found once, for the whole build: PkgConfig::VELTO_LOG4CPP).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELTO_LOG4CPP REQUIRED IMPORTED_TARGET GLOBAL log4cpp)

# velto_add_family(NAME SOURCES src... [LINKS lib...]
#                  BOARD_SOURCES src... [BOARD_LINKS lib...] [BOARD_SUFFIX suffix] [LOG4CPP PUBLIC|PRIVATE]
#                  [GRAPH_NODES] [REGISTRATION])
# A chip family from its folder: the core library velto::NAME (SOURCES, public LINKS) and
# the board library velto::NAME_board (or NAME_<BOARD_SUFFIX>) over it (BOARD_SOURCES,
# public BOARD_LINKS, log4cpp linked as LOG4CPP says). GRAPH_NODES adds the folder's
# graph_nodes.cpp to velto::graph_families, REGISTRATION its registration.cpp (the board
# as a device kind) to velto::device_registration.
function(velto_add_family NAME)
  cmake_parse_arguments(F "GRAPH_NODES;REGISTRATION" "BOARD_SUFFIX;LOG4CPP"
    "SOURCES;LINKS;BOARD_SOURCES;BOARD_LINKS" ${ARGN})
  if(F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velto_add_family(${NAME}): unknown arguments ${F_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT F_BOARD_SUFFIX)
    set(F_BOARD_SUFFIX board)
  endif()
  set(core velto_${NAME})
  set(board velto_${NAME}_${F_BOARD_SUFFIX})

  add_library(${core} STATIC ${F_SOURCES})
  # The serialization units instance the forms of every record: each is a unit of its own.
  set(heavy ${F_SOURCES})
  list(FILTER heavy INCLUDE REGEX "serialization\\.cpp$")
  set_source_files_properties(${heavy} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${core} PUBLIC ${F_LINKS})
  add_library(velto::${NAME} ALIAS ${core})

  add_library(${board} STATIC ${F_BOARD_SOURCES})
  target_link_libraries(${board} PUBLIC velto::${NAME} ${F_BOARD_LINKS})
  if(F_LOG4CPP)
    target_link_libraries(${board} ${F_LOG4CPP} PkgConfig::VELTO_LOG4CPP)
  endif()
  add_library(velto::${NAME}_${F_BOARD_SUFFIX} ALIAS ${board})

  if(F_GRAPH_NODES)
    target_sources(velto_graph_families PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/graph_nodes.cpp)
    target_link_libraries(velto_graph_families PUBLIC velto::${NAME} velto::graph)
  endif()
  if(F_REGISTRATION)
    target_sources(velto_device_registration PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/registration.cpp)
    target_link_libraries(velto_device_registration PUBLIC ${board})
  endif()
endfunction()
