# Build-time settings every C++ target gets without asking.
#
# velto::build_settings (an interface library, below) is what every C++ target of the
# project is compiled with. The lowest libraries link it (velto::trelk_archive, and
# velto::usb and velto::camera_access, which need nothing else of the project), so that
# every target above them has it by its real dependencies; a target that links none of
# them links it itself. It carries the one rapidjson configuration of every unit, and
# cereal's headers, which the precompiled header holds.
#
# velto_apply_build_settings(), called once at the end of the top-level CMakeLists.txt,
# walks every target of the build. Each library, module and program that links
# velto::build_settings (directly or through another library) is compiled with a precompiled
# header shared by the whole build, so that the heavy, stable headers (the standard
# library, cereal, pybind11, GoogleTest) are parsed once per build instead of once per
# translation unit. The headers are few on purpose: g++ loads the whole precompiled
# header into every unit (clang reads only what a unit uses), so under g++ a header most
# units do not need (ZeroMQ, RapidJSON, the project's own) costs more than it saves:
#   core    every library and program linking velto::build_settings
#   test    the same plus GoogleTest: programs linking GTest::gtest
#   python  the same plus pybind11: the Python modules
# A new library, binding unit (src/bindings/*.cpp), test (velto_add_test), fuzz replay
# or benchmark therefore needs nothing beyond the libraries it uses. To keep
# a target out (e.g. one compiled with different flags), set its VELTO_NO_PCH property
# to ON; -DVELTO_PCH=OFF turns precompiled headers off for the whole build.
#
# The programs among them (tests, fuzz replays, benchmarks, examples) and the static
# libraries are unity builds: CMake compiles their sources in batches of eight, one unit
# per batch, so the headers and template instances their sources share are compiled once
# per batch (a source's file-local names must therefore not clash with those of the other
# sources of its target). This more than halves the cost of a test program of many small
# files, and of a library's small units, whose time is mostly the project's own headers
# and the instances they all make. Units that instance templates of their own stay apart,
# since a batch only makes them larger: the families' serialization units and the device
# node (SKIP_UNITY_BUILD_INCLUSION), and the object libraries and modules (graph nodes,
# device registration, binding units). An object library's objects come first on the
# module's link line, so the linker keeps their copies of shared inline functions: one
# batch of the registration units made record-list reads from Python 2% slower.
# -DVELTO_UNITY=OFF compiles every source on its own.
#
# A precompiled header is only used with the flags it was made with, so every target
# using one compiles position-independent code (programs too) with hidden visibility, as
# every target is. -Winvalid-pch reports a target whose flags drift.

option(VELTO_PCH "Precompile the heavy shared headers once per build" ON)
option(VELTO_UNITY "Compile the sources of each program and static library in batches" ON)

add_library(velto_build_settings INTERFACE)
target_link_libraries(velto_build_settings INTERFACE cereal::cereal)
# One rapidjson configuration for every unit: iterative parsing, full precision, NaN;
# blanks skipped 16 bytes at a time where every processor of the target can.
target_compile_definitions(velto_build_settings INTERFACE
  "RAPIDJSON_PARSE_DEFAULT_FLAGS=kParseFullPrecisionFlag|kParseNanAndInfFlag|kParseIterativeFlag")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_compile_definitions(velto_build_settings INTERFACE RAPIDJSON_SSE2)
endif()
add_library(velto::build_settings ALIAS velto_build_settings)

set(VELTO_PCH_CORE_HEADERS
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <sstream> <stdexcept> <string> <tuple> <type_traits> <unordered_map> <utility>
  <variant> <vector> <cereal/cereal.hpp>)
set(VELTO_PCH_TEST_HEADERS ${VELTO_PCH_CORE_HEADERS} <gtest/gtest.h>)
set(VELTO_PCH_PYTHON_HEADERS <pybind11/pybind11.h> <pybind11/stl.h> ${VELTO_PCH_CORE_HEADERS})

# Whether target links wanted (a real target name), directly or transitively.
function(_velto_links_to target wanted out)
  set(seen "")
  set(queue ${target})
  set(found OFF)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(found ON)
      break()
    endif()
    get_target_property(type ${current} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${current} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib ${libs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      if(lib STREQUAL wanted)
        set(found ON)
        break()
      elseif(TARGET ${lib})
        get_target_property(real ${lib} ALIASED_TARGET)
        if(real)
          set(lib ${real})
        endif()
        list(APPEND queue ${lib})
      endif()
    endforeach()
    if(found)
      break()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_velto_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _velto_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target that makes one kind of precompiled header: an object library compiled with
# the flags of the targets that reuse it.
function(_velto_pch_owner kind)
  set(owner velto_pch_${kind})
  set(source ${CMAKE_BINARY_DIR}/velto_pch/${kind}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Makes the ${kind} precompiled header.\n")
  endif()
  add_library(${owner} OBJECT ${source})
  string(TOUPPER ${kind} upper)
  target_precompile_headers(${owner} PRIVATE ${VELTO_PCH_${upper}_HEADERS})
  # Usage requirements only: linking a built library would make it wait for itself.
  foreach(library velto_build_settings velto_trelk_archive velto_wendle)
    target_include_directories(${owner} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${owner} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  if(kind STREQUAL "test")
    target_link_libraries(${owner} PRIVATE GTest::gtest)
  elseif(kind STREQUAL "python")
    target_link_libraries(${owner} PRIVATE pybind11::module)
  endif()
  target_compile_options(${owner} PRIVATE -Winvalid-pch)
endfunction()

function(velto_apply_build_settings)
  if(NOT (VELTO_PCH OR VELTO_UNITY) OR NOT TARGET velto_trelk_node)
    return()
  endif()
  # Imported targets are seen only where they were found: find them here as well.
  find_package(pybind11 CONFIG QUIET)
  _velto_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(opt_out ${target} VELTO_NO_PCH)
    if(opt_out OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    _velto_links_to(${target} velto_build_settings uses_core)
    if(NOT uses_core)
      continue()
    endif()
    set(kind core)
    if(TARGET pybind11::module)
      _velto_links_to(${target} pybind11::module uses_python)
      if(uses_python)
        set(kind python)
      endif()
    endif()
    if(kind STREQUAL "core" AND TARGET GTest::gtest)
      _velto_links_to(${target} GTest::gtest uses_gtest)
      if(uses_gtest)
        set(kind test)
      endif()
    endif()
    if(VELTO_UNITY AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    endif()
    if(NOT VELTO_PCH)
      continue()
    endif()
    if(NOT TARGET velto_pch_${kind})
      _velto_pch_owner(${kind})
    endif()
    target_precompile_headers(${target} REUSE_FROM velto_pch_${kind})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    if(type STREQUAL "EXECUTABLE")
      # The header is made position-independent; a later -fPIC overrides -fPIE.
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
  endforeach()
endfunction()
