# Compiles reflection_refusals.cpp once sound and once a refused case, each of which must
# fail with its message: -DCXX=<compiler> -DSOURCE=<file> -DINCLUDE=<src dir>.
cmake_policy(SET CMP0007 NEW)
set(cases
  "NONE|"
  "BASE_FIELD|a reflected member must be a field of the declared type itself"
  "OTHER_TYPE|a reflected member must be a field of the declared type itself"
  "MISSING_FIELD|enable"
  "OTHER_METHOD|a reflected method must be a method of the declared type"
  "TUPLE_TABLE|a member or method table is made by trelk::entries"
  "FOREIGN_NAMESPACE|TRELK_REFLECT_HERE stands in the namespace of its type"
  "TWICE|the type is declared by TRELK_REFLECT_HERE already"
  "TWICE_HERE|redefinition"
  "AFTER_USE|TRELK_REFLECT_HERE stands in the namespace of its type")
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 case)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 1)
    list(GET parts 1 expected)
  endif()
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} -DREFUSAL_${case} ${SOURCE}
    RESULT_VARIABLE status ERROR_VARIABLE messages OUTPUT_VARIABLE output)
  if(case STREQUAL "NONE")
    if(NOT status EQUAL 0)
      string(APPEND failures "the sound declarations do not compile:\n${messages}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "${case} compiles; it must be refused\n")
  else()
    string(FIND "${messages}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "${case} is refused without \"${expected}\":\n${messages}\n")
    endif()
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
