// The script module's NV21-to-JPEG step (turn, colour conversion, JPEG, base64) at 1920 x 1080.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "glyphscan_frames.h"

namespace {

void BM_GlyphscanNv21ToJpeg(benchmark::State& state) {
    const int w = 1920, h = 1080;
    // The angle comes from the registered arguments, so runs measure a 90, 0 and 270 degree turn
    // in that order.
    const int angle = static_cast<int>(state.range(0));
    // NV21 holds a full Y plane plus interleaved V/U at half resolution: 1920 * 1080 * 3 / 2 =
    // 3110400 bytes.
    std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3 / 2);
    cv::Mat bytes(1, static_cast<int>(frame.size()), CV_8UC1, frame.data());
    // The fixed seed 7 gives every run the same noise frame.
    cv::RNG rng(7);
    rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);
    std::string why;
    for (auto _ : state) {
        // The quality is 90.
        benchmark::DoNotOptimize(glyphscan::Nv21ToJpegBase64(frame.data(), frame.size(), w, h, 90, angle, why));
    }
}
BENCHMARK(BM_GlyphscanNv21ToJpeg)->Arg(90)->Arg(0)->Arg(270)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
