// DoDetection on the first fixture photo, scaled, with the rewritten public weights: 640 x 480 on the
// calling thread (mode -1), and 1280 x 720 on the calling thread against the stage worker pools
// (mode -2, three workers per stage). Minimum face 40.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "mtcnn_fixup.h"

namespace {

// QM_FIXTURES_DIR, when set, takes precedence over the built-in FIXTURES_DIR, so the fixtures can
// be moved without rebuilding.
std::string FixturesDir() {
    const char* env = std::getenv("QM_FIXTURES_DIR");
    return env != nullptr ? env : FIXTURES_DIR;
}

// Arguments: mode, width, height.
void BM_DoDetection(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const cv::Size size(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    const std::string fixtures = FixturesDir();
    // The folder name comes from the negated mode: mode -1 gives "tierfinder_bench_1" and mode -2
    // gives "tierfinder_bench_2".
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("tierfinder_bench_" + std::to_string(-mode))).string();
    std::string error;
    // The public weights are rewritten into a detector folder on every run. If that fails, the
    // fixup's own error text becomes the skip reason.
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
    // The photo is stretched to exactly the requested size, whatever its aspect ratio.
    cv::resize(photo, image, size, 0, 0, cv::INTER_LINEAR);
    int faces = 0;
    {
        // The finder lives in an inner scope, so it is destroyed before the folder is removed.
        ITierFinder finder;
        std::string dir = folder;
        // LoadModel takes a non-const char pointer, so it gets a mutable copy of the path.
        if (finder.LoadModel(&dir[0], mode, nullptr, {}) != 0) {
            state.SkipWithError("cannot load the folder");
            return;
        }
        PARAM_DET_CAS_DL param;
        param.min_face_size = 40;
        finder.SetParam(param);
        cv::Rect rects[16];
        for (auto _ : state) {
            // DoDetection overwrites count with the number of faces it wrote, so the capacity of
            // 16 is restored on each iteration.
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

// Real time is measured because in mode -2 the detection work runs on pool threads, outside the
// CPU time of the calling thread.
BENCHMARK(BM_DoDetection)
    ->ArgNames({"mode", "w", "h"})
    ->Args({-1, 640, 480})
    ->Args({-1, 1280, 720})
    ->Args({-2, 1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
