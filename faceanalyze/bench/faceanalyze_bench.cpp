// Time of one face through the analyser base: a constant model and a network of real size.
#include "faceanalyze/AnalyzeBase.h"
#include "faceanalyze_kit.h"

#include <benchmark/benchmark.h>

namespace {

using namespace qmFaceAnalyze;

class Passthrough : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override {
        *out = image(face);
        return 0;
    }
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override {
        for (size_t i = 0; i < outputs.size(); ++i) (*results)[i].filter = outputs[i][0][0];
        return 0;
    }
};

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
        benchmark::DoNotOptimize(records.data());
    }
}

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

}  // namespace

BENCHMARK_MAIN();
