# Stage worker pools (mode -2): tests and benchmark.
if(TARGET tierfinder_testmodels)
  project_add_test(tierfinder_pool_test
    SOURCES tests/pool_test.cpp tests/pool_detector_test.cpp
    LIBS tierfinder_internal tierfinder_testmodels)
endif()
if(TARGET tierfinder_fixup)
  project_add_test(tierfinder_pool_photo_test
    SOURCES tests/pool_photo_test.cpp
    LIBS tierfinder_internal tierfinder_fixup opencv_imgcodecs)
endif()

if(TARGET tierfinder_fixup)
  project_add_benchmark(tierfinder_pool_bench
    SOURCES benchmark/pool_bench.cpp
    LIBS TierFinder tierfinder_fixup opencv_imgcodecs opencv_imgproc)
  if(TARGET tierfinder_pool_bench)
    target_compile_definitions(tierfinder_pool_bench PRIVATE FIXTURES_DIR="${PROJECT_FIXTURES_DIR}")
  endif()
endif()
