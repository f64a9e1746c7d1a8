/*
 * Tests IdTextQuality on rendered cards and on hand-built MSER text lines. Whole-card checks must
 * pass sharp renders and fail blurred, blank-number, wrong-type or malformed images. The
 * check_idcard_clarity line predicates are driven only by link count, box shape and mean link
 * cost, and getGrayScaleRange's bin answers are worked out from known pixel levels.
 * calcLineClarity's per-type counting rules are checked with one sharp and one blurred character
 * taken from a real detection, combined into lines by lineOf.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/IdTextQuality.h"
#include "cardrender.h"

using mser_text_detect::TextLine;

namespace {

// The seed varies the rendered content. blankId leaves the ID number area empty.
cv::Mat card(cardrender::Layout layout, uint64_t seed = 1, bool blankId = false) {
    cardrender::CardOptions o;
    o.layout = layout;
    o.seed = seed;
    o.blankIdNumber = blankId;
    return cardrender::renderCard(o);
}

// Adds one link per cost, with first index i and second index 0, and sets the box. chars stays
// empty.
TextLine lineWithCosts(const std::vector<float>& costs, cv::Rect rect) {
    TextLine l;
    for (size_t i = 0; i < costs.size(); ++i) {
        l.linkList.push_back({{static_cast<int>(i), 0}, costs[i]});
    }
    l.rect = rect;
    return l;
}

} // namespace

TEST(IdTextQuality, SharpCardsPassBlurredCardsFail) {
    IdTextQuality q;
    for (uint64_t seed : {1u, 2u, 3u}) {
        for (int type : {0, 1}) {
            // The cast relies on check type 0 and 1 matching the Layout values with the same
            // number.
            cv::Mat sharp = card(static_cast<cardrender::Layout>(type), seed);
            EXPECT_EQ(q.checkIdCardTextQuality(sharp, type), 0) << "type " << type << " seed " << seed;
            // A blur of 2.0 is enough to make every seed and type fail.
            cv::Mat soft = cardrender::blurred(sharp, 2.0);
            EXPECT_EQ(q.checkIdCardTextQuality(soft, type), -1) << "type " << type << " seed " << seed;
        }
    }
}

TEST(IdTextQuality, GrayCardIsAccepted) {
    IdTextQuality q;
    cv::Mat gray;
    cv::cvtColor(card(cardrender::Layout::IdFront), gray, cv::COLOR_BGR2GRAY);
    // A single-channel image is accepted by the front check.
    EXPECT_EQ(q.checkFrontIdQuality(gray), 0);
}

TEST(IdTextQuality, BlankIdNumberRegionFails) {
    IdTextQuality q;
    cv::Mat front = card(cardrender::Layout::IdFront, 1, true);
    EXPECT_EQ(q.checkIdCardTextQuality(front, 0), -1);
    cv::Mat gray;
    cv::cvtColor(front, gray, cv::COLOR_RGB2GRAY);
    // The lower right of a 930x600 card: x 325, y 390, width 558, height 180.
    cv::Rect idRegion(static_cast<int>(0.35 * 930), static_cast<int>(0.65 * 600), static_cast<int>(0.6 * 930),
                      static_cast<int>(0.3 * 600));
    EXPECT_EQ(q.isClearRegion(gray, idRegion, 0, check_idcard_clarity::isIdLineCand), -1);
}

TEST(IdTextQuality, OtherTypesAndUnusableImagesFail) {
    IdTextQuality q;
    cv::Mat front = card(cardrender::Layout::IdFront);
    // Types 2 and -1 are refused even for a good front.
    EXPECT_EQ(q.checkIdCardTextQuality(front, 2), -1);
    EXPECT_EQ(q.checkIdCardTextQuality(front, -1), -1);
    // The rows are: empty, 1x1, 5x5 with uninitialised pixels, four channels, float and two
    // channels. Each is refused for both types.
    std::vector<cv::Mat> bad{cv::Mat(),
                             cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)),
                             cv::Mat(5, 5, CV_8UC3),
                             cv::Mat(600, 930, CV_8UC4, cv::Scalar(200, 200, 200, 255)),
                             cv::Mat(600, 930, CV_32FC1, cv::Scalar(0.5)),
                             cv::Mat(600, 930, CV_8UC2)};
    for (cv::Mat& m : bad) {
        EXPECT_EQ(q.checkIdCardTextQuality(m, 0), -1);
        EXPECT_EQ(q.checkIdCardTextQuality(m, 1), -1);
    }
    cv::Mat gray(100, 100, CV_8U, cv::Scalar(9));
    cv::Rect outside(500, 500, 10, 10);
    // The rect lies wholly outside the 100x100 image.
    EXPECT_EQ(q.isClearRegion(gray, outside, 0, check_idcard_clarity::isIdLineCand), -1);
    cv::Rect inside(0, 0, 50, 50);
    // A null predicate gives -1 even for a rect inside the image.
    EXPECT_EQ(q.isClearRegion(gray, inside, 0, nullptr), -1);
}

TEST(LinePredicates, LinkCountsShapeAndMeanCost) {
    cv::Mat unused;
    const cv::Rect wide(0, 0, 300, 30);
    TextLine four = lineWithCosts({0.f, 0.f, 0.f, 0.f}, wide);
    EXPECT_FALSE(check_idcard_clarity::isIdLineCand(unused, four));
    EXPECT_FALSE(check_idcard_clarity::isAddrLineCand(unused, four));

    // The expected 0.3 is the mean of the five lower costs (1.5 / 5). The 2.0, both last and
    // largest, is left out, whereas all six would give about 0.583. The predicate writes
    // meanLinkCost as a side effect.
    TextLine five = lineWithCosts({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 2.f}, wide);
    EXPECT_TRUE(check_idcard_clarity::isIdLineCand(unused, five));
    EXPECT_FLOAT_EQ(five.meanLinkCost, 0.3f);
    EXPECT_FALSE(check_idcard_clarity::isAddrLineCand(unused, five));

    TextLine tall = lineWithCosts({0.f, 0.f, 0.f, 0.f, 0.f}, cv::Rect(0, 0, 60, 30)); // 60 / 30 = 2 is not > 2
    EXPECT_FALSE(check_idcard_clarity::isIdLineCand(unused, tall));
    // A zero-height box is refused by both predicates rather than divided by.
    TextLine flat = lineWithCosts({0.f, 0.f, 0.f, 0.f, 0.f}, cv::Rect(0, 0, 60, 0));
    EXPECT_FALSE(check_idcard_clarity::isIdLineCand(unused, flat));
    EXPECT_FALSE(check_idcard_clarity::isNameLineCand(unused, flat));

    TextLine name = lineWithCosts({0.5f, 1.5f}, cv::Rect(0, 0, 40, 30));
    EXPECT_TRUE(check_idcard_clarity::isNameLineCand(unused, name));
    // With two links both costs count: (0.5 + 1.5) / 2 = 1.
    EXPECT_FLOAT_EQ(name.meanLinkCost, 1.f);
    TextLine one = lineWithCosts({0.f}, wide);
    EXPECT_FALSE(check_idcard_clarity::isNameLineCand(unused, one));
}

TEST(GrayScaleRange, BinsOfTheBulk) {
    int low = -1, high = -1;
    // With 16 bins over 0 to 255 each bin is 16 levels wide, so level 100 falls in bin 6 at both
    // ends.
    check_idcard_clarity::getGrayScaleRange(cv::Mat(20, 20, CV_8U, cv::Scalar(100)), 16, low, high);
    EXPECT_EQ(low, 6);
    EXPECT_EQ(high, 6);
    cv::Mat two(20, 20, CV_8U, cv::Scalar(240));
    // 160 of 400 pixels at 20 (bin 1) and the rest at 240 (bin 15), so the range spans both.
    two(cv::Rect(0, 0, 20, 8)).setTo(20);
    check_idcard_clarity::getGrayScaleRange(two, 16, low, high);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 15);
    two(cv::Rect(0, 0, 20, 1)).setTo(130); // a minor level is not part of the bulk
    check_idcard_clarity::getGrayScaleRange(two, 16, low, high);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 15);
    // Zero bins, and below it an empty image, both report 0 for low and high.
    check_idcard_clarity::getGrayScaleRange(two, 0, low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    check_idcard_clarity::getGrayScaleRange(cv::Mat(), 16, low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
}

// Each character's points are one vertical column on a flat level-200 region, so there is no
// contrast to judge.
TEST(LineClarity, CharactersWithOneGreyLevelAreNeitherClearNorBlurred) {
    IdTextQuality q;
    cv::Mat region(40, 100, CV_8U, cv::Scalar(200));
    TextLine line;
    for (int i = 0; i < 3; ++i) {
        mser_text_detect::TextChar ch;
        ch.id = i;
        ch.rect = cv::Rect(5 + 30 * i, 5, 20, 20);
        for (int y = 5; y < 25; ++y) ch.points.push_back({5 + 30 * i + 5, y});
        line.chars.push_back(ch);
        line.linkList.push_back({{i, 0}, 0.1f});
    }
    line.clearFlag = 1;
    q.calcLineClarity(region, line, 0);
    // A flag that was set before is reset to 0, not left as it was.
    EXPECT_EQ(line.clearFlag, 0);
    q.calcLineClarity(region, line, 2);
    EXPECT_EQ(line.clearFlag, 0);

    // Indices and boxes that point outside the line or the image are skipped.
    line.linkList.push_back({{99, 0}, 0.2f});
    line.chars[0].rect = cv::Rect(500, 500, 10, 10);
    EXPECT_NO_THROW(q.calcLineClarity(region, line, 1));
    EXPECT_EQ(line.clearFlag, 0);
}

TEST(LineClarity, RankComparators) {
    // firstHighRank orders by the first field, larger first, whatever the second. secondHighRank
    // does the same with the second field.
    EXPECT_TRUE(check_idcard_clarity::firstHighRank({3, 0.f}, {2, 9.f}));
    EXPECT_FALSE(check_idcard_clarity::firstHighRank({2, 9.f}, {3, 0.f}));
    EXPECT_TRUE(check_idcard_clarity::secondHighRank({2, 9.f}, {3, 0.f}));
    EXPECT_FALSE(check_idcard_clarity::secondHighRank({3, 0.f}, {2, 9.f}));
}

namespace {

// One line whose link entries name the given characters, in that order.
TextLine lineOf(const std::vector<mser_text_detect::TextChar>& chars) {
    // Each character gets a link in order, all with cost 0.1.
    TextLine l;
    for (size_t i = 0; i < chars.size(); ++i) {
        l.chars.push_back(chars[i]);
        l.linkList.push_back({{static_cast<int>(i), 0}, 0.1f});
    }
    return l;
}

} // namespace

TEST(LineClarity, CountsOfClearAndBlurredCharacters) {
    // Left half sharp, right half blurred, one row of digits.
    cv::Mat img(70, 640, CV_8UC1, cv::Scalar(238));
    int x = 10;
    for (char ch : std::string("2345678923456789")) {
        const std::string s(1, ch);
        int base = 0;
        const cv::Size sz = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, 1.0, 3, &base);
        cv::putText(img, s, {x, 50}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(30), 3, cv::LINE_AA);
        x += sz.width + 4;
    }
    const cv::Rect right(320, 0, 320, 70);
    cv::Mat soft = cardrender::blurred(img(right).clone(), 2.0);
    soft.copyTo(img(right));

    MserTextDetect det;
    std::vector<TextLine> lines;
    // Characters from every detected line are pooled. At least eight are needed so that both
    // halves supply some.
    det.detectTextLine(img, lines);
    std::vector<mser_text_detect::TextChar> chars;
    for (const TextLine& l : lines) chars.insert(chars.end(), l.chars.begin(), l.chars.end());
    ASSERT_GE(chars.size(), 8u);

    IdTextQuality q;
    auto flag = [&](const std::vector<mser_text_detect::TextChar>& cs, int type) {
        TextLine l = lineOf(cs);
        q.calcLineClarity(img, l, type);
        return l.clearFlag;
    };
    // A sharp character that is clear alone, and a blurred one that two of outweigh it.
    const mser_text_detect::TextChar* clear = nullptr;
    const mser_text_detect::TextChar* blurred = nullptr;
    for (const auto& c : chars) {
        // C must lie wholly in the sharp left half and be clear alone under type 0.
        if (!clear && c.rect.x + c.rect.width < 300 && flag({c}, 0) == 1) clear = &c;
    }
    ASSERT_NE(clear, nullptr);
    for (const auto& c : chars) {
        // B must lie in the blurred right half, be unclear alone, and make {C, B, B} unclear. The
        // pointers stay valid because chars is not changed afterwards.
        if (!blurred && c.rect.x > 330 && flag({c}, 0) == 0 && flag({*clear, c, c}, 0) == 0) blurred = &c;
    }
    ASSERT_NE(blurred, nullptr);
    const auto& C = *clear;
    const auto& B = *blurred;

    // Front and back text: clear when K >= 1 and K >= B.
    EXPECT_EQ(flag({C, B}, 0), 1);
    EXPECT_EQ(flag({B, C}, 1), 1);
    EXPECT_EQ(flag({C, B, B}, 1), 0);
    EXPECT_EQ(flag({B}, 1), 0);
    // Name text: K >= 2 and at most two link entries not clear.
    EXPECT_EQ(flag({C, C, C}, 2), 1);
    EXPECT_EQ(flag({C}, 2), 0);
    EXPECT_EQ(flag({C, C, B, B}, 2), 1);
    EXPECT_EQ(flag({C, C, B, B, B}, 2), 0);
    // The walk stops once six characters are counted either way.
    EXPECT_EQ(flag({C, C, C, C, C, C, B, B, B, B, B, B, B}, 0), 1);
    EXPECT_EQ(flag({B, B, B, B, B, B, C, C, C, C, C, C, C}, 0), 0);
}
