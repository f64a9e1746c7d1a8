// Message protection of a 500 KB message with six pictures, the frame-key count and CheckFrame.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "../tests/security/message_fixture.h"
#include "facetrack/DataSecurity.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"
#include "facetrack/frame_cache.h"

namespace {

void BM_DataEncrypt500KB(benchmark::State& state) {
    std::vector<std::string> pics;
    for (unsigned i = 0; i < 6; ++i) pics.push_back(msgfixture::PictureText(500 * 1024 / 6 * 3 / 4, i));
    const std::string msg = msgfixture::Message(pics);
    qmFaceDetTrack::DataSecurity ds;
    std::string out;
    for (auto _ : state) {
        if (ds.DataEncrypt(msg, out) != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["message_KB"] = static_cast<double>(msg.size()) / 1024.0;
}
BENCHMARK(BM_DataEncrypt500KB)->Unit(benchmark::kMillisecond);

// The key count of one frame against a run of n stored keys (the frame matches none).
void BM_CountRepeat(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint64_t> pre;
    for (size_t i = 0; i < n; ++i) pre.push_back(1000 + i);
    std::vector<uint64_t> curr = pre; // the key is stored once, then compared with every key
    for (auto _ : state) {
        bool is_curr = false, is_pre = false;
        int curr_cnt = 0, pre_cnt = 0, dup = 0;
        benchmark::DoNotOptimize(
            qmFaceDetTrack::framecache::CountRepeat(7, curr, pre, is_curr, is_pre, curr_cnt, pre_cnt, dup));
    }
}
BENCHMARK(BM_CountRepeat)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// CheckFrame of a detector (scripted engines, logging off) on a 640x480 NV21 frame, with n keys
// stored for the current and for the previous run; the frame matches none of them.
void BM_CheckFrame(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> nv21(640 * 480 * 3 / 2);
    cv::Mat wrap(1, static_cast<int>(nv21.size()), CV_8UC1, nv21.data());
    cv::randu(wrap, cv::Scalar(0), cv::Scalar(255));
    qmFaceDetTrack::fakes::FakeEngines engines;
    qmFaceDetTrack::FaceDetTrack_Impl det(engines.factory());
    for (size_t i = 0; i < n; ++i) {
        det.CurrFrameCache.push_back(1000 + i);
        det.PreFrameCache.push_back(5000000 + i);
    }
    qmFaceDetTrack::qm_image frame;
    frame.data = nv21.data();
    frame.length = static_cast<int>(nv21.size());
    frame.width = 640;
    frame.height = 480;
    frame.format = 5;
    for (auto _ : state) {
        if (det.CheckFrame(&frame) != 0) state.SkipWithError("refused");
    }
}
BENCHMARK(BM_CheckFrame)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
