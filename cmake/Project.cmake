# Shared build helpers for every subsystem folder.

# FUZZ=ON builds the tree once for the sanitizer tests and the fuzzers alike: ASan and UBSan (unless
# SANITIZE names others) plus libFuzzer's coverage on every object; only fuzzers link libFuzzer's main.
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++)")
  endif()
  if(NOT SANITIZE)
    set(SANITIZE "address,undefined")
  elseif(SANITIZE MATCHES "thread")
    message(FATAL_ERROR "FUZZ=ON does not go with SANITIZE=thread")
  endif()
endif()

if(SANITIZE)
  string(REPLACE "," ";" _san_list "${SANITIZE}")
  foreach(_san IN LISTS _san_list)
    if(NOT _san MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "SANITIZE takes address, undefined or thread, not '${_san}'")
    endif()
  endforeach()
  # UBSan halts on its first report, so a test or a fuzzer's run fails on it rather than logging and going on.
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND "address" IN_LIST _san_list)
    # clang's shared ASan runtime (GCC's is shared already): one runtime in every program and module,
    # so node can preload it for the script modules and the tools it starts.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_asan_runtime_dir "${_asan_runtime}" DIRECTORY)
    add_link_options(-shared-libasan "LINKER:-rpath,${_asan_runtime_dir}")
  endif()
  add_compile_definitions(PROJECT_SANITIZED=1)
  # Sanitizer trees link with lld where the compiler can: with their debug information GNU ld takes
  # about three times as long. Other trees keep the system linker, which the shipped libraries use.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld PROJECT_LINKS_WITH_LLD)
  if(PROJECT_LINKS_WITH_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libFuzzer's main goes after the program's objects: with -fsanitize=fuzzer the driver would put
  # libstdc++ before the shared ASan runtime, which must come first.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE PROJECT_FUZZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(PROJECT_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/../shared/fixtures" CACHE PATH "Folder of shared test fixtures")
# FIXTURES_DIR in the environment at configure time replaces the folder (tests also read it when they run).
if(DEFINED ENV{FIXTURES_DIR} AND NOT "$ENV{FIXTURES_DIR}" STREQUAL "")
  set(PROJECT_FIXTURES_DIR "$ENV{FIXTURES_DIR}" CACHE PATH "Folder of shared test fixtures" FORCE)
endif()

# project_add_subdirs([DIR ...])
# Adds each named folder (with none, every sub-folder) that has a CMakeLists.txt.
function(project_add_subdirs)
  set(_dirs ${ARGN})
  if(NOT _dirs)
    file(GLOB _dirs RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  endif()
  foreach(_d IN LISTS _dirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()

# Optimisation of the programs that only drive the code under test. Test programs, and in
# sanitizer trees the tools too, spend most of their compile time optimising their own bodies
# (GoogleTest's expansions, instrumented by the sanitizers), not the libraries they check, which
# keep the tree's flags. Sanitizer trees compile them at -O0 (the sanitizers see no less); optimised
# trees compile tests at -O1, with GCC's multiply-add fusing (-fexpensive-optimizations) kept as at
# -O2, so reference arithmetic rounds the same on AArch64.
# project_program_options(TARGET TEST|TOOL)
function(project_program_options target kind)
  if(SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  elseif(kind STREQUAL "TEST")
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1 $<$<CXX_COMPILER_ID:GNU>:-fexpensive-optimizations>>)
  endif()
endfunction()

# With GCC every test program compiles with one precompiled header of GoogleTest, the standard
# library and (where the tree has it) OpenCV, made once per tree by project_test_pch; test sources
# still include what they use. Not with clang: its header names the files it was made from by
# absolute path, so one that ccache brought from another checkout fails once that checkout is gone.
# PROJECT_TEST_PCH=OFF compiles the tests without it.
option(PROJECT_TEST_PCH "Test programs share one precompiled header (GCC)" ON)
set(PROJECT_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <numeric> <set> <sstream> <string> <thread>
  <vector>)
set(PROJECT_TEST_PCH_OPENCV_HEADERS <opencv2/core.hpp> <opencv2/imgproc.hpp> <opencv2/imgcodecs.hpp>)

# project_add_test_pch(): the program owning that header, built like every test program and never
# run; called once, before the first project_add_test.
function(project_add_test_pch)
  if(NOT PROJECT_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/project_test_pch.cpp "// Owner of the test programs' precompiled header.\n")
  add_executable(project_test_pch ${CMAKE_CURRENT_BINARY_DIR}/project_test_pch.cpp)
  target_link_libraries(project_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  project_program_options(project_test_pch TEST)
  set(_headers ${PROJECT_TEST_PCH_HEADERS})
  if(OpenCV_FOUND)
    target_include_directories(project_test_pch SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    list(APPEND _headers ${PROJECT_TEST_PCH_OPENCV_HEADERS})
  endif()
  target_precompile_headers(project_test_pch PRIVATE ${_headers})
  # ccache caches compiles that use a precompiled header only with these sloppiness settings; they
  # are added to the user's own for the programs that use it.
  set(_launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  if(_launcher MATCHES "ccache")
    execute_process(COMMAND ccache -k sloppiness OUTPUT_VARIABLE _sloppy OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    string(REPLACE " " "" _sloppy "${_sloppy}")
    if(_sloppy)
      string(APPEND _sloppy ",")
    endif()
    set(_launcher env "CCACHE_SLOPPINESS=${_sloppy}pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${_launcher})
  endif()
  set(PROJECT_TEST_PCH_LAUNCHER "${_launcher}" CACHE INTERNAL "Compiler launcher of the test programs")
  set_target_properties(project_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${_launcher}")
endfunction()

# Unity builds: test programs, the engine library and the product libraries of several sources
# compile their sources in batches of PROJECT_UNITY_BATCH_SIZE files, so the heavy headers they
# share (GoogleTest, OpenCV, the engine's schema) are compiled once per batch; a source with its own
# compile options stays on its own. PROJECT_UNITY_BUILD=OFF compiles file by file.
# The batch files are made here rather than by CMake's UNITY_BUILD, whose files name each source by
# its absolute path: these name it relative to the batch file, so a build folder at the same place
# in another clone compiles the same text and ccache hits there too.
option(PROJECT_UNITY_BUILD "Compile test programs and libraries in batches of sources" ON)
set(PROJECT_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# project_unity_build(TARGET...): the targets' C++ sources compile in batches when
# PROJECT_UNITY_BUILD is on. Called after the sources' own properties are set.
function(project_unity_build)
  if(NOT PROJECT_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGV)
    get_target_property(_sources ${target} SOURCES)
    get_target_property(_source_dir ${target} SOURCE_DIR)
    get_target_property(_binary_dir ${target} BINARY_DIR)
    set(_unity_dir "${_binary_dir}/CMakeFiles/${target}.dir/Batches")
    # Batched: C++ sources without properties of their own; the rest (generator expressions,
    # headers, C files, generated or specially compiled sources) is kept as it is.
    set(_kept "")
    set(_batched "")
    foreach(_s IN LISTS _sources)
      get_filename_component(_abs "${_s}" ABSOLUTE BASE_DIR "${_source_dir}")
      set(_alone FALSE)
      if(_s MATCHES "^\\$<" OR NOT _abs MATCHES "\\.(cpp|cc|cxx)$")
        set(_alone TRUE)
      else()
        foreach(_p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES GENERATED
                   HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(_v "${_abs}" DIRECTORY "${_source_dir}" ${_p})
          if(_v)
            set(_alone TRUE)
          endif()
        endforeach()
      endif()
      if(_alone)
        list(APPEND _kept "${_s}")
      else()
        list(APPEND _batched "${_abs}")
      endif()
    endforeach()
    list(LENGTH _batched _count)
    if(_count LESS 2)
      continue()
    endif()
    set(_files "")
    set(_first 0)
    while(_first LESS _count)
      list(SUBLIST _batched ${_first} ${PROJECT_UNITY_BATCH_SIZE} _batch)
      set(_text "// Sources of ${target}, compiled as one.\n")
      foreach(_abs IN LISTS _batch)
        file(RELATIVE_PATH _rel "${_unity_dir}" "${_abs}")
        string(APPEND _text "#include \"${_rel}\"\n")
      endforeach()
      math(EXPR _index "${_first} / ${PROJECT_UNITY_BATCH_SIZE}")
      set(_file "${_unity_dir}/batch_${_index}.cpp")
      # written only when the text changes, so a new configure rebuilds nothing
      file(CONFIGURE OUTPUT "${_file}" CONTENT "${_text}" @ONLY)
      list(APPEND _files "${_file}")
      math(EXPR _first "${_first} + ${PROJECT_UNITY_BATCH_SIZE}")
    endwhile()
    set_property(TARGET ${target} PROPERTY SOURCES ${_kept} ${_files})
    # GCC takes every batched file for a header and warns of a class with a base in its unnamed
    # namespace, which a file compiled alone may have.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

# project_add_test(NAME SOURCES a.cpp ... [LIBS x y] [LABELS slow])
# A GoogleTest program whose tests ctest finds by listing it once it links (cmake/gtest_register.cmake).
# PROJECT_TEST_PER_SUITE (default ON): one ctest test per suite (one process for all its cases)
# rather than per case; a program start costs up to a second under ASan or an emulated loader, and
# suites share what their first case loads. OFF runs each case alone.
# Cases listed in PROJECT_TEST_COSTS (tests/support/test_costs.txt) at PROJECT_TEST_SPLIT_SECONDS or
# more run by themselves.
option(PROJECT_TEST_PER_SUITE "One ctest test per GoogleTest suite" ON)
set(PROJECT_TEST_SPLIT_SECONDS 15 CACHE STRING "Known cost from which a case runs alone")
set(PROJECT_TEST_COSTS "${PROJECT_SOURCE_DIR}/tests/support/test_costs.txt" CACHE FILEPATH
    "Known seconds per test (empty: none)")
if(CMAKE_CROSSCOMPILING)
  set(PROJECT_TEST_COST_COLUMN aarch64)
elseif(SANITIZE)
  set(PROJECT_TEST_COST_COLUMN san)
else()
  set(PROJECT_TEST_COST_COLUMN release)
endif()
# Every test labelled "threads", so the ThreadSanitizer stage builds only those.
add_custom_target(threads_tests)

function(project_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} project_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  project_program_options(${name} TEST)
  project_unity_build(${name})
  if(TARGET project_test_pch)
    if(OpenCV_FOUND)
      target_include_directories(${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    endif()
    target_precompile_headers(${name} REUSE_FROM project_test_pch)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${PROJECT_TEST_PCH_LAUNCHER}")
  endif()
  if(PROJECT_TEST_PER_SUITE)
    set(_mode suite)
  else()
    set(_mode case)
  endif()
  string(JOIN "," _labels ${T_LABELS})
  get_property(_emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS "${_ctest_file}"
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>" -D "TEST_EXECUTOR=${_emulator}"
      -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "LABELS=${_labels}" -D "MODE=${_mode}"
      -D "COSTS_FILE=${PROJECT_TEST_COSTS}"
      -D "COST_COLUMN=${PROJECT_TEST_COST_COLUMN}" -D "SPLIT_SECONDS=${PROJECT_TEST_SPLIT_SECONDS}"
      -D "CTEST_FILE=${_ctest_file}" -D DISCOVERY_TIMEOUT=60
      -P "${PROJECT_SOURCE_DIR}/cmake/gtest_register.cmake"
    VERBATIM)
  # A new list of costs or a new registration lists the tests again.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_TEST_COSTS}
    "${PROJECT_SOURCE_DIR}/cmake/gtest_register.cmake")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake"
    "if(EXISTS \"${_ctest_file}\")\n  include(\"${_ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  if("threads" IN_LIST T_LABELS)
    add_dependencies(threads_tests ${name})
  endif()
endfunction()

add_custom_target(fuzzers)

# project_add_fuzzer(NAME SOURCES a.cpp ... [LIBS x y])
# Only built with FUZZ=ON; the binary lands in <build>/fuzz/ where scripts/test.sh runs each one.
function(project_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} -Wl,--whole-archive ${PROJECT_FUZZER_RUNTIME}
                        -Wl,--no-whole-archive)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# project_add_benchmark(NAME SOURCES a.cpp ... [LIBS x y])
# Google Benchmark programs; built, never run by the tests.
function(project_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_BENCHMARKS OR FUZZ)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# project_add_tool(NAME SOURCES a.cpp ... [LIBS x y])
# Command-line tools go to <build>/bin so tests and people find them in one place.
function(project_add_tool name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} Threads::Threads)
  project_program_options(${name} TOOL)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# project_add_symbols_test(TARGET LIST_FILE [SELFTEST])
# A test named <target>_symbols (label "symbols") comparing the shared library's defined dynamic
# symbols with LIST_FILE (cmake/check_symbols.cmake). It runs the toolchain's nm on the host, so a
# cross build checks its target libraries too. Not run on sanitizer builds: their instrumented
# libraries carry other symbols. SELFTEST adds symbolcheck_self_symbols: the check on the same
# library fails when a listed symbol is lost, one is added or a foreign one is listed.
function(project_add_symbols_test target list_file)
  set(_nm "${CMAKE_NM}")
  if(NOT _nm)
    set(_nm nm)
  endif()
  string(TOLOWER "${target}" _name)
  set(_args -DNM=${_nm} -DLIB=$<TARGET_FILE:${target}> -DLIST=${list_file})
  add_test(NAME ${_name}_symbols COMMAND ${CMAKE_COMMAND} ${_args} -P ${PROJECT_SOURCE_DIR}/cmake/check_symbols.cmake)
  set(_tests ${_name}_symbols)
  if("SELFTEST" IN_LIST ARGN)
    add_test(NAME symbolcheck_self_symbols
      COMMAND ${CMAKE_COMMAND} ${_args} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/symbolcheck
        -P ${PROJECT_SOURCE_DIR}/cmake/check_symbols_selftest.cmake)
    list(APPEND _tests symbolcheck_self_symbols)
  endif()
  set_tests_properties(${_tests} PROPERTIES LABELS "symbols;nosan")
endfunction()
