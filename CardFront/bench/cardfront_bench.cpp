// Speed of the card edge search and the ID text check on a 1280 x 720 frame.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "cardfront/CardEdgeAlign.h"
#include "cardfront/IdTextQuality.h"
#include "cardfront/card_quality.h"
#include "cardfront/QmCardDetectMNN.h"
#include "cardrender.h"
#include "yolo_model.h"

#if defined(CARDFRONT_ALIGN_BENCH)
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

#include "cardfront/CardAlignment.h"
#include "card_folder.h"
#include "cardfront/card_front_api.h"
#endif

namespace {

// Rendered once with default options and shared by the edge, MSER and ID text benchmarks.
const cardrender::Scene& scene() {
    static const cardrender::Scene s = cardrender::renderScene(cardrender::SceneOptions());
    return s;
}

// The two points bound the area searched for the card; the four flags report which edges were
// found.
void BM_EdgeSearch1280x720(benchmark::State& state) {
    cardfront::CardEdgeAlign align;
    align.setCardType(0);
    const cv::Mat& frame = scene().frame;
    bool l = false, r = false, t = false, b = false;
    for (auto _ : state) {
        align.detectCardEdges(frame, {340, 130}, {940, 510}, l, r, t, b);
        benchmark::DoNotOptimize(l && r && t && b);
    }
    // The flags hold the last iteration's outcome, and any missing edge marks the run as failed.
    if (!(l && r && t && b)) state.SkipWithError("card not found");
}
BENCHMARK(BM_EdgeSearch1280x720)->Unit(benchmark::kMillisecond);

// Each iteration repeats the search before the warp, so the timing is their sum; the flags are
// reset every pass.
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
    // A private copy, so the shared scene is never handed to the detector; lines is reused across
    // iterations.
    cv::Mat frame = scene().frame.clone();
    std::vector<mser_text_detect::TextLine> lines;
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
    // The search and the warp run once outside the loop; only the text check on the warped card is
    // timed.
    align.detectCardEdges(scene().frame, {340, 130}, {940, 510}, l, r, t, b);
    cv::Mat card;
    // A non-zero return from alignImage leaves no card to check, so the run is skipped.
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
    // A lone card with default options, with no frame around it.
    const cv::Mat card = cardrender::renderCard(o);
    for (auto _ : state) benchmark::DoNotOptimize(cardfront::GetIdCardFrontClarity(card));
}
BENCHMARK(BM_IdFrontClarity)->Unit(benchmark::kMillisecond);

