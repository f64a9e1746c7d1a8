// The card-front C interface end to end: detectCard on a 1280 x 720 NV21 frame with the
// cardfolder models and the real face detector (fixtures needed).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "card_folder.h"
#include "cardfront/card_front_api.h"
#include "cardrender.h"

namespace {

// A non-empty FIXTURES_DIR in the environment overrides the FIXTURES_DIR path built into the
// binary.
std::string fixtures() {
    const char* env = std::getenv("FIXTURES_DIR");
    return env != nullptr && *env != '\0' ? env : FIXTURES_DIR;
}

// Writes the model folder once into a fresh temporary directory; if either step fails, ready stays
// false and error holds the reason.
struct Setup {
    std::string folder, error;
    bool ready = false;
    Setup() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/cardfront-api-bench-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr) {
            error = "no temporary folder";
            return;
        }
        folder = std::string(dir) + "/models";
        ready = cardfolder::WriteCardFolder(folder, fixtures(), error);
    }
};

// A function-local static, so both benchmarks share one folder, built on first use.
const Setup& setup() {
    static const Setup s;
    return s;
}

struct Nv21Frame {
    std::vector<char> bytes;
    cv::Vec4i roi;
};

// Renders the scene, converts it to I420 and repacks it as NV21: the Y plane, then V and U bytes
// interleaved.
Nv21Frame render(cardrender::Layout layout) {
    cardrender::SceneOptions o;
    o.card.layout = layout;
    if (layout == cardrender::Layout::IdFront) {
        o.card.photo = cv::imread(fixtures() + "/images/test2.jpg", cv::IMREAD_COLOR);
        // A large card keeps the portrait above its minimum height after the NV21 round trip.
        o.corners[0] = {160.f, 40.f};
        o.corners[1] = {1120.f, 40.f};
        o.corners[2] = {160.f, 660.f};
        o.corners[3] = {1120.f, 660.f};
    }
    const cardrender::Scene s = cardrender::renderScene(o);
    cv::Mat i420;
    cv::cvtColor(s.frame, i420, cv::COLOR_BGR2YUV_I420);
    // For 1280 x 720, y = 921,600 luma bytes and q = 230,400 bytes per chroma plane, 1,382,400 in
    // all.
    const size_t y = static_cast<size_t>(s.frame.total()), q = y / 4;
    Nv21Frame f;
    f.bytes.resize(y + 2 * q);
    std::memcpy(f.bytes.data(), i420.ptr(), y);
    for (size_t k = 0; k < q; ++k) {
        // I420 holds U from offset y and V from y + q; NV21 puts V first in each pair.
        f.bytes[y + 2 * k] = static_cast<char>(i420.ptr()[y + q + k]);
        f.bytes[y + 2 * k + 1] = static_cast<char>(i420.ptr()[y + k]);
    }
    f.roi = cardrender::regionAround(s.corners, s.frame.size(), 40);
    return f;
}

// The frame is rendered once before the loop, so the timing covers detectCard and the two frees
// only.
void run(benchmark::State& state, cardrender::Layout layout, int type) {
    if (!setup().ready) {
        state.SkipWithError(("no model folder: " + setup().error).c_str());
        return;
    }
    void* handle = nullptr;
    if (createCardHandle(&handle, setup().folder.c_str(), "") != 0) {
        // The handle is destroyed even when creation fails.
        destroyCardHandle(&handle);
        state.SkipWithError("models not loaded");
        return;
    }
    setCardType(&handle, type);
    const Nv21Frame f = render(layout);
    int code = 0;
    for (auto _ : state) {
        unsigned char* card = nullptr;
        unsigned char* face = nullptr;
        int cw = 0, ch = 0, fw = 0, fh = 0;
        float quality = 0.f;
        code = detectCard(handle, f.bytes.data(), 1280, 720, 4, f.roi[0], f.roi[1], f.roi[2], f.roi[3], &card, &cw,
                          &ch, &quality, &face, &fw, &fh, 0, nullptr);
        benchmark::DoNotOptimize(card);
        // Both output images are released with std::free every iteration.
        std::free(card);
        std::free(face);
    }
    destroyCardHandle(&handle);
    // Only the last iteration's code is checked, after the handle is gone.
    if (code != 0) state.SkipWithError(("detectCard gave " + std::to_string(code)).c_str());
}

void BM_DetectCardNv21IdFront1280x720(benchmark::State& state) { run(state, cardrender::Layout::IdFront, 0); }
BENCHMARK(BM_DetectCardNv21IdFront1280x720)->Unit(benchmark::kMillisecond);

void BM_DetectCardNv21Bank1280x720(benchmark::State& state) { run(state, cardrender::Layout::Bank, 2); }
BENCHMARK(BM_DetectCardNv21Bank1280x720)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
