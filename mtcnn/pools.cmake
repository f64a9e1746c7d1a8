# Stage worker pools (mode -2): tests.
if(TARGET tierfinder_testmodels)
  project_add_test(tierfinder_pool_test
    SOURCES tests/pool_test.cpp tests/pool_detector_test.cpp
    LIBS tierfinder_internal tierfinder_testmodels
    LABELS threads)
endif()
if(TARGET tierfinder_fixup)
  project_add_test(tierfinder_pool_photo_test
    SOURCES tests/pool_photo_test.cpp
    LIBS tierfinder_internal tierfinder_fixup opencv_imgcodecs
    LABELS threads)
endif()

