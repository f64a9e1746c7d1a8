// The bank and ID recognizers on 1920 x 1080 NV21 frames (the ID frame with
// band text and with real text), and the raw-buffer conversion of a
// 4000 x 3000 NV21 frame.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "QmCardOCR.h"
#include "ocrkit_models.h"
#include "test_support/support.h"

namespace {

// Builds a bank-card fixture in a temporary folder and loads its configuration with one thread. It
// then times DoRecognize on one frame that is encoded once, outside the loop. A failed fixture or
// load marks the run as skipped instead of timing it.
void BM_BankDoRecognize(benchmark::State& state) {
    test_support::TempDir dir;
    cv::Mat frame;
    std::string expected, error;
    if (!ocrkit::WriteBankCard(dir.path(), frame, expected, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    QmBANKOCR ocr;
    if (ocr.LoadModel(dir.file("ocr.json").c_str(), 1, "") != 0) {
        state.SkipWithError("load failed");
        return;
    }
    cv::Mat hd;
    // The fixture frame is rescaled to exactly 1920 x 1080 so the encoded buffer matches the size
    // passed to DoRecognize below.
    cv::resize(frame, hd, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    std::vector<unsigned char> nv21 = ocrkit::EncodeFrame(hd, 4);
    size_t fields = 0;
    for (auto _ : state) {
        // A fresh map on each iteration, so every timed call starts from an empty result.
        std::map<std::string, QmBANKResult> result;
        ocr.DoRecognize(nv21.data(), 1920, 1080, 4, result, "");
        fields = result.size();
        benchmark::DoNotOptimize(result);
    }
    // Reports the field count of the last iteration only, so a run that is fast but reads nothing
    // shows 0 fields.
    state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_BankDoRecognize)->Unit(benchmark::kMillisecond);

// realText: 0 band text, 1 real text read by the fixture recognizer.
void BM_IdDoRecognize(benchmark::State& state) {
    test_support::TempDir dir;
    ocrkit::CardSpec spec;
    spec.kind = "id";
    spec.width = 1920;
    spec.height = 1080;
    // Argument 1 selects real text and any other value band text; the two Arg registrations below
    // run both.
    spec.realText = state.range(0) == 1;
    spec.fixtures = test_support::fixturesDir();
    cv::Mat frame;
    std::string expected, error;
    if (!ocrkit::WriteCard(dir.path(), spec, frame, expected, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    QmIdcardOCR ocr;
    if (ocr.LoadModel(dir.file("ocr.json").c_str(), 1, "") != 0) {
        state.SkipWithError("load failed");
        return;
    }
    std::vector<unsigned char> nv21 = ocrkit::EncodeFrame(frame, 4);
    size_t fields = 0;
    for (auto _ : state) {
        std::map<std::string, QmIdcardResult> result;
        ocr.DoRecognize(nv21.data(), 1920, 1080, 4, result, "");
        fields = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_IdDoRecognize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RawBufferToBgrNv21(benchmark::State& state) {
    // 1.5 bytes per pixel: a full-size luma plane followed by a half-size interleaved chroma
    // plane, here 18,000,000 bytes all set to 100.
    std::vector<char> nv21(static_cast<size_t>(4000) * 3000 * 3 / 2, 100);
    for (auto _ : state) {
        cv::Mat bgr = QmAutoEngineOCR::RawBufferToBgr(nv21.data(), 4000, 3000, 4);
        benchmark::DoNotOptimize(bgr.data);
    }
}
BENCHMARK(BM_RawBufferToBgrNv21)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
