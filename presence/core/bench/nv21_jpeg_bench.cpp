// The script module's NV21-to-JPEG conversion (turn, colour conversion, JPEG, base64) per frame size.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "nv21_jpeg.h"

namespace {

void BM_Nv21ToJpegBase64(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    // An NV21 frame holds a full-size luma plane and an interleaved chroma plane at quarter
    // resolution, so it takes w*h*3/2 bytes; 640x480 gives 460800.
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3 / 2);
    // The Mat wraps the vector's storage without copying, so filling it fills the frame; the fixed
    // seed gives the same noise on every run.
    cv::Mat bytes(1, static_cast<int>(frame.size()), CV_8UC1, frame.data());
    cv::RNG rng(7);
    rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmFaceDetTrack::Nv21ToJpegBase64(frame.data(), frame.size(), w, h, 90));
    }
}
BENCHMARK(BM_Nv21ToJpegBase64)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

} // namespace