// The card detector on a 930 x 600 card with a 416 model of two outputs (13 and 26).
void BM_CardDetect930x600(benchmark::State& state) {
    // Builds a model in memory that yields one class-1 box at x 600, y 60, 240 x 300 in the 930 x
    // 600 image.
    yolomodel::Spec spec;
    spec.input = 416;
    spec.grids = {13, 26};
    spec.imageWidth = 930;
    spec.imageHeight = 600;
    yolomodel::Box b;
    b.cls = 1;
    b.x = 600.f;
    b.y = 60.f;
    b.w = 240.f;
    b.h = 300.f;
    spec.boxes = {b};
    std::vector<uint8_t> bytes;
    std::string error;
    // mkstemp creates and opens a unique file, rewriting the XXXXXX in place.
    char path[] = "/tmp/cardbench-XXXXXX";
    const int fd = ::mkstemp(path);
    // A failure to open, build or write the whole model skips the run; a short write counts as a
    // failure.
    if (fd < 0 || !yolomodel::Build(spec, bytes, error) ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        state.SkipWithError("cannot write the model");
        return;
    }
    ::close(fd);
    qmocr_yolo_mnn::QmCardDetectMNN det;
    // The model is read here, so the file can be removed right after loading.
    const int loaded = det.LoadModelFromPb(path, "168, 302, 57, 221, 336, 284", 1);
    std::remove(path);
    if (loaded != 0) {
        state.SkipWithError("cannot load the model");
        return;
    }
    cardrender::CardOptions o;
    cv::Mat card = cardrender::renderCard(o);
    std::vector<qmocr_yolo_mnn::box> out;
    // out is refilled every pass; after the loop it must hold exactly the one box the model was
    // built with.
    for (auto _ : state) {
        det.DoTextFieldDetect(card, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != 1) state.SkipWithError("box not found");
}
BENCHMARK(BM_CardDetect930x600)->Unit(benchmark::kMillisecond);

// Suppression within classes over `count` random proposals of `classes` classes on a W x H image.
void benchNms(benchmark::State& state, int count, int classes, float W, float H) {
    // Seed 11 makes every run draw the same proposals.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    std::vector<float> proposals;
    for (int i = 0; i < count; ++i) {
        // Seven floats per proposal. The sixth is the class, i % classes, so the classes share the
        // proposals evenly; the fourth and fifth values fall in 20..220 and 20..170.
        proposals.insert(proposals.end(), {0.06f + 0.9f * u(rng), W * u(rng), H * u(rng), 20.f + 200.f * u(rng),
                                           20.f + 150.f * u(rng), static_cast<float>(i % classes), 0.5f});
    }
    qmocr_yolo_mnn::QmCardDetectMNN det;
    // The class count and overlap threshold are set directly, with no model loaded.
    det.num_classes = classes;
    det.nms_thresh = 0.6f;
    for (auto _ : state) {
        // Each pass hands DoNms a fresh copy, so every pass sees the same input; the copy is part
        // of the timing.
        std::vector<float> p = proposals;
        det.DoNms(p);
        benchmark::DoNotOptimize(p.data());
    }
}

void BM_CardDetectNms5000(benchmark::State& state) {
    // 5000 proposals over 3 classes is about 1667 per class.
    benchNms(state, 5000, 3, 930.f, 600.f);
}
BENCHMARK(BM_CardDetectNms5000)->Unit(benchmark::kMillisecond);

// Every cell of a 320 x 320 grid with 3 anchors (a threshold of 0), one class: the cap on the
// proposals compared bounds it.
void BM_CardDetectNmsFullGrid(benchmark::State& state) {
    // 320 x 320 x 3 = 307,200 proposals, all of one class.
    benchNms(state, 320 * 320 * 3, 1, 640.f, 640.f);
}
BENCHMARK(BM_CardDetectNmsFullGrid)->Unit(benchmark::kMillisecond);

#if defined(CARDFRONT_ALIGN_BENCH)
// The alignment on the cardfolder models with the real face detector (fixtures needed).
struct AlignSetup {
    std::string folder;
    bool ready = false;
    std::string error;
    // Writes the model folder once into a fresh temporary directory; ready stays false with error
    // set when that fails.
    AlignSetup() {
        char tmpl[] = "/tmp/cardalign-bench-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr) {
            error = "no temporary folder";
            return;
        }
        folder = std::string(dir) + "/models";
        // A non-empty FIXTURES_DIR in the environment overrides the built-in path.
        const char* env = std::getenv("FIXTURES_DIR");
        ready = cardfolder::WriteCardFolder(folder, env != nullptr && *env != '\0' ? env : FIXTURES_DIR, error);
    }
};

// Built on first use and shared by every alignment benchmark.
const AlignSetup& alignSetup() {
    static const AlignSetup s;
    return s;
}

// corners: the card's four corners in the frame, or null for the default place.
cardrender::Scene alignScene(cardrender::Layout layout, const cv::Point2f* corners = nullptr) {
    cardrender::SceneOptions o;
    o.card.layout = layout;
    // Without corners the scene keeps its default card placement.
    if (corners != nullptr) std::copy(corners, corners + 4, o.corners);
    // Only the ID front layout gets the portrait photo from the fixtures.
    if (layout == cardrender::Layout::IdFront) {
        const char* env = std::getenv("FIXTURES_DIR");
        o.card.photo = cv::imread(
            std::string(env != nullptr && *env != '\0' ? env : FIXTURES_DIR) + "/images/test2.jpg", cv::IMREAD_COLOR);
    }
    return cardrender::renderScene(o);
}

// Loads the models and sets the type; false (the run skipped) when that fails.
bool loadAlign(benchmark::State& state, cardfront::CardAlignment& align, int type) {
    if (!alignSetup().ready) {
        state.SkipWithError(("no model folder: " + alignSetup().error).c_str());
        return false;
    }
    // A non-zero return from InitFromFile means the models did not load.
    if (align.InitFromFile(alignSetup().folder.c_str(), "") != 0) {
        state.SkipWithError("models not loaded");
        return false;
    }
    align.setCardType(type);
    return true;
}

void runDetectCard(benchmark::State& state, cardrender::Layout layout, int type) {
    cardfront::CardAlignment align;
    if (!loadAlign(state, align, type)) return;
    const cardrender::Scene s = alignScene(layout);
    // The region passed to detectCard comes from regionAround on the card's corners, with 40 and
    // the frame size.
    const cv::Vec4i roi = cardrender::regionAround(s.corners, s.frame.size(), 40);
    cv::Mat card;
    int code = 0;
    // Only detectCard is timed; the last return code decides whether the run counts.
    for (auto _ : state) {
        code = align.detectCard(s.frame, card, roi[0], roi[1], roi[2], roi[3]);
        benchmark::DoNotOptimize(code);
    }
    if (code != 0) state.SkipWithError("card not found");
}

