// Liveness engine timings on the tiny test models.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "liveness/ModelArchiver.h"
#include "liveness/NetWrappers.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"

namespace {

using namespace qmActLiveness;

// Reading a 50 MB pack from a file.
void BM_DeserializePack50MB(benchmark::State &state) {
    // mkstemp rewrites the six trailing X's in place, so the path must be a writable array rather
    // than a string literal.
    char path[] = "/tmp/liveness-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::close(fd);
    // 30u << 20 and 20u << 20 are 30 MiB and 20 MiB of constant bytes, together the 50 MB the
    // benchmark names.
    livenesskit::PackSpec spec = livenesskit::MakePack(
        {{"eye", std::vector<uint8_t>(30u << 20, 1)}, {"mouth", std::vector<uint8_t>(20u << 20, 2)}});
    livenesskit::WritePack(path, spec);
    // The pack is written once before the loop, so only ModelArchiver::deserialize is timed,
    // rereading the same file each iteration.
    for (auto _ : state) {
        DeserializedResult r = ModelArchiver::deserialize(path);
        benchmark::DoNotOptimize(r.models.size());
    }
    std::remove(path);
}
BENCHMARK(BM_DeserializePack50MB)->Unit(benchmark::kMillisecond);

// One eye network run on a 56x56 crop.
void BM_EyeProcessing56(benchmark::State &state) {
    EyeCloseDetector eye;
    std::fflush(stdout);
    // LoadModelFromMem returns the bytes the model occupies or -1, so zero or less means no model.
    if (eye.LoadModelFromMem(livenesskit::MeterModel()) <= 0) {
        state.SkipWithError("model not loaded");
        return;
    }
    // One uniform 56x56 BGR crop, the eye network's input size, is reused by every iteration.
    cv::Mat crop(56, 56, CV_8UC3, cv::Scalar(40, 200, 90));
    for (auto _ : state) {
        eye.Processing(crop, MARLIN_COLOR_BGR);
        benchmark::DoNotOptimize(eye.GetScore());
    }
}
BENCHMARK(BM_EyeProcessing56)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
