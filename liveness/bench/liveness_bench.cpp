// Liveness engine timings on the tiny test models (and, per frame, on models of realistic cost).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "liveness/ActionDetector.h"
#include "liveness/CoreDataMgr.h"
#include "liveness/LivingDetecDll.h"
#include "liveness/ModelArchiver.h"
#include "liveness/NetWrappers.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#include "liveness_testkit/paint.h"
#include "liveness_testkit/values.h"

namespace {

using namespace qmActLiveness;

// The name of a new empty temporary file; empty when none could be made.
std::string TempFile() {
    // mkstemp rewrites the six X's in this writable array with a unique suffix and creates the
    // file, so the name returned is this buffer after the call.
    char path[] = "/tmp/liveness-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    // An empty string reports failure, and each caller checks for it and skips its benchmark.
    if (fd < 0) return std::string();
    ::close(fd);
    // Only the name is kept; the file stays on disk until the caller removes it.
    return path;
}

// Reading a 50 MB pack from a file.
void BM_DeserializePack50MB(benchmark::State& state) {
    const std::string path = TempFile();
    if (path.empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    // 30u << 20 is 31457280 bytes of ones for "eye" and 20u << 20 is 20971520 bytes of twos for
    // "mouth". The pack is written once, before the loop, so each iteration times only deserialize
    // reading the file.
    livenesskit::PackSpec spec = livenesskit::MakePack(
        {{"eye", std::vector<uint8_t>(30u << 20, 1)}, {"mouth", std::vector<uint8_t>(20u << 20, 2)}});
    livenesskit::WritePack(path, spec);
    for (auto _ : state) {
        DeserializedResult r = ModelArchiver::deserialize(path);
        // Using the model count keeps the deserialize call from being optimised away.
        benchmark::DoNotOptimize(r.models.size());
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_DeserializePack50MB)->Unit(benchmark::kMillisecond);

// One eye network run on a 56x56 crop.
void BM_EyeProcessing56(benchmark::State& state) {
    EyeCloseDetector eye;
    std::fflush(stdout);
    // A load result of zero or below counts as a failure.
    if (eye.LoadModelFromMem(livenesskit::MeterModel()) <= 0) {
        state.SkipWithError("model not loaded");
        return;
    }
    // The crop is one uniform BGR colour, so every iteration times identical input.
    cv::Mat crop(56, 56, CV_8UC3, cv::Scalar(40, 200, 90));
    for (auto _ : state) {
        eye.Processing(crop, MARLIN_COLOR_BGR);
        benchmark::DoNotOptimize(eye.GetScore());
    }
}
BENCHMARK(BM_EyeProcessing56)->Unit(benchmark::kMicrosecond);

// A painted frame of the given width (16:9 or 4:3) with a face a third of its height.
livenesskit::FaceSpec FrameSpec(int width, int height, float eye) {
    livenesskit::FaceSpec spec;
    spec.width = width;
    spec.height = height;
    // For a 640x480 frame, side is 160 and the box is (240, 160, 160, 160), centred in the frame.
    const int side = height / 3;
    spec.box = cv::Rect(width / 2 - side / 2, height / 2 - side / 2, side, side);
    // Both eyes share one openness value: callers pass 0.9 for open and 0.2 for closed.
    spec.eye1 = spec.eye2 = eye;
    spec.texture = true;
    return spec;
}

void LoadManager(CoreDataMgr& m) {
    std::vector<uint8_t> bytes = livenesskit::PackBytes(livenesskit::StandardPack(true, true));
    // The pack is built and deserialized from memory, then the config with min_face 50 is set
    // after the models load.
    m.LoadModelFromMem(ModelArchiver::deserialize(bytes.data(), bytes.size()).models, 119);
    LivenessConfig config;
    config.min_face = 50;
    m.SetConfig(config);
}

// pushData of one frame: "prepare" (scores, queue), "eye" (slot fill with its difference image).
void BM_PushData(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const bool eye = state.range(2) != 0;
    CoreDataMgr m;
    LoadManager(m);
    const livenesskit::FaceSpec open = FrameSpec(width, height, 0.9f), closed = FrameSpec(width, height, 0.2f);
    const cv::Mat first = livenesskit::Paint(open), next = livenesskit::Paint(eye ? closed : open);
    const FrameResult values(livenesskit::GateDefaults());
    const std::vector<float> landmarks = livenesskit::DefaultLandmarks();
    double t = 1000;
    m.set_stage_name("prepare");
    // One untimed priming frame under "prepare" gives the timed push a previous frame to work
    // from.
    m.pushData(first, open.box, landmarks, values, t, 0, 0, 0, 0, true);
    for (auto _ : state) {
        if (eye) {
            // With eye set, each iteration resets the manager and primes it with the open frame
            // outside the timing, then switches to "eye". Each timed push is then the first closed
            // frame after an open one, instead of state piling up across iterations.
            state.PauseTiming();
            m.Reset();
            m.set_stage_name("prepare");
            // t advances by 33 per push and keeps rising across resets, so timestamps never
            // repeat.
            m.pushData(first, open.box, landmarks, values, t += 33, 0, 0, 0, 0, true);
            m.set_stage_name("eye");
            state.ResumeTiming();
        }
        m.pushData(next, open.box, landmarks, values, t += 33, 0, 0, 0, 0, true);
    }
}
BENCHMARK(BM_PushData)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->ArgNames({"w", "h", "eye"})
    ->Unit(benchmark::kMillisecond);

void BM_CalcFrameDiff(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    livenesskit::FaceSpec spec = FrameSpec(width, height, 0.9f);
    const cv::Mat a = livenesskit::Paint(spec);
    spec.shift_x = 3;
    spec.frame = 1;
    const cv::Mat b = livenesskit::Paint(spec);
    // Frame b is frame a with the face shifted 3 pixels and a frame index of 1, so the two differ;
    // only CalcFrameDiff is timed.
    for (auto _ : state) benchmark::DoNotOptimize(CoreDataMgr::CalcFrameDiff(a, b).data);
}
BENCHMARK(BM_CalcFrameDiff)->Args({640, 480})->Args({1920, 1080})->ArgNames({"w", "h"})->Unit(benchmark::kMicrosecond);

// One flow step (crop, resize, Farneback at 64x64, flow image) of a turn or the prepare stage.
void BM_FlowStep(benchmark::State& state) {
    // With turn set, the stage is "left" and UpdateOpticFlowBuffer2 is timed; otherwise "prepare"
    // and UpdateOpticFlowBufferPrepare.
    const bool turn = state.range(0) != 0;
    CoreDataMgr m;
    LoadManager(m);
    ActionDetector a;
    m.set_stage_name(turn ? "left" : "prepare");
    livenesskit::FaceSpec spec = FrameSpec(640, 480, 0.9f);
    spec.shift_x = 2;
    cv::Mat frames[2];
    for (int i = 0; i < 2; ++i) {
        spec.frame = i;
        frames[i] = livenesskit::Paint(spec);
    }
    const FrameResult values(livenesskit::GateDefaults());
    double t = 1000;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The push alternates the two painted frames with empty landmarks and sits outside the
        // timing, so only the flow update is measured.
        m.pushData(frames[i++ % 2], spec.box, {}, values, t += 33, 0, 0, 0, 0, false);
        state.ResumeTiming();
        if (turn) {
            a.UpdateOpticFlowBuffer2(m, true);
        } else {
            a.UpdateOpticFlowBufferPrepare(m);
        }
    }
}
BENCHMARK(BM_FlowStep)->Arg(1)->Arg(0)->ArgName("turn")->Unit(benchmark::kMicrosecond);

// One frame through the facade in the driver's order (PushFrame, GetBestImgScore, GetResult), with
// face coherence on: stage (0 prepare, 1 left, 2 eye, 3 light), frame size, tiny or costly models.
void BM_FacadeFrame(benchmark::State& state) {
    static const char* const kStages[] = {"prepare", "left", "eye", "light"};
    const int stage = static_cast<int>(state.range(0));
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    const bool costly = state.range(3) != 0;
    const std::string path = TempFile();
    if (path.empty()) {
        state.SkipWithError("no temporary file");
        return;
    }
    livenesskit::WritePack(path, costly ? livenesskit::CostlyPack() : livenesskit::StandardPack(true, true));
    std::fflush(stdout);
    // saved keeps the real stdout while stdout points at /dev/null for the load; the flush and
    // dup2 that follow restore it so the benchmark report still prints.
    const int saved = ::dup(STDOUT_FILENO); // the engine's load lines
    LivingDetecDll dll;
    const int loaded =
        std::freopen("/dev/null", "w", stdout) != nullptr ? dll.LoadModelFromFile(path.c_str(), 119) : -1;
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The pack file is removed before the result is checked, so it goes whether or not the load
    // succeeded.
    std::remove(path.c_str());
    if (loaded != 0) {
        state.SkipWithError("pack not loaded");
        return;
    }
    LivenessConfig config = dll.GetConfig();
    dll.SetConfig(config);
    dll.InitStage(static_cast<LIVENESS_TYPE>(transform_stage(kStages[stage])));

    // eight frames: the face moves two pixels a frame (left), blinks (eye) or stays
    livenesskit::FaceSpec spec = FrameSpec(width, height, 0.9f);
    // The face side is at least 220: at 480 rows height / 3 is 160, so 220 is used; at 1080 rows
    // it is 360.
    const int side = std::max(220, height / 3);
    spec.box = cv::Rect(width / 2 - side / 2, height / 2 - side / 2, side, side);
    spec.tint_b = 220;
    spec.tint_r = 20;
    std::vector<cv::Mat> frames;
    std::vector<cv::Rect> boxes;
    for (int i = 0; i < 8; ++i) {
        spec.frame = i;
        // Only the left stage moves the face, by 2 pixels per frame index.
        spec.shift_x = stage == 1 ? 2 : 0;
        // In the eye stage, (i / 2) % 2 leaves frames 0, 1, 4 and 5 open and closes frames 2, 3, 6
        // and 7 at 0.1.
        spec.eye1 = spec.eye2 = stage == 2 && (i / 2) % 2 == 1 ? 0.1f : 0.9f;
        frames.push_back(livenesskit::Paint(spec));
        boxes.push_back(livenesskit::ShiftedBox(spec));
    }
    const std::vector<float> landmarks = livenesskit::DefaultLandmarks();
    FaceResult values = livenesskit::GateDefaults();
    double t = 1000;
    size_t i = 0;
    for (auto _ : state) {
        // In the left stage, yaw cycles from 0 to 29 with the iteration count.
        if (stage == 1) values.yaw = static_cast<float>(i % 30);
        // The calls follow the driver's order: the frame is pushed, then the best score and the
        // result are read.
        dll.PushFrame(frames[i % 8], boxes[i % 8], landmarks, values, t += 33, 0, 0, 0, 0.0f);
        benchmark::DoNotOptimize(dll.GetBestImgScore());
        benchmark::DoNotOptimize(dll.GetResult());
        ++i;
    }
}
void FacadeFrameArgs(benchmark::internal::Benchmark* b) {
    // This gives 2 model sets × 4 stages × 3 sizes = 24 argument rows.
    for (int costly = 0; costly < 2; ++costly) {
        for (int stage = 0; stage < 4; ++stage) {
            b->Args({stage, 640, 480, costly});
            b->Args({stage, 1280, 720, costly});
            b->Args({stage, 1920, 1080, costly});
        }
    }
}
BENCHMARK(BM_FacadeFrame)
    ->Apply(FacadeFrameArgs)
    ->ArgNames({"stage", "w", "h", "costly"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
