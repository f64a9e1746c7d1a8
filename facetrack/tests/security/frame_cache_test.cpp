/*
 * Tests the frame cache helpers. FrameKey turns an image into a key from its first channel.
 * CountRepeat updates match flags and counters as keys arrive frame by frame. SaveFile and
 * LoadFile store keys as text and read them back. ReadKeys stops on bad tokens and at kMaxKeys,
 * and SaveFile and LoadFile report paths they cannot use. Each test that touches files works in
 * its own TempDir.
 */
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "facetrack/frame_cache.h"
#include "test_support/fifo.h"
#include "test_support/support.h"

namespace fc = qmFaceDetTrack::framecache;

TEST(FrameCache, KeyIsTheBlueSumPlusTheTopLeftBlue) {
    // Green and red are nonzero so that the key is seen to come from the blue channel alone.
    cv::Mat img(2, 4, CV_8UC3, cv::Scalar(0, 200, 100));
    const int blue[2][4] = {{7, 1, 2, 3}, {250, 255, 0, 9}};
    int sum = 0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            img.at<cv::Vec3b>(y, x)[0] = static_cast<unsigned char>(blue[y][x]);
            sum += blue[y][x];
        }
    }
    // The blue values sum to 7+1+2+3+250+255+0+9 = 527, and adding the top-left 7 gives 534.
    EXPECT_EQ(fc::FrameKey(img), static_cast<uint64_t>(sum + 7));
    // All-zero blue gives key 0 even though the other two channels are 255, and an empty Mat also
    // gives 0.
    EXPECT_EQ(fc::FrameKey(cv::Mat(2, 4, CV_8UC3, cv::Scalar(0, 255, 255))), 0u);
    EXPECT_EQ(fc::FrameKey(cv::Mat()), 0u);
    // A full-size frame goes beyond 2^24 without losing units.
    EXPECT_EQ(fc::FrameKey(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(255, 0, 0))), 1920ull * 1080 * 255 + 255);
}

