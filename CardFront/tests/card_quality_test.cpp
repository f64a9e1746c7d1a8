/*
 * Checks the card quality functions on synthetic images: clarity scores for a region, an ID front
 * or back and a bank card, the gradient helper, the colour transform, the search for histogram
 * maxima, the light checks and the histogram drawing. Cards come from cardrender, so sharp and
 * blurred copies of the same seed can be compared. Bad input must give -1, while input that is too
 * small or too sparse for bank scoring gives 0. Flat or nearly flat regions must land exactly on
 * kFlatScore.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/card_quality.h"
#include "cardrender.h"

namespace {

// The score expected when no block qualifies: the logistic of -0.2, since e^0.2 ≈ 1.2214 and 1 /
// 2.2214 ≈ 0.4502.
const float kFlatScore = static_cast<float>(1.0 / (1.0 + std::exp(0.2)));

// Renders one card of the layout; the seed varies its content so two seeds test two different
// cards. Only the bank layout is given an explicit 632x400 size.
cv::Mat card(cardrender::Layout layout, uint64_t seed = 1) {
    cardrender::CardOptions o;
    o.layout = layout;
    o.seed = seed;
    if (layout == cardrender::Layout::Bank) o.size = cv::Size(632, 400);
    return cardrender::renderCard(o);
}

} // namespace

TEST(RegionClarity, FlatRegionGivesTheNoBlockScore) {
    EXPECT_NEAR(kFlatScore, 0.4502f, 1e-4);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardRegionClarity(cv::Mat(595, 350, CV_8UC3, cv::Scalar(200, 190, 180))),
                    kFlatScore);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardRegionClarity(cv::Mat(20, 20, CV_8UC1, cv::Scalar(7))), kFlatScore); // no block
    EXPECT_FLOAT_EQ(cardfront::GetIdCardFrontClarity(cv::Mat(600, 930, CV_8UC3, cv::Scalar(99, 99, 99))), kFlatScore);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardBackClarity(cv::Mat(600, 930, CV_8UC3, cv::Scalar(99, 99, 99))), kFlatScore);
}

TEST(RegionClarity, OneQualifyingBlockGivesTheNoBlockScore) {
    // Two blocks (x = 0 and 8); texture only in columns 0..5 reaches the first block alone.
    cv::Mat region(32, 40, CV_8UC1, cv::Scalar(128));
    for (int y = 0; y < 32; ++y) {
        // A one-pixel checkerboard of 250 and 5 beside a flat 128. The score is first checked to
        // be finite, so a NaN from a single block fails on its own line.
        for (int x = 0; x < 6; ++x) region.at<uchar>(y, x) = ((x + y) % 2) ? 250 : 5;
    }
    const float score = cardfront::GetIdCardRegionClarity(region);
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_FLOAT_EQ(score, kFlatScore);
}

// Empty input and two- or four-channel input are rejected with -1 rather than scored, and so are
// front or back images too small to hold a region.
TEST(RegionClarity, UnusableImages) {
    EXPECT_FLOAT_EQ(cardfront::GetIdCardRegionClarity(cv::Mat()), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardRegionClarity(cv::Mat(64, 64, CV_8UC2, cv::Scalar(1, 2))), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardRegionClarity(cv::Mat(64, 64, CV_8UC4, cv::Scalar(1, 2, 3, 4))), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardFrontClarity(cv::Mat()), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardBackClarity(cv::Mat()), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetIdCardFrontClarity(cv::Mat(1, 1, CV_8UC3)), -1.f); // region rounds to nothing
    EXPECT_FLOAT_EQ(cardfront::GetIdCardBackClarity(cv::Mat(2, 2, CV_8UC3)), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetBankCardClarity(cv::Mat()), -1.f);
    EXPECT_FLOAT_EQ(cardfront::GetBankCardClarity(cv::Mat(40, 40, CV_8UC4)), -1.f);
}

TEST(Clarity, SharpCardScoresAboveItsBlurredCopy) {
    // Each seed must score at least 0.05 higher sharp than after cardrender::blurred with 2.0, for
    // the front, the back and the bank number.
    for (uint64_t seed : {1u, 2u}) {
        const cv::Mat front = card(cardrender::Layout::IdFront, seed);
        const float f = cardfront::GetIdCardFrontClarity(front);
        const float fb = cardfront::GetIdCardFrontClarity(cardrender::blurred(front, 2.0));
        EXPECT_GT(f, fb + 0.05f) << seed;
        EXPECT_GT(fb, 0.f);

        const cv::Mat back = card(cardrender::Layout::IdBack, seed);
        const float b = cardfront::GetIdCardBackClarity(back);
        const float bb = cardfront::GetIdCardBackClarity(cardrender::blurred(back, 2.0));
        EXPECT_GT(b, bb + 0.05f) << seed;

        const cv::Mat bank = card(cardrender::Layout::Bank, seed);
        const cv::Rect box = cardrender::bankNumberBox(bank.size());
        const cv::Rect leftHalf(box.x, box.y, box.width / 2, box.height);
        const cv::Rect rightHalf(box.x + box.width / 2, box.y, box.width / 2, box.height);
        const cv::Mat soft = cardrender::blurred(bank, 2.0);
        // The lower of the two halves of the number box is taken, so the bank score must hold on
        // both halves and not just on the one with more digits.
        const float k =
            std::min(cardfront::GetBankCardClarity(bank(leftHalf)), cardfront::GetBankCardClarity(bank(rightHalf)));
        const float kb =
            std::min(cardfront::GetBankCardClarity(soft(leftHalf)), cardfront::GetBankCardClarity(soft(rightHalf)));
        EXPECT_GT(k, 0.2f);
        EXPECT_GT(k, kb + 0.05f) << seed;
    }
}

TEST(BankClarity, SmallAndSparseImagesScoreZero) {
    const cv::Mat bank = card(cardrender::Layout::Bank);
    // Too few rows or columns scores 0, not the -1 given to unusable images.
    EXPECT_FLOAT_EQ(cardfront::GetBankCardClarity(bank(cv::Rect(0, 0, 200, 15))), 0.f); // fewer than 16 rows
    EXPECT_FLOAT_EQ(cardfront::GetBankCardClarity(bank(cv::Rect(0, 0, 15, 200))), 0.f);
    // Texture in a narrow column: every block row has fewer than 10 textured blocks.
    cv::Mat sparse(64, 400, CV_8UC1, cv::Scalar(128));
    for (int y = 0; y < 64; ++y) {
        // A checkerboard of 2x2 cells, written only in the first 40 of 400 columns.
        for (int x = 0; x < 40; ++x) sparse.at<uchar>(y, x) = ((x / 2 + y / 2) % 2) ? 230 : 20;
    }
    EXPECT_FLOAT_EQ(cardfront::GetBankCardClarity(sparse), 0.f);
    // The same texture everywhere qualifies.
    cv::Mat full(64, 400, CV_8UC1);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 400; ++x) full.at<uchar>(y, x) = ((x / 2 + y / 2) % 2) ? 230 : 20;
    }
    EXPECT_GT(cardfront::GetBankCardClarity(full), 0.2f);
}

TEST(Gradient, OneChannelOnly) {
    // Each row rises by 10 per column, so the gradient is horizontal only.
    cv::Mat ramp(4, 6, CV_32F);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) ramp.at<float>(y, x) = static_cast<float>(10 * x);
    }
    const cv::Mat g = cardfront::igetGradient(ramp);
    ASSERT_EQ(g.type(), CV_8UC1);
    ASSERT_EQ(g.size(), ramp.size());
    EXPECT_EQ(g.at<uchar>(1, 2), 10); // |dx| = 20 (central difference), |dy| = 0, halved
    try {
        cardfront::igetGradient(cv::Mat(4, 4, CV_32FC3));
        FAIL() << "no exception";
    } catch (const cv::Exception& e) {
        // -215 is OpenCV's assertion-failed code, so this expects a CV_Assert on the channel count
        // raised inside igetGradient.
        EXPECT_EQ(e.code, -215);
        EXPECT_NE(e.err.find("img.channels() == 1"), std::string::npos);
        EXPECT_EQ(e.func, "igetGradient");
    }
}

TEST(Light, ColourTransform) {
    cv::Mat src(1, 3, CV_8UC3);
    src.at<cv::Vec3b>(0, 0) = {0, 0, 0};
    src.at<cv::Vec3b>(0, 1) = {255, 255, 255};
    src.at<cv::Vec3b>(0, 2) = {0, 0, 255}; // pure red: min/max = 0 removes it
    cv::Mat xyz;
    // Both calls write into the same xyz; the second must leave it empty, so no output from the
    // earlier call survives a gray input.
    cardfront::TransRGB2XYZ(src, xyz);
    ASSERT_EQ(xyz.type(), CV_8UC3);
    EXPECT_EQ(xyz.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(xyz.at<cv::Vec3b>(0, 1), cv::Vec3b(246, 255, 210));
    EXPECT_EQ(xyz.at<cv::Vec3b>(0, 2), cv::Vec3b(0, 0, 0));

    cv::Mat gray(4, 4, CV_8UC1, cv::Scalar(200)); // not read as three channels
    cardfront::TransRGB2XYZ(gray, xyz);
    EXPECT_TRUE(xyz.empty());
}

TEST(Light, ExtremePoints) {
    struct Case {
        std::vector<float> h;
        std::vector<int> expected;
    };
    // Each case lists the indices expected as maxima: an end point counts when it is above its one
    // neighbour, and equal neighbours, as in the flat case, give nothing.
    const Case cases[] = {
        {{}, {}},
        {{1.f}, {}},
        {{2.f, 1.f}, {0}},
        {{1.f, 2.f}, {1}},
        {{0.f, 1.f, 0.f, 1.f, 0.f}, {1, 3}},
        {{1.f, 0.f, 0.f, 1.f}, {0, 3}},
        {{1.f, 1.f, 1.f}, {}},
    };
    for (const Case& c : cases) {
        // The sentinel 42 shows that FindExtremePoint appends to out and never clears it.
        std::vector<int> out{42};
        cardfront::FindExtremePoint(c.h, out);
        std::vector<int> expected{42};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

namespace {

// The card with a soft bright spot added around (x, y), as a lamp's reflection leaves it.
cv::Mat withGlare(const cv::Mat& card, cv::Point centre) {
    cv::Mat spot = cv::Mat::zeros(card.size(), CV_8UC3);
    // A filled circle of radius 120, softened by the Gaussian blur; cv::add saturates at 255, so
    // the spot brightens the card without wrapping.
    cv::circle(spot, centre, 120, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::GaussianBlur(spot, spot, cv::Size(0, 0), 40);
    cv::Mat out;
    cv::add(card, spot, out);
    return out;
}

} // namespace

TEST(Light, ConditionChecks) {
    cv::Mat empty;
    EXPECT_EQ(cardfront::CheckLightCondition(empty), -1);
    cv::Mat gray(20, 20, CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(cardfront::CheckLightCondition(gray), -1);
    cv::Mat dark(40, 40, CV_8UC3, cv::Scalar(30, 30, 30));
    // A gray image is rejected because the check needs three channels.
    EXPECT_EQ(cardfront::CheckLightCondition(dark), 0); // nothing bright enough
    // Evenly lit white: all bright pixels in one bin, one maximum.
    cv::Mat white(40, 40, CV_8UC3, cv::Scalar(250, 250, 250));
    EXPECT_EQ(cardfront::CheckLightCondition(white), 0);
    // Two brightness levels far apart give two maxima.
    cv::Mat two = white.clone();
    // The top half is set to 200 and the rest stays at 250, giving two bright levels.
    two(cv::Rect(0, 0, 40, 20)).setTo(cv::Scalar(200, 200, 200));
    EXPECT_EQ(cardfront::CheckLightCondition(two), -1);
}

TEST(Light, CardChecks) {
    cardrender::CardOptions o;
    // Default CardOptions render the front, and the back is rendered with the same options apart
    // from the layout.
    const cv::Mat front = cardrender::renderCard(o);
    o.layout = cardrender::Layout::IdBack;
    const cv::Mat back = cardrender::renderCard(o);
    EXPECT_EQ(cardfront::CheckIdCardFrontLight(front), 0);
    EXPECT_EQ(cardfront::CheckIdCardBackLight(back), 0);
    // Glare centred on the card must turn a passing check into -1 for both sides.
    EXPECT_EQ(cardfront::CheckIdCardFrontLight(withGlare(front, {300, 250})), -1);
    EXPECT_EQ(cardfront::CheckIdCardBackLight(withGlare(back, {450, 500})), -1);

    EXPECT_EQ(cardfront::CheckIdCardFrontLight(cv::Mat()), -1);
    EXPECT_EQ(cardfront::CheckIdCardBackLight(cv::Mat()), -1);
    // One-channel, 16-bit and 1x1 cards are all rejected with -1.
    EXPECT_EQ(cardfront::CheckIdCardBackLight(cv::Mat(600, 930, CV_8UC1, cv::Scalar(3))), -1);
    EXPECT_EQ(cardfront::CheckIdCardFrontLight(cv::Mat(1, 1, CV_8UC3)), -1);
    EXPECT_EQ(cardfront::CheckIdCardBackLight(cv::Mat(600, 930, CV_16UC3, cv::Scalar(3, 3, 3))), -1);
}

TEST(Light, HistogramDrawing) {
    // An empty histogram draws nothing.
    EXPECT_TRUE(cardfront::drawHist({}).empty());
    // ±1e30 are among the values, so extreme bins must still draw an image of fixed size.
    const cv::Mat img = cardfront::drawHist({0.f, 1.f, 0.5f, 1e30f, -1e30f});
    // cv::Size takes the width first: 80 columns by 256 rows.
    ASSERT_EQ(img.size(), cv::Size(80, 256));
    ASSERT_EQ(img.type(), CV_8UC1);
    EXPECT_EQ(img.at<uchar>(0, 79), 255);
    // Not every pixel is 255, so some bars or background were drawn.
    EXPECT_LT(cv::mean(img)[0], 255.0);
}
