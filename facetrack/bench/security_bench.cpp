// Message protection of a 500 KB message with six pictures, and the frame-key count.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "../tests/security/message_fixture.h"
#include "facetrack/DataSecurity.h"
#include "facetrack/frame_cache.h"

namespace {

void BM_DataEncrypt500KB(benchmark::State &state) {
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
void BM_CountRepeat(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint64_t> pre;
    for (size_t i = 0; i < n; ++i) pre.push_back(1000 + i);
    std::vector<uint64_t> curr = pre;  // the key is stored once, then compared with every key
    for (auto _ : state) {
        bool is_curr = false, is_pre = false;
        int curr_cnt = 0, pre_cnt = 0, dup = 0;
        benchmark::DoNotOptimize(
            qmFaceDetTrack::framecache::CountRepeat(7, curr, pre, is_curr, is_pre, curr_cnt, pre_cnt, dup));
    }
}
BENCHMARK(BM_CountRepeat)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The frame check's work on a 640x480 NV21 frame: conversion to BGR, key, count against n
// stored keys of the current and of the previous run.
void BM_CheckFrameNV21(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    cv::Mat nv21(480 * 3 / 2, 640, CV_8UC1);
    cv::randu(nv21, cv::Scalar(0), cv::Scalar(255));
    std::vector<uint64_t> curr, pre;
    for (size_t i = 0; i < n; ++i) {
        curr.push_back(1000 + i);
        pre.push_back(5000000 + i);
    }
    bool is_curr = false, is_pre = false;
    int curr_cnt = 0, pre_cnt = 0, dup = 0;
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(nv21, bgr, cv::COLOR_YUV2BGR_NV21);
        const uint64_t key = qmFaceDetTrack::framecache::FrameKey(bgr);
        benchmark::DoNotOptimize(
            qmFaceDetTrack::framecache::CountRepeat(key, curr, pre, is_curr, is_pre, curr_cnt, pre_cnt, dup));
    }
}
BENCHMARK(BM_CheckFrameNV21)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
