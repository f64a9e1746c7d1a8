# Frame intake, alignment, light colours, motion samples and image samples of the detector object.

if(NOT TARGET facetrack_core)
  add_library(facetrack_core STATIC)
  target_include_directories(facetrack_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(facetrack_core PUBLIC facetrack_outils)
endif()
target_sources(facetrack_core PRIVATE
  src/intake.cpp
  src/align.cpp)
target_link_libraries(facetrack_core PUBLIC opencv_core opencv_imgproc opencv_imgcodecs)

project_add_test(facetrack_driver_test
  SOURCES tests/intake_test.cpp tests/align_test.cpp
  LIBS facetrack_core opencv_imgcodecs opencv_imgproc)

# The tool is defined under tools/, added after this folder.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/ftframe/CMakeLists.txt)
  project_add_test(facetrack_ftframe_test SOURCES tests/ftframe_test.cpp LIBS opencv_imgcodecs opencv_imgproc)
  target_compile_definitions(facetrack_ftframe_test PRIVATE FTFRAME_PATH="$<TARGET_FILE:ftframe>")
  add_dependencies(facetrack_ftframe_test ftframe)
endif()

project_add_fuzzer(facetrack_frame_fuzz SOURCES tests/fuzz/frame_fuzz.cpp LIBS facetrack_core)

add_subdirectory(bench)