TEST(FrameCache, RepeatCountsFollowTheSequences) {
    const uint64_t A = 111, B = 222, K = 0;
    // pre holds the previous run's keys, stored is what curr holds before the frames, and frames
    // are the keys fed one by one.
    const struct {
        const char* name;
        std::vector<uint64_t> pre, stored, frames;
        bool curr_match, pre_match;
        int curr_cnt, pre_cnt, duplicate_cnt;
        std::vector<uint64_t> after;
    } cases[] = {
        {"A A", {}, {}, {A, A}, false, false, 0, 0, 0, {A}},
        {"A B A", {}, {}, {A, B, A}, true, false, 0, 0, 0, {A, B, A}},
        {"A B A B", {}, {}, {A, B, A, B}, true, false, 1, 0, 1, {A, B, A, B}},
        {"two black frames", {}, {}, {K, K}, true, false, 2, 0, 2, {K}},
        {"one stored key", {}, {A}, {A}, false, false, 0, 0, 0, {A}},
        {"previous run A B, frames A B", {A, B}, {}, {A, B}, false, true, 0, 1, 1, {A, B}},
        {"previous run, then a new picture", {A, B}, {}, {A, B, 333}, false, false, 0, 0, 1, {A, B, 333}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> curr = c.stored;
        bool is_curr = false, is_pre = false;
        int curr_cnt = 0, pre_cnt = 0, dup = 0;
        // CountRepeat updates the flags, the counters and curr through references. For "A B A B"
        // the counters end with curr_cnt and duplicate_cnt at 1, while for "A A" the second A is
        // never added to curr.
        for (uint64_t key : c.frames) fc::CountRepeat(key, curr, c.pre, is_curr, is_pre, curr_cnt, pre_cnt, dup);
        EXPECT_EQ(is_curr, c.curr_match) << c.name;
        EXPECT_EQ(is_pre, c.pre_match) << c.name;
        EXPECT_EQ(curr_cnt, c.curr_cnt) << c.name;
        EXPECT_EQ(pre_cnt, c.pre_cnt) << c.name;
        EXPECT_EQ(dup, c.duplicate_cnt) << c.name;
        EXPECT_EQ(curr, c.after) << c.name;
    }
}

TEST(FrameCache, SavedKeysLoadBackExactly) {
    test_support::TempDir dir;
    const std::string path = dir.file("FrameCache.txt");
    // Zero, UINT64_MAX, a value just past 2^24 and a repeated 5 check that every 64-bit value and
    // any duplicate survive the round trip.
    const std::vector<uint64_t> keys = {5, (1ull << 24) + 1, 0, UINT64_MAX, 5};
    ASSERT_EQ(fc::SaveFile(path, keys), 0);
    // Each key is written in decimal and followed by one space, the last key included.
    EXPECT_EQ(test_support::readText(path), "5 16777217 0 18446744073709551615 5 ");
    std::vector<uint64_t> back = {9};
    // LoadFile appends to the vector rather than replacing it, so the 9 stays first.
    ASSERT_TRUE(fc::LoadFile(path, back));
    EXPECT_EQ(back, (std::vector<uint64_t>{9, 5, (1ull << 24) + 1, 0, UINT64_MAX, 5}));
    // A second save replaces the content.
    ASSERT_EQ(fc::SaveFile(path, {42}), 0);
    EXPECT_EQ(test_support::readText(path), "42 ");
    // Many keys, read in more than one piece.
    std::vector<uint64_t> many;
    // The largest key is 4999 * 7919 = 39587081.
    for (uint64_t k = 0; k < 5000; ++k) many.push_back(k * 7919);
    ASSERT_EQ(fc::SaveFile(path, many), 0);
    back.clear();
    ASSERT_TRUE(fc::LoadFile(path, back));
    EXPECT_EQ(back, many);
}

// ReadKeys keeps the keys read before the first token that is not an unsigned decimal fitting in
// 64 bits. Signs, a trailing letter and 2^64 all stop it.
TEST(FrameCache, MalformedFilesKeepWhatWasReadBeforeTheBadToken) {
    const struct {
        std::string text;
        std::vector<uint64_t> keys;
    } cases[] = {
        {"12 abc 34", {12}},
        {"5 6", {5, 6}},
        {"\n 7\t8\r\n", {7, 8}},
        {"", {}},
        {"   ", {}},
        {"1 18446744073709551616 2", {1}},
        {"-5 6", {}},
        {"+5 6", {}},
        {"3 4x 5", {3}},
        {std::string("1 2 \0 3", 7), {1, 2}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::vector<uint64_t> keys;
        fc::ReadKeys(in, keys);
        EXPECT_EQ(keys, c.keys) << c.text;
    }
}

TEST(FrameCache, ReadingStopsAtAMillionKeys) {
    std::string text;
    // Sized for two characters per key.
    text.reserve(2100000);
    for (size_t i = 0; i < fc::kMaxKeys + 5; ++i) text += "1 ";
    std::istringstream in(text);
    std::vector<uint64_t> keys;
    fc::ReadKeys(in, keys);
    EXPECT_EQ(keys.size(), fc::kMaxKeys);
}

TEST(FrameCache, UnwritableOrMissingPlacesAreReported) {
    test_support::TempDir dir;
    std::vector<uint64_t> keys = {1};
    EXPECT_EQ(fc::SaveFile(dir.file("no/such/folder/FrameCache.txt"), keys), -1);
    EXPECT_EQ(fc::SaveFile(dir.path(), keys), -1); // a folder, not a file
    EXPECT_FALSE(fc::LoadFile(dir.file("missing.txt"), keys));
    // A failed load leaves the vector as it was.
    EXPECT_EQ(keys, std::vector<uint64_t>{1});
    // Skipped for root, which can write into a folder without write permission.
    if (::geteuid() != 0) {
        const std::string ro = dir.file("ro");
        // Mode 0500 lets the owner read and enter the folder but not create files in it.
        ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
        EXPECT_EQ(fc::SaveFile(ro + "/FrameCache.txt", keys), -1);
    }
    // /dev/full opens but fails on write, so SaveFile must report write failures and not only open
    // failures.
    EXPECT_EQ(fc::SaveFile("/dev/full", keys), -1);
}

// A FIFO (no writer will come) does not open: refused at once, the keys untouched.
TEST(FrameCache, AFifoIsRefusedWithoutWaiting) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("FrameCache.txt");
    ASSERT_TRUE(test_support::makeFifo(fifo));
    std::vector<uint64_t> keys = {1};
    const auto loaded = test_support::callWithoutWaiting(fifo, [&] { return fc::LoadFile(fifo, keys); });
    ASSERT_TRUE(loaded.has_value()) << "waited on the FIFO";
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(keys, std::vector<uint64_t>{1});
}
