/*
 * Tests the age and age-group members: their preprocessing, how they decode network outputs, the
 * age correction rule with its random draws, and refusal of short outputs. The fake network
 * replays scripted outputs so that decoding can be checked without a real model.
 */
#include "faceanalyze/AnalyzeAge.h"
#include "faceanalyze_kit.h"
#include "fake_net.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace qmFaceAnalyze {
namespace {

TEST(AnalyzeAge, PreparesTheWholeImageAs64x64Grey) {
    cv::Mat image(150, 200, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::Mat grey, want;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, want, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
    // The face rectangles, including one outside the image, do not change the result. The whole
    // image is converted to grey and resized.
    for (const cv::Rect r : {cv::Rect(0, 0, 10, 10), cv::Rect(50, 40, 90, 100), cv::Rect(-5, -5, 1, 1)}) {
        AnalyzeAge age;
        AnalyzeAgeGroup group;
        cv::Mat a, g;
        ASSERT_EQ(age.PreProcess(image, r, &a), 0);
        ASSERT_EQ(group.PreProcess(image, r, &g), 0);
        EXPECT_EQ(a.size(), cv::Size(64, 64));
        EXPECT_EQ(a.type(), CV_8UC1);
        EXPECT_EQ(cv::norm(a, want, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(g, want, cv::NORM_INF), 0.0);
    }
}

TEST(AnalyzeAge, DecodesAgeAndGroup) {
    std::vector<float> allLow(101, -1.0f);
    allLow[3] = 0.0f;
    std::vector<float> tie(101, 0.1f);
    // Two equal peaks: the lower age, 30, is expected.
    tie[30] = tie[31] = 0.9f;
    std::vector<float> last(101, 0.0f);
    last[100] = 0.2f;
    struct AgeCase {
        std::vector<float> v;
        int age;
    };
    for (const AgeCase& c : {AgeCase{allLow, 0}, AgeCase{tie, 30}, AgeCase{last, 100}}) {
        AnalyzeAge m;
        std::vector<qmFaceAnalyzeResults_t> r(1);
        m.DicideAttribute({{c.v}}, &r);
        EXPECT_EQ(r[0].age, c.age);
    }
    struct GroupCase {
        std::vector<float> v;
        int group;
    };
    // Each row pairs four scores with the expected group. The fourth score leads to group 2, the
    // first to 0, the second and third to 1, and all zeros to -1.
    const GroupCase groups[] = {{{0.1f, 0.2f, 0.6f, 0.1f}, 1},
                                {{0.1f, 0.1f, 0.1f, 0.7f}, 2},
                                {{0.6f, 0.2f, 0.1f, 0.1f}, 0},
                                {{0.2f, 0.6f, 0.1f, 0.1f}, 1},
                                {{0.0f, 0.0f, 0.0f, 0.0f}, -1}};
    for (const GroupCase& c : groups) {
        AnalyzeAgeGroup m;
        std::vector<qmFaceAnalyzeResults_t> r(1);
        std::vector<float> v = c.v;
        v.push_back(9.0f); // values past the fourth are not kept
        m.DicideAttribute({{v}}, &r);
        EXPECT_EQ(r[0].age_group, c.group);
        EXPECT_EQ(r[0].scores.age_group, c.v);
    }
}

TEST(AnalyzeAge, CorrectionTable) {
    struct Case {
        int a, g;
        std::vector<float> s;
        int r, want;
    };
    const Case cases[] = {
        {25, 0, {0.7f, 0, 0, 0}, 0, 8},      {25, 0, {0.5f, 0, 0, 0}, 0, 10},     {19, 0, {0.9f, 0, 0, 0}, 0, 8},
        {12, 0, {0.9f, 0, 0, 0}, 0, 12},     {15, 1, {0, 0.5f, 0.3f, 0}, 0, 25},  {15, 1, {0, 0.5f, 0.3f, 0}, 10, 35},
        {61, 1, {0, 0.3f, 0.5f, 0}, 11, 45}, {61, 1, {0, 0.3f, 0.5f, 0}, 21, 55}, {40, 1, {0, 0.5f, 0.3f, 0}, 0, 40},
        {60, 1, {0, 0.5f, 0.3f, 0}, 0, 60},  {40, 2, {0, 0, 0.5f, 0}, 0, 75},     {40, 2, {0, 0, 0.5f, 0}, 10, 85},
        {70, 2, {0, 0, 0.5f, 0}, 0, 70},     {40, -1, {0, 0, 0, 0}, 0, 40},
    };
    for (const Case& c : cases) {
        int draws = 0;
        // The lambda counts how often CorrectAge asks for a random value and returns the case's
        // fixed value.
        const int got = CorrectAge(c.a, c.g, c.s, [&] {
            ++draws;
            return c.r;
        });
        EXPECT_EQ(got, c.want) << c.a << " " << c.g << " r " << c.r;
        // A draw happens only for groups other than 0 and only when the age actually changes.
        EXPECT_EQ(draws, got == c.a || c.g == 0 ? 0 : 1);
    }
    // Records: one draw per spread age, in image order.
    std::vector<qmFaceAnalyzeResults_t> ages(3), groups(3);
    ages[0].age = 15;
    groups[0].age_group = 1;
    groups[0].scores.age_group = {0, 0.5f, 0.3f, 0};
    ages[1].age = 30;
    groups[1].age_group = 1;
    ages[2].age = 20;
    groups[2].age_group = 2;
    int next = 0;
    // The draw counter starts at 0. The second record keeps age 30 without drawing, so the third
    // record receives draw 1.
    CorrectAges(&ages, groups, [&] { return next++; });
    EXPECT_EQ(ages[0].age, 25);
    EXPECT_EQ(ages[1].age, 30);
    EXPECT_EQ(ages[2].age, 76);
}

TEST(AnalyzeAge, ShortOutputsAreRefused) {
    testing::FakeScript script;
    // The age network needs 101 values, so 100 are refused with 26160210 and the record is left
    // unset.
    script.outputs = {{"out", std::vector<float>(100, 0.5f)}};
    AnalyzeAge m;
    m.SilenceMode(true);
    m.AttachNet(std::unique_ptr<AnalyzeNet>(new testing::FakeNet(&script)));
    const cv::Mat image(20, 20, CV_8UC3, cv::Scalar::all(3));
    const std::vector<FacePair> faces{{image, cv::Rect(0, 0, 5, 5)}};
    std::vector<qmFaceAnalyzeResults_t> r(1);
    EXPECT_EQ(m.AnalyzeFace(faces, &r), 26160210);
    EXPECT_EQ(r[0].age, -1);
    script.outputs = {{"out", std::vector<float>(101, 0.5f)}};
    EXPECT_EQ(m.AnalyzeFace(faces, &r), 26160200);
    // With 101 equal values the first index wins, so the age is 0.
    EXPECT_EQ(r[0].age, 0);
}

} // namespace
} // namespace qmFaceAnalyze