void BM_DetectCardIdFront1280x720(benchmark::State& state) {
    runDetectCard(state, cardrender::Layout::IdFront, 0);
}
BENCHMARK(BM_DetectCardIdFront1280x720)->Unit(benchmark::kMillisecond);

void BM_DetectCardBank1280x720(benchmark::State& state) {
    runDetectCard(state, cardrender::Layout::Bank, 2);
}
BENCHMARK(BM_DetectCardBank1280x720)->Unit(benchmark::kMillisecond);

void BM_DetectIdFace930x600(benchmark::State& state) {
    cardfront::CardAlignment align;
    if (!loadAlign(state, align, 0)) return;
    const cardrender::Scene s = alignScene(cardrender::Layout::IdFront);
    const cv::Vec4i roi = cardrender::regionAround(s.corners, s.frame.size(), 40);
    cv::Mat card, portrait;
    // The card is found once outside the loop, so only detectIdFace on the warped card is timed.
    if (align.detectCard(s.frame, card, roi[0], roi[1], roi[2], roi[3]) != 0) {
        state.SkipWithError("card not found");
        return;
    }
    int code = 0;
    for (auto _ : state) {
        code = align.detectIdFace(card, portrait);
        benchmark::DoNotOptimize(code);
    }
    if (code != 0) state.SkipWithError("no portrait");
}
BENCHMARK(BM_DetectIdFace930x600)->Unit(benchmark::kMillisecond);

// The C interface end to end on an NV21 frame: intake, detection, portrait, clarity, copies.
void runDetectCardNv21(benchmark::State& state, cardrender::Layout layout, int type) {
    if (!alignSetup().ready) {
        state.SkipWithError(("no model folder: " + alignSetup().error).c_str());
        return;
    }
    void* handle = nullptr;
    // The handle is destroyed even when creation fails.
    if (createCardHandle(&handle, alignSetup().folder.c_str(), "") != 0) {
        destroyCardHandle(&handle);
        state.SkipWithError("models not loaded");
        return;
    }
    setCardType(&handle, type);
    // A large ID front keeps the portrait above its minimum height after the NV21 round trip.
    const cv::Point2f big[4] = {{160.f, 40.f}, {1120.f, 40.f}, {160.f, 660.f}, {1120.f, 660.f}};
    // Only the ID front gets the large corners; the bank card keeps its default placement.
    const cardrender::Scene s = alignScene(layout, layout == cardrender::Layout::IdFront ? big : nullptr);
    const cv::Vec4i roi = cardrender::regionAround(s.corners, s.frame.size(), 40);
    cv::Mat i420;
    cv::cvtColor(s.frame, i420, cv::COLOR_BGR2YUV_I420);
    // Repacks I420 (Y, U, then V planes) as NV21 (Y, then interleaved V and U): 921,600 + 2 x
    // 230,400 bytes for 1280 x 720.
    const size_t y = s.frame.total(), q = y / 4;
    std::vector<char> nv21(y + 2 * q);
    std::copy(i420.ptr(), i420.ptr() + y, nv21.begin());
    for (size_t k = 0; k < q; ++k) {
        nv21[y + 2 * k] = static_cast<char>(i420.ptr()[y + q + k]);
        nv21[y + 2 * k + 1] = static_cast<char>(i420.ptr()[y + k]);
    }
    int code = 0;
    for (auto _ : state) {
        unsigned char* card = nullptr;
        unsigned char* face = nullptr;
        int cw = 0, ch = 0, fw = 0, fh = 0;
        float quality = 0.f;
        // Each pass returns new card and portrait images, released with std::free before the next.
        code = detectCard(handle, nv21.data(), 1280, 720, 4, roi[0], roi[1], roi[2], roi[3], &card, &cw, &ch, &quality,
                          &face, &fw, &fh, 0, nullptr);
        benchmark::DoNotOptimize(card);
        std::free(card);
        std::free(face);
    }
    destroyCardHandle(&handle);
    // Only the last iteration's code is checked, after the handle is destroyed.
    if (code != 0) state.SkipWithError(("detectCard gave " + std::to_string(code)).c_str());
}

void BM_DetectCardNv21IdFront1280x720(benchmark::State& state) {
    runDetectCardNv21(state, cardrender::Layout::IdFront, 0);
}
BENCHMARK(BM_DetectCardNv21IdFront1280x720)->Unit(benchmark::kMillisecond);

void BM_DetectCardNv21Bank1280x720(benchmark::State& state) {
    runDetectCardNv21(state, cardrender::Layout::Bank, 2);
}
BENCHMARK(BM_DetectCardNv21Bank1280x720)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
