// Text-line recognizer per crop width (the session is resized every call) and
// the detector on a 1280 x 720 frame with a 512-side model of a dozen lines.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "PixelEastDetector.h"
#include "TextLineRecogDL.h"
#include "ocrkit_models.h"
#include "test_support/support.h"

namespace {

void BM_RecogTextLine(benchmark::State& state) {
    test_support::TempDir dir;
    const std::vector<std::string> texts = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    std::string error;
    if (!ocrkit::WriteBandsFolder(dir.path(), texts, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    TextLineRecogDL r;
    // InitFromFile answers 0 on success and -1 otherwise, so any nonzero result skips the
    // benchmark.
    if (r.InitFromFile(dir.file("rec.mnn").c_str(), dir.file("dict.txt").c_str(), 1) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    std::string config = dir.file("rec.json");
    // The result is not checked; a failed read leaves one channel, and the loop still runs.
    r.ReadConfig(config);
    cv::Mat line;
    ocrkit::DrawBandLine(texts, "6222 0200 1234 5678 9012", 32, line, error);
    // Only the width follows the argument (100 to 1500); the height stays 32.
    cv::resize(line, line, cv::Size(static_cast<int>(state.range(0)), 32));
    std::string text, field = "num";
    for (auto _ : state) {
        r.RecogTextLine(line, text, field);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RecogTextLine)->Arg(100)->Arg(400)->Arg(800)->Arg(1500)->Unit(benchmark::kMicrosecond);

void BM_Detect(benchmark::State& state) {
    test_support::TempDir dir;
    ocrkit::EastSpec spec;
    spec.side = 512;
    spec.fields = {"name", "num", "date"};
    // Twelve 200 x 40 boxes cycle through the three fields in two columns (x0 16 or 272) and six
    // rows (y0 16 to 416), so the last box ends at y 456 and the right column at x 472, inside the
    // 512 side.
    for (int i = 0; i < 12; ++i) {
        ocrkit::EastBox b;
        b.field = spec.fields[static_cast<size_t>(i % 3)];
        const float x0 = 16.0f + (i % 2) * 256.0f, y0 = 16.0f + (i / 2) * 80.0f, x1 = x0 + 200.0f, y1 = y0 + 40.0f;
        const float pts[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
        std::copy(pts, pts + 8, b.points);
        spec.boxes.push_back(b);
    }
    std::string error;
    if (!ocrkit::WriteEastFolder(dir.path(), spec, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    PixelEastDetector det;
    std::string model = dir.file("det.mnn");
    // LoadModelFromPb takes a non-const string reference, hence the named variable.
    if (det.LoadModelFromPb(model, 1) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    det.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(120, 130, 140));
    // With four points Detect rectifies the quadrilateral, here the frame's own corners.
    const std::vector<cv::Point_<float>> quad = {{0, 0}, {1280, 0}, {1280, 720}, {0, 720}};
    size_t found = 0;
    for (auto _ : state) {
        // Detect appends to output, so each iteration starts with a new vector.
        std::vector<PixelDetectionBox> boxes;
        cv::Mat spare;
        det.Detect(frame, &boxes, spare, quad);
        found = boxes.size();
        benchmark::DoNotOptimize(boxes);
    }
    // The counter reports the box count of the last iteration.
    state.counters["boxes"] = static_cast<double>(found);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
