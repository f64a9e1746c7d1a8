// InfoToTheBackend at the default limits with six noise samples of 640x480 and of 1280x720.
#include <benchmark/benchmark.h>

#include <string>

#include "facetrack_fakes.h"
#include "presence/qm_interface.h"
#include "test_support/support.h"

namespace {

using namespace qmFaceDetTrack;

void BM_InfoToTheBackend(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    fakes::FakeEngines engines;
    // Six noise samples go to the fake liveness engine, each with a centred half-size face, e.g.
    // (160, 120, 320, 240) at 640x480; sample 1 gets stage 2 and the others stage 16.
    for (int i = 0; i < 6; ++i) {
        qmActLiveness::ImageFrame f;
        f.image = cv::Mat(h, w, CV_8UC3);
        cv::RNG rng(i);
        rng.fill(f.image, cv::RNG::UNIFORM, 0, 256);
        f.face_rect = cv::Rect(w / 4, h / 4, w / 2, h / 2);
        f.stage = i == 1 ? 2 : 16;
        engines.liveness->samples.push_back(f);
    }
    int error = -1;
    FaceDetTrack_Impl* det = nullptr;
    // Creation, each message and the release run inside captureStdout, so the detector's prints
    // stay out of the benchmark output.
    test_support::captureStdout([&] {
        det = CreateDetectorWith(engines.factory(), &error, "detfolder", "p2", "p3", "models/fa_quality255.bin",
                                 "models/live_attack119.bin", -1);
    });
    if (det == nullptr) {
        state.SkipWithError("detector not created");
        return;
    }
    // A frame size of at least 1x1 and a liveness result of 1 make GenerateMessage attach pictures
    // instead of returning kEmpty or sending only the head.
    det->frame_img_height = h;
    det->frame_img_width = w;
    det->action_stage_list = {2, 16, 8};
    det->liveness_result_ = 1;
    for (auto _ : state) {
        state.PauseTiming();
        det->m_action_config_.message_max_pics_num = 6; // the size loop may have lowered it
        state.ResumeTiming();
        char* out = nullptr;
        int r = -1;
        test_support::captureStdout([&] { r = InfoToTheBackend(det, "{}", &out, 0, 0, 0.0f); });
        benchmark::DoNotOptimize(out);
        // Besides 0, the backend's refused code is accepted, which includes a message that stays
        // over the size limit.
        if (r != 0 && r != 20021) state.SkipWithError("message failed");
    }
    test_support::captureStdout([&] { qmReleaseDetector(&det, nullptr); });
}
BENCHMARK(BM_InfoToTheBackend)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
