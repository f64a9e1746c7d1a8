/*
 * Tests ImageBatchIter's batch bounds and the blob accessors for two and four axes. Also covers
 * StageNet loading and Forward: gray, BGR and BGRA inputs are converted to the model's channel
 * count and normalised as (v - 127.5) / 128, batches are packed, two-channel images are refused,
 * and a proposal net reshapes only when the input size changes. Each model is wrapped with
 * MarlinFileBytes and written to a temporary folder before loading.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "stage_net.h"
#include "cascade_folder.h"
#include "stage_models.h"
#include "test_support/support.h"

using namespace mtcnn;

namespace {

using namespace test_support;

// A failing wrap or write is recorded as a test failure, but the path is returned regardless.
std::string WriteModel(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& model) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cascadefolder::MarlinFileBytes(model, 0, 0, 0, bytes));
    std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(cascadefolder::WriteFileBytes(path, bytes));
    return path;
}

// 200 maps to 0.5664 and 0 to -0.9961.
float Norm(int v) {
    return (v - 127.5f) / 128.0f;
}

TEST(ImageBatchIterTest, FiveImagesInBatchesOfTwo) {
    std::vector<cv::Mat> images(5);
    ImageBatchIter iter(images, 2);
    std::vector<std::pair<int, int>> seen;
    while (iter.Next()) seen.emplace_back(iter.Start(), iter.End());
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 2}, {2, 4}, {4, 5}}));
    std::vector<cv::Mat> none;
    ImageBatchIter empty(none, 3);
    EXPECT_FALSE(empty.Next());
}

TEST(BlobTest, AccessorsOfTwoAndFourAxes) {
    float data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    BlobNetQmMarlin two;
    EXPECT_TRUE(two.Empty());
    EXPECT_EQ(two.Channels(), -1);
    // With two axes, height and width read 1, and DataAt(1, 2, 0, 0) is element 1 x 4 + 2 = 6.
    EXPECT_TRUE(two.Init({2, 4}, data));
    EXPECT_EQ(two.Height(), 1);
    EXPECT_EQ(two.Width(), 1);
    EXPECT_EQ(two.DataAt(1, 2, 0, 0), 6);
    BlobNetQmMarlin four;
    four.Init({1, 2, 2, 2}, data);
    // Four axes {1, 2, 2, 2}: element ((0 x 2 + 1) x 2 + 1) x 2 + 0 = 6.
    EXPECT_EQ(four.DataAt(0, 1, 1, 0), 6);
    EXPECT_EQ(four.Shape(3), 2);
    // Axes past the shape read -1, as Channels does on an empty blob; a one-axis shape with no
    // data is refused.
    EXPECT_EQ(four.Shape(4), -1);
    EXPECT_FALSE(four.Init({1}, nullptr));
}

TEST(StageNetTest, MissingModelThrows) {
    // A missing model file makes the constructor throw rather than leave a half-built net.
    EXPECT_THROW(StageNet("/nonexistent/net1.mnn", 0, -1, {}), std::runtime_error);
}

TEST(StageNetTest, GrayImageNormalisedIntoThreeChannels) {
    TempDir dir;
    StageNet net(WriteModel(dir, "id.mnn", stagemodels::Identity(3, 4, 4)), 0, -1, {});
    EXPECT_EQ(net.Channels(), 3);
    EXPECT_EQ(net.ModelWidth(), 4);
    // One gray channel is copied into each of the model's three channels.
    std::vector<cv::Mat> images{cv::Mat(4, 4, CV_8UC1, cv::Scalar(200))};
    images[0].at<uint8_t>(1, 2) = 0;
    ImageBatchIter iter(images, 8);
    ASSERT_TRUE(iter.Next());
    std::vector<BlobNetQmMarlin> out;
    ASSERT_EQ(net.Forward(iter, true, out), 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].shape, (std::vector<int>{1, 3, 4, 4}));
    for (int c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(out[0].DataAt(0, c, 0, 0), Norm(200));
        EXPECT_FLOAT_EQ(out[0].DataAt(0, c, 1, 2), Norm(0));
    }
}

TEST(StageNetTest, ColourChannelsKeepTheirOrderAndBatchIsPacked) {
    TempDir dir;
    StageNet net(WriteModel(dir, "id.mnn", stagemodels::Identity(3, 2, 3)), 0, -1, {});
    cv::Mat a(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    // The pixel at row 1, column 2 keeps its byte order: channel 0 reads 250 and channel 2 reads
    // 128.
    a.at<cv::Vec3b>(1, 2) = cv::Vec3b(250, 0, 128);
    cv::Mat b(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    std::vector<cv::Mat> images{a, b};
    ImageBatchIter iter(images, 2);
    ASSERT_TRUE(iter.Next());
    std::vector<BlobNetQmMarlin> out;
    ASSERT_EQ(net.Forward(iter, true, out), 0);
    ASSERT_EQ(out[0].shape, (std::vector<int>{2, 3, 2, 3}));
    EXPECT_FLOAT_EQ(out[0].DataAt(0, 0, 0, 0), Norm(10));
    EXPECT_FLOAT_EQ(out[0].DataAt(0, 2, 0, 0), Norm(30));
    EXPECT_FLOAT_EQ(out[0].DataAt(0, 0, 1, 2), Norm(250));
    EXPECT_FLOAT_EQ(out[0].DataAt(0, 2, 1, 2), Norm(128));
    // The four-channel image is batch entry 1; its fourth channel is dropped.
    EXPECT_FLOAT_EQ(out[0].DataAt(1, 1, 1, 1), Norm(2)); // BGRA to BGR
}

TEST(StageNetTest, BgraToGrayAndTwoChannelsRefused) {
    TempDir dir;
    // A one-channel model turns equal BGR values of 100 into gray 100; the tolerance allows for
    // the conversion's rounding.
    StageNet net(WriteModel(dir, "id.mnn", stagemodels::Identity(1, 2, 2)), 0, -1, {});
    std::vector<cv::Mat> images{cv::Mat(2, 2, CV_8UC4, cv::Scalar(100, 100, 100, 7))};
    ImageBatchIter iter(images, 1);
    ASSERT_TRUE(iter.Next());
    std::vector<BlobNetQmMarlin> out;
    ASSERT_EQ(net.Forward(iter, true, out), 0);
    EXPECT_NEAR(out[0].DataAt(0, 0, 1, 1), Norm(100), 1e-5);

    std::vector<cv::Mat> two{cv::Mat(2, 2, CV_8UC2, cv::Scalar(1, 2))};
    ImageBatchIter iter2(two, 1);
    ASSERT_TRUE(iter2.Next());
    // A two-channel image fails with TF_ERR_CHANNELS and leaves out empty.
    EXPECT_EQ(net.Forward(iter2, true, out), TF_ERR_CHANNELS);
    EXPECT_TRUE(out.empty());
}

// Two Forward calls at the same 40 x 30 size reshape only once. The default spec has the reg and
// score outputs, so out[1] is the two-channel score of 15 x 10 windows.
TEST(StageNetTest, ProposalRunsReshapeOnlyWhenSizeChanges) {
    TempDir dir;
    stagemodels::StageSpec spec;
    spec.proposal = true;
    StageNet net(WriteModel(dir, "p.mnn", stagemodels::Stage(spec)), 0, -1, {});
    std::vector<cv::Mat> images{cv::Mat(40, 30, CV_8UC3, cv::Scalar(0))};
    std::vector<BlobNetQmMarlin> out;
    for (int run = 0; run < 2; ++run) {
        ImageBatchIter iter(images, 1);
        ASSERT_TRUE(iter.Next());
        ASSERT_EQ(net.Forward(iter, false, out), 0);
    }
    EXPECT_EQ(net.ReshapeCount(), 1);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].shape, (std::vector<int>{1, 2, 15, 10}));
    EXPECT_EQ(net.InputWidth(), 30);
    EXPECT_EQ(net.InputHeight(), 40);

    std::vector<cv::Mat> none;
    ImageBatchIter empty(none, 1);
    // An iterator with no images returns 0 and clears the previous outputs.
    EXPECT_EQ(net.Forward(empty, false, out), 0);
    EXPECT_TRUE(out.empty());
}

} // namespace
