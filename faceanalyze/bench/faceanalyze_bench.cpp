// Time of one face through the analyser base: a constant model and a network of real size.
#include "faceanalyze/AnalyzeAttributes.h"
#include "faceanalyze/AnalyzeBase.h"
#include "faceanalyze/FaceAnalyze.h"
#include "faceanalyze/crops.h"
#include "faceanalyze_kit.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace qmFaceAnalyze;

// The smallest analyser: it crops the face without resizing, so the benchmark mostly measures the
// base class and the model.
class Passthrough : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        *out = image(face);
        return 0;
    }
    // Copies outputs[i][0][0] into the filter field of record i. The records vector must already
    // hold at least outputs.size() entries.
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override {
        for (size_t i = 0; i < outputs.size(); ++i) (*results)[i].filter = outputs[i][0][0];
        return 0;
    }
};

// Loads the model from memory, then times AnalyzeFace on one random size x size image. The face
// covers the whole image. A load or run failure marks the benchmark skipped.
void RunBase(benchmark::State& state, const std::vector<uint8_t>& file, int size) {
    Passthrough m;
    m.SilenceMode(true);
    if (m.InitializeFromMemoryMarlin(reinterpret_cast<const char*>(file.data()), file.size(), -1) != 0) {
        state.SkipWithError("model did not load");
        return;
    }
    cv::Mat image(size, size, CV_8UC3);
    cv::randu(image, 0, 255);
    const std::vector<FacePair> faces{{image, cv::Rect(0, 0, size, size)}};
    std::vector<qmFaceAnalyzeResults_t> records;
    for (auto _ : state) {
        if (m.AnalyzeFace(faces, &records) != QM_FACEANALYZE_OK) {
            state.SkipWithError("run failed");
            return;
        }
        // Keeps the compiler from dropping the result records as unused.
        benchmark::DoNotOptimize(records.data());
    }
}

// The static model is built once and shared by every repetition of the benchmark.
void BM_BaseConstant64(benchmark::State& state) {
    static const auto file = kit::ConstantModel(3, 64, 64, {{"out", std::vector<float>(101, 0.1f)}});
    RunBase(state, file, 64);
}
BENCHMARK(BM_BaseConstant64)->Unit(benchmark::kMicrosecond);

void BM_BaseRealSize(benchmark::State& state) {
    static const auto file = kit::BenchNetwork(3, 128, 128);
    RunBase(state, file, 128);
}
BENCHMARK(BM_BaseRealSize)->Unit(benchmark::kMicrosecond);

// The same members converting or copying the whole frame before cutting, as a reference.
class WholeFrameEmotion : public AnalyzeEmotion {
public:
    // The whole frame is converted to grey before the face is cut and resized to 48x48. This gives
    // a cost to compare with the region-only emotion benchmark.
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey(face), *out, cv::Size(48, 48), 0, 0, cv::INTER_LINEAR);
        return 0;
    }
};

class WholeFrameMouth : public AnalyzeMouthOpen {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        cv::Rect region;
        // If LowerHalfRegion finds no region for this face, the step returns 1.
        if (!LowerHalfRegion(face, image.size(), &region)) return 1;
        cv::resize(grey(region), *out, cv::Size(64, 32), 0, 0, cv::INTER_LINEAR);
        return 0;
    }
};

class WholeFrameEyes : public AnalyzeEyesOpen {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        // Cloning the whole frame first adds the cost of a full copy to the base preprocessing.
        const cv::Mat copy = image.clone();
        return AnalyzeEyesOpen::PreProcess(copy, face, out);
    }
};

template <typename Module>
void RunMember(benchmark::State& state, const std::vector<uint8_t>& file) {
    Module m;
    m.SilenceMode(true);
    if (m.InitializeFromMemoryMarlin(reinterpret_cast<const char*>(file.data()), file.size(), -1) != 0) {
        state.SkipWithError("model did not load");
        return;
    }
    // A full-HD frame with a 300-pixel face at its centre: (1920 - 300) / 2 = 810 and (1080 - 300)
    // / 2 = 390.
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, 0, 255);
    const std::vector<FacePair> faces{{frame, cv::Rect(810, 390, 300, 300)}};
    std::vector<qmFaceAnalyzeResults_t> records;
    for (auto _ : state) {
        if (m.AnalyzeFace(faces, &records) != QM_FACEANALYZE_OK) {
            state.SkipWithError("run failed");
            return;
        }
        benchmark::DoNotOptimize(records.data());
    }
}

