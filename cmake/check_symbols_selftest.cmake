# Shows that check_symbols.cmake fails on a change: with LIST as it stands the check passes; with
# its first symbol dropped, a member that does not exist and a standard-library name added, it
# fails naming all three.
#   cmake -DNM=<nm> -DLIB=<library> -DLIST=<list file> -DWORK=<folder> -P check_symbols_selftest.cmake
set(check ${CMAKE_CURRENT_LIST_DIR}/check_symbols.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DLIB=${LIB} -DLIST=${LIST} -P ${check}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the list as it stands does not pass:\n${out}")
endif()

file(STRINGS ${LIST} lines REGEX "^[^#]")
list(GET lines 0 first)
file(READ ${LIST} text)
string(REPLACE "${first}\n" "" text "${text}")
string(APPEND text "NoSuchClass::Gone()\nstd::vector<int, std::allocator<int> >::~vector()\n")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/changed.symbols "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DLIB=${LIB} -DLIST=${WORK}/changed.symbols -P ${check}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
foreach(expected "added: ${first}" "lost: NoSuchClass::Gone()" "foreign: std::vector<int, std::allocator<int> >::~vector()")
  string(FIND "${flat}" "${expected}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the changed list was not refused with \"${expected}\" (exit ${rc}):\n${out}")
  endif()
endforeach()
