// Speed of the card edge search and the ID text check on a 1280 x 720 frame.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "CardEdgeAlign.h"
#include "IdTextQuality.h"
#include "card_quality.h"
#include "cardrender.h"

namespace {

const cardrender::Scene& scene() {
    static const cardrender::Scene s = cardrender::renderScene(cardrender::SceneOptions());
    return s;
}

void BM_EdgeSearch1280x720(benchmark::State& state) {
    cardfront::CardEdgeAlign align;
    align.setCardType(0);
    const cv::Mat& frame = scene().frame;
    bool l = false, r = false, t = false, b = false;
    for (auto _ : state) {
        align.detectCardEdges(frame, {340, 130}, {940, 510}, l, r, t, b);
        benchmark::DoNotOptimize(l && r && t && b);
    }
    if (!(l && r && t && b)) state.SkipWithError("card not found");
}
BENCHMARK(BM_EdgeSearch1280x720)->Unit(benchmark::kMillisecond);

void BM_EdgeSearchAndWarp1280x720(benchmark::State& state) {
    cardfront::CardEdgeAlign align;
    align.setCardType(0);
    const cv::Mat& frame = scene().frame;
    cv::Mat card;
    for (auto _ : state) {
        bool l = false, r = false, t = false, b = false;
        align.detectCardEdges(frame, {340, 130}, {940, 510}, l, r, t, b);
        benchmark::DoNotOptimize(align.alignImage(card));
    }
}
BENCHMARK(BM_EdgeSearchAndWarp1280x720)->Unit(benchmark::kMillisecond);

// MSER text lines over the whole frame.
void BM_MserTextLines1280x720(benchmark::State& state) {
    MserTextDetect det;
    cv::Mat frame = scene().frame.clone();
    std::vector<mser_text_detect::line_t> lines;
    for (auto _ : state) {
        det.detectTextLine(frame, lines);
        benchmark::DoNotOptimize(lines.size());
    }
}
BENCHMARK(BM_MserTextLines1280x720)->Unit(benchmark::kMillisecond);

// The ID text check on the card found in the frame (930 x 600 after the warp).
void BM_IdTextQualityFromFrame(benchmark::State& state) {
    cardfront::CardEdgeAlign align;
    align.setCardType(0);
    bool l, r, t, b;
    align.detectCardEdges(scene().frame, {340, 130}, {940, 510}, l, r, t, b);
    cv::Mat card;
    if (align.alignImage(card) != 0) {
        state.SkipWithError("card not found");
        return;
    }
    IdTextQuality q;
    for (auto _ : state) benchmark::DoNotOptimize(q.checkIdCardTextQuality(card, 0));
}
BENCHMARK(BM_IdTextQualityFromFrame)->Unit(benchmark::kMillisecond);

void BM_IdFrontClarity(benchmark::State& state) {
    cardrender::CardOptions o;
    const cv::Mat card = cardrender::renderCard(o);
    for (auto _ : state) benchmark::DoNotOptimize(cardfront::GetIdCardFrontClarity(card));
}
BENCHMARK(BM_IdFrontClarity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
