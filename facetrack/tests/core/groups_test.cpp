// Face groups: the overlap match and the group update over a deque and over a map.
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

feature_bisis Group(const cv::Rect& r) {
    feature_bisis g;
    g.rect = r;
    return g;
}

TEST(FaceGroups, MatchReportsPositionOrIdentifier) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    const cv::Rect face(100, 100, 100, 100);
    struct Case {
        const char* name;
        std::vector<std::pair<int, cv::Rect>> groups;
        int position; // deque position, -1 for none
        int id;       // map identifier, -1 for none
        float iou;
    };
    const Case cases[] = {
        {"no group", {}, -1, -1, 0.0f},
        {"touching only", {{4, {200, 100, 100, 100}}}, -1, -1, 0.0f},
        {"half overlap is not a match", {{4, {150, 100, 100, 100}}}, -1, -1, 0.0f},
        {"first of two matches",
         {{7, {0, 0, 10, 10}}, {9, {110, 100, 100, 100}}, {12, {100, 100, 100, 100}}},
         1,
         9,
         9000.0f / 11000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::pair<int, feature_bisis>> deque;
        std::map<int, feature_bisis> map;
        for (const auto& g : c.groups) {
            deque.emplace_back(g.first, Group(g.second));
            map.emplace(g.first, Group(g.second));
        }
        int index = 99;
        EXPECT_FLOAT_EQ(d.CalJoinUnion(face, deque, index), c.iou);
        EXPECT_EQ(index, c.position);
        int id = 99;
        EXPECT_FLOAT_EQ(d.CalJoinUnion(face, map, id), c.iou);
        EXPECT_EQ(id, c.id);
    }
}

TEST(FaceGroups, MapUpdateKeepsOneGroupOnTheFirstFace) {
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
    std::map<int, feature_bisis> groups;
    // No face: nothing changes.
    EXPECT_EQ(d.UpdateFaceGroup(image, groups, {}), 0);
    EXPECT_TRUE(groups.empty());
    // The first face opens group 1 with an empty image.
    EXPECT_EQ(d.UpdateFaceGroup(image, groups, {{10, 10, 50, 50}, {300, 300, 40, 40}}), 0);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at(1).rect, cv::Rect(10, 10, 50, 50));
    EXPECT_TRUE(groups.at(1).image.empty());
    // The group follows the first face, however far it moves.
    EXPECT_EQ(d.UpdateFaceGroup(image, groups, {{400, 200, 60, 60}}), 0);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at(1).rect, cv::Rect(400, 200, 60, 60));
    // A lowest group under another identifier becomes group 1 and keeps its values.
    std::map<int, feature_bisis> other;
    other[5] = Group({0, 0, 5, 5});
    other[5].values[2] = 42;
    other[8] = Group({9, 9, 5, 5});
    EXPECT_EQ(d.UpdateFaceGroup(image, other, {{20, 30, 40, 40}}), 0);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other.begin()->first, 1);
    EXPECT_EQ(other.at(1).rect, cv::Rect(20, 30, 40, 40));
    EXPECT_EQ(other.at(1).values[2], 42);
    EXPECT_EQ(other.at(8).rect, cv::Rect(9, 9, 5, 5));
}

} // namespace
} // namespace qmFaceDetTrack
