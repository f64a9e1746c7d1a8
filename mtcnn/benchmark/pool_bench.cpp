// DoDetection on a 1280 x 720 photo with the rewritten public weights: calling thread (mode -1)
// against the stage worker pools (mode -2, three workers per stage).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "mtcnn_fixup.h"

namespace {

// QM_FIXTURES_DIR, when set, takes precedence over the built-in FIXTURES_DIR.
std::string FixturesDir() {
    const char *env = std::getenv("QM_FIXTURES_DIR");
    return env != nullptr ? env : FIXTURES_DIR;
}

void BM_DoDetection1280x720(benchmark::State &state) {
    const std::string fixtures = FixturesDir();
    // The mode goes into the folder name as is, giving "tierfinder_pool_bench_-1" and
    // "tierfinder_pool_bench_-2".
    const std::string folder = (std::filesystem::temp_directory_path() /
                                ("tierfinder_pool_bench_" + std::to_string(state.range(0)))).string();
    std::string error;
    // The rewritten weights are produced fresh for each mode. A conversion error becomes the skip
    // message.
    if (!mtcnnfixup::FixFolder(fixtures + "/mnn/mtcnn", folder, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    cv::Mat photo = cv::imread(fixtures + "/images/test1.jpg", cv::IMREAD_COLOR);
    if (photo.empty()) {
        state.SkipWithError("no photo");
        return;
    }
    cv::Mat image;
    cv::resize(photo, image, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
    int faces = 0;
    {
        // The inner scope ends the finder's life before the folder is removed.
        ITierFinder finder;
        std::string dir = folder;
        // The benchmark argument is the load mode: -1 runs on the calling thread and -2 uses the
        // stage pools.
        if (finder.LoadModel(&dir[0], static_cast<int>(state.range(0)), nullptr, {}) != 0) {
            state.SkipWithError("cannot load the folder");
            return;
        }
        PARAM_DET_CAS_DL param;
        param.min_face_size = 40;
        finder.SetParam(param);
        cv::Rect rects[16];
        for (auto _ : state) {
            // count is both an input (capacity) and an output (faces found), so it is reset on
            // each pass.
            int count = 16;
            if (finder.DoDetection(image, rects, count, nullptr, nullptr, {}, false) != 0) {
                state.SkipWithError("detection failed");
                break;
            }
            faces = count;
            benchmark::DoNotOptimize(rects);
        }
    }
    state.counters["faces"] = faces;
    std::filesystem::remove_all(folder);
}

// Wall-clock time is used because pooled work runs off the calling thread.
BENCHMARK(BM_DoDetection1280x720)->ArgName("mode")->Arg(-1)->Arg(-2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
