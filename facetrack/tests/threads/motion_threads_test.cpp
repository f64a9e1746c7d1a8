// Motion samples pushed on one thread while frames group them on another.
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"
#include "test_support/support.h"

namespace qmFaceDetTrack {
namespace {

TEST(MotionSamplesThreads, PushWhileFramesGroup) {
    fakes::FakeEngines engines;
    auto d = std::make_unique<FaceDetTrack_Impl>(engines.factory());
    const int kSamples = 10000;
    const int kFrames = 500;
    std::atomic<bool> go{false};
    std::thread pusher([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kSamples; ++i) {
            const float xyz[3] = {static_cast<float>(i), 0.0f, 0.0f};
            ASSERT_EQ(d->push_imu_data(xyz, i), 0);
        }
    });
    size_t grouped = 0;
    int64_t last = -1;
    go = true;
    for (int f = 1; f <= kFrames; ++f) {
        const int stage = ((f - 1) / 100) % 2 == 0 ? 2 : 4; // 2, 4, 2, 4, 2 by hundreds
        for (const ImuNodePtr& s : d->group_imu_data(stage, static_cast<int64_t>(f) * kSamples / kFrames)) {
            EXPECT_GT(s->timestamp, last); // each sample once, in order
            last = s->timestamp;
            ++grouped;
        }
    }
    pusher.join();
    EXPECT_LE(grouped, static_cast<size_t>(kSamples));
    EXPECT_LE(d->imu_list.size(), 1001u);
    size_t groups = 0;
    for (const auto& stage : d->getMapImuData()) groups += stage.second.size();
    EXPECT_EQ(groups, 200u); // only the last visit of each stage is kept
    test_support::captureStdout([&] { d.reset(); });
}

} // namespace
} // namespace qmFaceDetTrack