// Each constant model is built once, and its dimensions match the crop its member's PreProcess
// makes.
const std::vector<uint8_t>& EmotionModel() {
    static const auto file = kit::ConstantModel(1, 48, 48, {{"out", std::vector<float>(7, 0.1f)}});
    return file;
}
const std::vector<uint8_t>& MouthModel() {
    static const auto file = kit::ConstantModel(1, 32, 64, {{"out", {0.2f, 0.8f}}});
    return file;
}
const std::vector<uint8_t>& EyeModel() {
    static const auto file = kit::ConstantModel(3, 56, 56, {{"out", {0.2f, 0.8f}}});
    return file;
}

// Each member runs twice on the same model, once with its own preprocessing and once with the
// whole-frame variant.
void BM_EmotionRegionOnly(benchmark::State& s) {
    RunMember<AnalyzeEmotion>(s, EmotionModel());
}
void BM_EmotionWholeFrame(benchmark::State& s) {
    RunMember<WholeFrameEmotion>(s, EmotionModel());
}
void BM_MouthRegionOnly(benchmark::State& s) {
    RunMember<AnalyzeMouthOpen>(s, MouthModel());
}
void BM_MouthWholeFrame(benchmark::State& s) {
    RunMember<WholeFrameMouth>(s, MouthModel());
}
void BM_EyesRegionOnly(benchmark::State& s) {
    RunMember<AnalyzeEyesOpen>(s, EyeModel());
}
void BM_EyesWholeFrame(benchmark::State& s) {
    RunMember<WholeFrameEyes>(s, EyeModel());
}
BENCHMARK(BM_EmotionRegionOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmotionWholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouthRegionOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MouthWholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EyesRegionOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EyesWholeFrame)->Unit(benchmark::kMicrosecond);

// FaceAnalyze::AnalyzeFace of one pair with the driver's set 0x197DC2: a 300-pixel face in a
// 1280x720 or 1920x1080 frame; constant kit models or the same after three convolutions (real
// cost); with or without a log file.
void BM_FacadeDriverSet(benchmark::State& state) {
    // The arguments are the frame width and height, whether the member models are the costly ones,
    // and whether a log file is written.
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const bool costly = state.range(2) != 0, logged = state.range(3) != 0;
    kit::ContainerSpec spec;
    spec.records = kit::ConstantMembers(costly);
    const std::vector<uint8_t> bytes = kit::ContainerBytes(spec);
    // mkstemp creates a unique file and fills in the path. The descriptor is closed, but the path
    // is kept for EnableLog and removed at the end.
    char log[] = "/tmp/faceanalyze-bench-XXXXXX";
    const int fd = ::mkstemp(log);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::close(fd);
    FaceAnalyze fa;
    fa.PrintLog(false);
    if (logged && !fa.EnableLog(log)) {
        state.SkipWithError("no log file");
        return;
    }
    // stdout is flushed and sent to /dev/null only while the container loads, so the loader's
    // lines do not mix with benchmark output. It is flushed again before the saved descriptor is
    // restored.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO); // the model loader's lines
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return;
    const int loaded = fa.LoadModelFromMem(reinterpret_cast<const char*>(bytes.data()), 0x3FFFFF, -1);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (loaded != QM_FACEANALYZE_OK) {
        state.SkipWithError("container not loaded");
        return;
    }
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 255);
    // The face is centred. For 1280x720 it starts at 640 - 150 = 490 and 360 - 150 = 210.
    const std::vector<std::pair<cv::Mat, cv::Rect_<int>>> faces{
        {image, cv::Rect(width / 2 - 150, height / 2 - 150, 300, 300)}};
    std::vector<qmFaceAnalyzeResults_t> records;
    const int mask = 0x197DC2;
    const bool flag = true;
    for (auto _ : state) {
        if (fa.AnalyzeFace(faces, mask, flag, &records) != QM_FACEANALYZE_OK) {
            state.SkipWithError("run failed");
            // Break rather than return, so the log file is still removed below.
            break;
        }
        benchmark::DoNotOptimize(records.data());
    }
    std::remove(log);
}
BENCHMARK(BM_FacadeDriverSet)
    ->Args({1280, 720, 0, 0})
    ->Args({1920, 1080, 0, 0})
    ->Args({1280, 720, 1, 0})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 1, 1})
    ->ArgNames({"w", "h", "costly", "log"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
