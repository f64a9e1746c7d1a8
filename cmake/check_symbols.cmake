# Compares the dynamic symbol table of a shared library with the list kept beside its sources.
#   cmake -DNM=<nm> -DLIB=<library> -DLIST=<list file> -P check_symbols.cmake
# The list holds one defined dynamic symbol a line, demangled, with its version ("@@MarlinV2")
# where the library defines one; lines starting with "#" are comments. Every listed symbol must be
# defined as often as it is listed, nothing else may be, and neither side may hold a symbol of the
# standard library, OpenCV, the engine or FFmpeg. NM is the toolchain's nm, so a cross build reads
# its target libraries with the host's cross nm.
foreach(arg NM LIB LIST)
  if(NOT DEFINED ${arg} OR "${${arg}}" STREQUAL "")
    message(FATAL_ERROR "check_symbols.cmake needs -D${arg}=...")
  endif()
endforeach()

# Text lines as a CMake list; brackets are masked so list operations keep each line whole
# ("[abi:cxx11]" appears in names).
function(_lines_of text out)
  string(REPLACE "[" "<:LB:>" text "${text}")
  string(REPLACE "]" "<:RB:>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_shown name out)
  string(REPLACE "<:LB:>" "[" name "${name}")
  string(REPLACE "<:RB:>" "]" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# A name of a library the interface must not carry: a C++ entity in std, OpenCV, the engine and
# their helpers (also as the return type of an instantiated template, or in typeinfo and vtable
# entries), or a C function of FFmpeg, x264, libjpeg or Node-API.
function(_foreign name out)
  string(REGEX REPLACE "^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for |guard variable for )" "" name "${name}")
  string(FIND "${name}" "(" paren)
  if(NOT paren EQUAL -1)
    string(SUBSTRING "${name}" 0 ${paren} name)
  endif()
  if(name MATCHES "(^|[ *&])(std|__gnu_cxx|__cxxabiv1|cv|MNN|flatbuffers|Json|boost)::"
     OR name MATCHES "^(av_|avcodec_|avformat_|avio_|swscale_|sws_|x264_|jpeg_|napi_|cJSON_)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

execute_process(COMMAND "${NM}" -D --defined-only -C "${LIB}"
  OUTPUT_VARIABLE table ERROR_VARIABLE nm_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${nm_error}")
endif()
_lines_of("${table}" table_lines)
set(actual "")
foreach(line IN LISTS table_lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()

file(READ "${LIST}" listed_text)
_lines_of("${listed_text}" listed_lines)
set(expected "")
foreach(line IN LISTS listed_lines)
  if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
    list(APPEND expected "${line}")
  endif()
endforeach()

set(problems "")
foreach(name IN LISTS expected actual)
  _foreign("${name}" foreign)
  if(foreign)
    _shown("${name}" shown)
    string(APPEND problems "  foreign: ${shown}\n")
  endif()
endforeach()

# Each listed symbol takes one defined symbol of the same text; what is left on either side differs.
set(left "${actual}")
set(lost "")
foreach(name IN LISTS expected)
  list(FIND left "${name}" at)
  if(at EQUAL -1)
    list(APPEND lost "${name}")
  else()
    list(REMOVE_AT left ${at})
  endif()
endforeach()
foreach(name IN LISTS lost)
  _shown("${name}" shown)
  string(APPEND problems "  lost: ${shown}\n")
endforeach()
foreach(name IN LISTS left)
  _shown("${name}" shown)
  string(APPEND problems "  added: ${shown}\n")
endforeach()

list(LENGTH actual count)
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${LIB} (${count} defined dynamic symbols) differs from ${LIST}:\n${problems}")
endif()
message(STATUS "${LIB}: ${count} defined dynamic symbols as listed")
