# The ftframe tool end to end (the tool is defined under tools/, added after this folder).
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/ftframe/CMakeLists.txt)
  project_add_test(facetrack_ftframe_test SOURCES tests/ftframe_test.cpp LIBS opencv_imgcodecs opencv_imgproc)
  add_dependencies(facetrack_ftframe_test ftframe)
endif()

# Motion samples across threads (run under ThreadSanitizer by the threads stage).
project_add_test(facetrack_threads_test
  SOURCES tests/threads/motion_threads_test.cpp
  LIBS facetrack_fakes facetrack_core
  LABELS threads)
