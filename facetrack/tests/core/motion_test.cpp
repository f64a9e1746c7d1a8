// Motion samples: the bounded list, the one-second window per frame and the groups per stage.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

// The three axis values are x, x+1 and x+2, so each sample's order of axes can be checked.
void Push(FaceDetTrack_Impl& d, int64_t t, float x = 0.0f) {
    const float xyz[3] = {x, x + 1, x + 2};
    ASSERT_EQ(d.push_imu_data(xyz, t), 0);
}

std::vector<int64_t> Times(const std::vector<ImuNodePtr>& v) {
    std::vector<int64_t> t;
    for (const ImuNodePtr& p : v) t.push_back(p->timestamp);
    return t;
}

// The window for a frame at T holds the samples with T-1000 < t < T. Older samples are dropped
// from the list, and the sample at T itself is kept.
TEST(MotionSamples, OneSecondBeforeTheFrame) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    const int64_t T = 50000;
    for (int64_t t : {T - 1500, T - 1000, T - 999, T - 1, T}) Push(d, t);
    const std::vector<ImuNodePtr> got = d.group_imu_data(2, T);
    EXPECT_EQ(Times(got), (std::vector<int64_t>{T - 999, T - 1})); // T - 1500 and T - 1000 dropped
    ASSERT_EQ(d.imu_list.size(), 1u);
    EXPECT_EQ(d.imu_list.front()->timestamp, T); // stays for a later frame
    EXPECT_EQ(d.last_imu_stage, 2);
    // The returned group is also stored as a group under its stage.
    ASSERT_EQ(d.map_imu_data[2].size(), 1u);
    EXPECT_EQ(d.map_imu_data[2][0], got);
    // values in the order given
    EXPECT_EQ(got[0]->x, 0.0f);
    EXPECT_EQ(got[0]->y, 1.0f);
    EXPECT_EQ(got[0]->z, 2.0f);
}

// After 1005 pushes with times 0..1004, the four oldest samples (0..3) have been removed, so the
// list keeps 1001.
TEST(MotionSamples, ListKeepsTheNewest1001) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    for (int i = 0; i < 1005; ++i) Push(d, i);
    ASSERT_EQ(d.imu_list.size(), 1001u);
    EXPECT_EQ(d.imu_list.front()->timestamp, 4);
    EXPECT_EQ(d.imu_list.back()->timestamp, 1004);
}

// Frames at 1000, 1100, 1200 and 1300 with stages 2, 2, 4 and 2 each take the sample pushed 10
// earlier. Going back to stage 2 after stage 4 restarts the stage-2 groups, leaving only 1290.
TEST(MotionSamples, StageEnteredAgainStartsAnew) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    int64_t t = 1000;
    for (int stage : {2, 2, 4, 2}) {
        Push(d, t - 10);
        d.group_imu_data(stage, t);
        t += 100;
    }
    ASSERT_EQ(d.map_imu_data.size(), 2u);
    ASSERT_EQ(d.map_imu_data[2].size(), 1u); // the first two stage-2 groups were discarded
    EXPECT_EQ(Times(d.map_imu_data[2][0]), (std::vector<int64_t>{1290}));
    EXPECT_EQ(d.map_imu_data[4].size(), 1u);
    // a frame without samples still adds a group; the copy shares the samples
    d.group_imu_data(2, t);
    const ImuGroups copy = d.getMapImuData();
    ASSERT_EQ(copy.at(2).size(), 2u);
    EXPECT_TRUE(copy.at(2)[1].empty());
    // Identical pointers show that getMapImuData copies the group structure but not the samples
    // themselves.
    EXPECT_EQ(copy.at(2)[0][0].get(), d.map_imu_data[2][0][0].get());
}

// A null sample is refused with 20000 and adds nothing to the list.
TEST(MotionSamples, NullSampleAndExtremeTimes) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    EXPECT_EQ(d.push_imu_data(nullptr, 5), 20000);
    EXPECT_TRUE(d.imu_list.empty());
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    Push(d, lowest);
    Push(d, lowest + 1);
    // With a frame at the lowest time plus 2, only the sample at lowest+1 is returned.
    EXPECT_EQ(Times(d.group_imu_data(0, lowest + 2)), (std::vector<int64_t>{lowest + 1}));
    Push(d, std::numeric_limits<int64_t>::max());
    // A sample at the maximum time is not before a frame at the same time, so nothing is returned
    // and it stays in the list.
    EXPECT_TRUE(d.group_imu_data(0, std::numeric_limits<int64_t>::max()).empty());
    EXPECT_EQ(d.imu_list.size(), 1u);
}

} // namespace
} // namespace qmFaceDetTrack
