# Backend message protection, its opener and the frame-key cache file.
# Included by this folder's CMakeLists.txt; facetrack_core links facetrack_security.

# Own base64 alphabet and the noise/identifier characters: must match the verification server.
set(FACETRACK_MESSAGE_ALPHABET "F2YP7fL9TmwjnoOKJMzbQcvZpqXi5urV/asIERCgy3GtAD01UN+BH6dxle8h4SWk"
    CACHE STRING "64-character base64 alphabet of the backend message (a permutation of the standard one)")
set(FACETRACK_MESSAGE_CHARSET
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567890123456789"
    CACHE STRING "72 letters and digits for the message noise and identifier")

set(_std_b64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
string(LENGTH "${FACETRACK_MESSAGE_ALPHABET}" _alpha_len)
set(_alpha_ok TRUE)
if(NOT _alpha_len EQUAL 64)
  set(_alpha_ok FALSE)
endif()
foreach(_i RANGE 63)
  string(SUBSTRING "${_std_b64}" ${_i} 1 _c)
  string(FIND "${FACETRACK_MESSAGE_ALPHABET}" "${_c}" _pos)
  if(_pos LESS 0)
    set(_alpha_ok FALSE)
  endif()
endforeach()
if(NOT _alpha_ok)
  message(FATAL_ERROR "FACETRACK_MESSAGE_ALPHABET must hold each of the 64 standard base64 characters exactly once")
endif()
string(LENGTH "${FACETRACK_MESSAGE_CHARSET}" _charset_len)
if(NOT _charset_len EQUAL 72 OR NOT FACETRACK_MESSAGE_CHARSET MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "FACETRACK_MESSAGE_CHARSET must be exactly 72 letters or digits")
endif()
set(_security_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated_security)
configure_file(src/security/message_settings.h.in ${_security_gen_dir}/facetrack_message_settings.h @ONLY)

# DataSecurity, the own-alphabet codec and the frame-key cache file.
add_library(facetrack_security STATIC
  src/security/message_codec.cpp
  src/security/DataSecurity.cpp
  src/security/frame_cache.cpp)
set_target_properties(facetrack_security PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(facetrack_security
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
  PRIVATE ${_security_gen_dir})
target_link_libraries(facetrack_security PUBLIC qm_codecs opencv_core PRIVATE cjson platform_files)

# Reads a protected message back: own-alphabet decode, noise removal, checksum recomputation.
add_library(facetrack_msgopen STATIC src/security/message_opener.cpp)
set_target_properties(facetrack_msgopen PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(facetrack_msgopen PUBLIC facetrack_security PRIVATE cjson)

project_add_test(facetrack_security_test
  SOURCES tests/security/message_codec_test.cpp tests/security/data_security_test.cpp
          tests/security/frame_cache_test.cpp
  LIBS facetrack_msgopen facetrack_security cjson opencv_core)

project_add_fuzzer(fuzz_facetrack_framecache SOURCES tests/fuzz/fuzz_facetrack_framecache.cpp LIBS facetrack_security)
project_add_fuzzer(fuzz_facetrack_dataencrypt SOURCES tests/fuzz/fuzz_facetrack_dataencrypt.cpp LIBS facetrack_msgopen)
project_add_fuzzer(fuzz_facetrack_msgopen SOURCES tests/fuzz/fuzz_facetrack_msgopen.cpp LIBS facetrack_msgopen)

project_add_benchmark(facetrack_security_bench SOURCES bench/security_bench.cpp
  LIBS facetrack_fakes facetrack_core facetrack_security cjson opencv_core opencv_imgproc)

# The detector object (defined further down this folder) links the pieces above.
function(_facetrack_link_security)
  if(TARGET facetrack_core)
    target_link_libraries(facetrack_core PUBLIC facetrack_security)
  endif()
endfunction()
cmake_language(DEFER CALL _facetrack_link_security)
