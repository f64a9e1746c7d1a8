/*
 * Tests the card edge search and warp by drawing synthetic frames with known corners, running
 * detectCardEdges over a region, and then reading corners, the straightened card and a crop
 * rectangle back from the same CardEdgeAlign object. Each result getter returns 0 only after a
 * search that found all four sides, and -1 otherwise. A later failed search or a reset makes
 * earlier results unavailable again. setCardType must come before the search if a warp is wanted,
 * because it picks the output size. The free helpers behind the search are also tested directly:
 * strip layout, line filters, cover counting, box scoring and edge maps, each with degenerate and
 * out-of-range inputs.
 */
#include <climits>
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/CardEdgeAlign.h"
#include "cardrender.h"

using cardfront::CardBox;
using cardfront::CardEdgeAlign;
using cardfront::LineSegment;
using P = cv::Point_<float>;

namespace {

// Converts frame-pixel distances to the working resolution of 480 columns per 1280. A 3 px limit
// there allows 3 / 0.375 = 8 px in the full frame.
constexpr float kWorkScale = 480.f / 1280.f;

// The four side flags that detectCardEdges writes through its reference arguments.
struct Flags {
    bool left = false, right = false, top = false, bottom = false;
};

// Wraps detectCardEdges so that each test receives the four flags by value.
Flags search(CardEdgeAlign& align, const cv::Mat& frame, cv::Point tl, cv::Point br) {
    Flags f;
    f.left = f.right = f.top = f.bottom = true; // the search must clear them
    align.detectCardEdges(frame, tl, br, f.left, f.right, f.top, f.bottom);
    return f;
}

// One rendered test case: the card layout, its corners in the frame in the order top-left,
// top-right, bottom-left, bottom-right, a seed for the drawn card content, and an optional
// Gaussian blur sigma.
struct Placement {
    const char* name;
    cardrender::Layout layout;
    P corners[4];
    uint64_t seed;
    double blur = 0.0;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Placement& p, std::ostream* os) {
    *os << p.name;
}

} // namespace

class EdgeSearchOnRenderedCards : public ::testing::TestWithParam<Placement> {};

// Every placement is searched with the same fixed region, so the search has to tolerate cards that
// are tilted, shrunk or widened by up to about 20 px inside it.
TEST_P(EdgeSearchOnRenderedCards, FindsAllSidesAndCorners) {
    const Placement& p = GetParam();
    cardrender::SceneOptions opt;
    opt.card.layout = p.layout;
    opt.card.seed = p.seed;
    // Bank cards are drawn at 856 x 540 and the ID layouts at 930 x 600, so the rendered card has
    // the proportions of its type.
    opt.card.size = p.layout == cardrender::Layout::Bank ? cv::Size(856, 540) : cv::Size(930, 600);
    for (int i = 0; i < 4; ++i) opt.corners[i] = p.corners[i];
    opt.blurSigma = p.blur;
    const cardrender::Scene scene = cardrender::renderScene(opt);

    CardEdgeAlign align;
    // The layout's enum value is passed as the card type number, which also selects the warp size
    // checked further down.
    align.setCardType(static_cast<int>(p.layout));
    const Flags f = search(align, scene.frame, {340, 130}, {940, 510});
    EXPECT_TRUE(f.left && f.right && f.top && f.bottom) << f.left << f.right << f.top << f.bottom;

    std::vector<float> corners;
    // Corners come back flattened as x, y pairs in the same order as Placement::corners, so 4
    // corners give 8 floats.
    ASSERT_EQ(align.getCorners(corners), 0);
    ASSERT_EQ(corners.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        // Each corner error is measured at the working scale. For example, a corner found 6 px
        // right and 4 px below counts as hypot(2.25, 1.5) ≈ 2.7 and passes.
        const float dx = (corners[2 * i] - p.corners[i].x) * kWorkScale;
        const float dy = (corners[2 * i + 1] - p.corners[i].y) * kWorkScale;
        EXPECT_LE(std::hypot(dx, dy), 3.f) << "corner " << i << " at " << corners[2 * i] << "," << corners[2 * i + 1];
    }

    cv::Mat aligned;
    ASSERT_EQ(align.alignImage(aligned), 0);
    EXPECT_EQ(aligned.cols, align.cardWidth());
    EXPECT_EQ(aligned.rows, align.cardHeight());
    // The straightened card looks like the card that was drawn.
    cv::Mat expected, a, e;
    // The drawn card is shrunk to the warp size, and both images are greyed and blurred with sigma
    // 3. Small sub-pixel misplacement therefore does not dominate the mean absolute difference,
    // which must stay under 12 grey levels per pixel.
    cv::resize(scene.card, expected, aligned.size(), 0, 0, cv::INTER_AREA);
    cv::cvtColor(aligned, a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(expected, e, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 3);
    cv::GaussianBlur(e, e, cv::Size(0, 0), 3);
    EXPECT_LT(cv::norm(a, e, cv::NORM_L1) / a.total(), 12.0);

    cv::Rect crop;
    // The crop is grown by a 0.1 margin. It must lie wholly inside the 1280 x 720 frame (its
    // intersection with the frame is itself) and must span the card's leftmost and rightmost
    // corners.
    ASSERT_EQ(align.GetCropRect(crop, 0.1f), 0);
    EXPECT_TRUE((crop & cv::Rect(0, 0, 1280, 720)) == crop);
    EXPECT_LE(crop.x, static_cast<int>(std::min(p.corners[0].x, p.corners[2].x)));
    EXPECT_GE(crop.x + crop.width, static_cast<int>(std::max(p.corners[1].x, p.corners[3].x)));
}

// The lambda names each instance after Placement::name, so failures read as, for example,
// Homographies/EdgeSearchOnRenderedCards.FindsAllSidesAndCorners/front_blurred.
INSTANTIATE_TEST_SUITE_P(
    Homographies, EdgeSearchOnRenderedCards,
    ::testing::Values(
        Placement{"front_straight", cardrender::Layout::IdFront, {{340, 130}, {940, 130}, {340, 510}, {940, 510}}, 1},
        Placement{"front_tilted", cardrender::Layout::IdFront, {{352, 122}, {930, 140}, {336, 500}, {946, 518}}, 2},
        Placement{"back_keystone", cardrender::Layout::IdBack, {{360, 136}, {920, 136}, {334, 506}, {948, 506}}, 3},
        Placement{"bank_rotated", cardrender::Layout::Bank, {{346, 140}, {944, 128}, {338, 516}, {934, 502}}, 4},
        Placement{"front_smaller", cardrender::Layout::IdFront, {{362, 150}, {918, 146}, {360, 494}, {922, 490}}, 5},
        Placement{"front_wide", cardrender::Layout::IdFront, {{330, 125}, {950, 135}, {345, 515}, {935, 505}}, 6},
        Placement{"back_skewed", cardrender::Layout::IdBack, {{345, 128}, {935, 132}, {338, 512}, {942, 508}}, 7},
        Placement{
            "front_blurred", cardrender::Layout::IdFront, {{352, 122}, {930, 140}, {336, 500}, {946, 518}}, 8, 1.5}),
    [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// A frame with no card must clear all four flags, and all three result getters must then report
// -1.
TEST(EdgeSearch, PlainGreyFrameFindsNothing) {
    cardrender::SceneOptions opt;
    opt.plainGrey = true;
    const cv::Mat frame = cardrender::renderScene(opt).frame;
    CardEdgeAlign align;
    align.setCardType(0);
    const Flags f = search(align, frame, {340, 130}, {940, 510});
    EXPECT_FALSE(f.left || f.right || f.top || f.bottom);
    std::vector<float> corners;
    cv::Mat out;
    cv::Rect rect;
    // With no complete box found, getCorners, alignImage and GetCropRect all refuse in the same
    // way.
    EXPECT_EQ(align.getCorners(corners), -1);
    EXPECT_EQ(align.alignImage(out), -1);
    EXPECT_EQ(align.GetCropRect(rect, 0.1f), -1);
}

// The card runs to x = 1400, past the 1280-pixel frame, so its right edge is not in the image. The
// region is therefore cut at column 1279.
TEST(EdgeSearch, CardCutOffOnTheRightLeavesThatSideFalse) {
    cardrender::SceneOptions opt;
    const P corners[4] = {{700, 130}, {1400, 130}, {700, 570}, {1400, 570}};
    for (int i = 0; i < 4; ++i) opt.corners[i] = corners[i];
    const cv::Mat frame = cardrender::renderScene(opt).frame;
    CardEdgeAlign align;
    align.setCardType(0);
    const Flags f = search(align, frame, {700, 130}, {1279, 570});
    EXPECT_TRUE(f.left);
    EXPECT_TRUE(f.top);
    EXPECT_TRUE(f.bottom);
    // Three sides found are not enough for corners: getCorners needs all four.
    EXPECT_FALSE(f.right);
    std::vector<float> out;
    EXPECT_EQ(align.getCorners(out), -1);
}

// A search that finds nothing must invalidate the corners from a previous successful search on the
// same object.
TEST(EdgeSearch, EarlierCornersAreNotReportedAfterAFailedSearch) {
    cardrender::SceneOptions opt;
    const cv::Mat frame = cardrender::renderScene(opt).frame;
    CardEdgeAlign align;
    align.setCardType(1);
    Flags f = search(align, frame, {340, 130}, {940, 510});
    ASSERT_TRUE(f.left && f.right && f.top && f.bottom);
    std::vector<float> corners;
    ASSERT_EQ(align.getCorners(corners), 0);
    const cv::Mat grey(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    // The same object searches a featureless grey frame, so any corners still reported would have
    // to be stale.
    f = search(align, grey, {340, 130}, {940, 510});
    EXPECT_EQ(align.getCorners(corners), -1);
}

// Each case is either a frame the search refuses outright (one or four channels, empty, too small,
// a single row) or a region that is reversed, outside the frame, negative, one row tall, narrow at
// an image border, or spans the full int range. Every case must clear all flags without crashing.
TEST(EdgeSearch, UnusableFramesAndRegionsClearEveryFlag) {
    struct Case {
        const char* name;
        cv::Mat frame;
        cv::Point tl, br;
    };
    const cv::Mat scene = cardrender::renderScene(cardrender::SceneOptions()).frame;
    cv::Mat gray;
    cv::cvtColor(scene, gray, cv::COLOR_BGR2GRAY);
    cv::Mat bgra;
    cv::cvtColor(scene, bgra, cv::COLOR_BGR2BGRA);
    const Case cases[] = {
        {"gray", gray, {340, 130}, {940, 510}},
        {"bgra", bgra, {340, 130}, {940, 510}},
        {"empty", cv::Mat(), {0, 0}, {10, 10}},
        {"tiny", cv::Mat(3, 3, CV_8UC3, cv::Scalar(9, 9, 9)), {0, 0}, {2, 2}},
        {"one_row_wide", cv::Mat(1, 2000, CV_8UC3, cv::Scalar(9, 9, 9)), {0, 0}, {1999, 0}},
        {"reversed_region", scene, {940, 510}, {340, 130}},
        {"outside_region", scene, {5000, 5000}, {6000, 6000}},
        {"negative_region", scene, {-500, -500}, {-10, -10}},
        {"flat_region", scene, {340, 300}, {940, 301}},
        // Strips that would reach past the image are cut to it.
        {"narrow_region_at_right", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128)), {1270, 100}, {1279, 700}},
        {"extreme_region",
         cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128)),
         {INT_MIN, INT_MIN},
         {INT_MAX, INT_MAX}},
        {"narrow_region_at_bottom", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128)), {100, 715}, {1200, 719}},
    };
    // A fresh object per case keeps one case's results from leaking into the next.
    for (const Case& c : cases) {
        CardEdgeAlign align;
        align.setCardType(0);
        const Flags f = search(align, c.frame, c.tl, c.br);
        EXPECT_FALSE(f.left || f.right || f.top || f.bottom) << c.name;
        cv::Mat out;
        EXPECT_EQ(align.alignImage(out), -1) << c.name;
    }
}

// Before any setCardType call the warp size is 0 x 0.
TEST(EdgeAlign, CardSizeIsZeroUntilATypeIsSet) {
    CardEdgeAlign align;
    EXPECT_EQ(align.cardWidth(), 0);
    EXPECT_EQ(align.cardHeight(), 0);
    // Corners can be found without a type, but there is no size to warp to.
    const cv::Mat frame = cardrender::renderScene(cardrender::SceneOptions()).frame;
    const Flags f = search(align, frame, {340, 130}, {940, 510});
    ASSERT_TRUE(f.left && f.right && f.top && f.bottom);
    cv::Mat out;
    EXPECT_EQ(align.alignImage(out), -1);
    std::vector<float> corners;
    EXPECT_EQ(align.getCorners(corners), 0);
    cv::Mat frameCopy = frame.clone();
    // The warp from explicit corners also refuses when there is no size to warp to, even with
    // valid corners.
    EXPECT_EQ(align.alignCropImageWithCorners(frameCopy, corners, out), -1);
}

// Worked sizes: type 0 gives 930 x 600, type 2 gives 632 x 400, and type 7 keeps the previous size
// while the stored type still changes.
TEST(EdgeAlign, SizeByCardTypeAndRegionShape) {
    CardEdgeAlign align;
    EXPECT_EQ(align.setCardType(0), 0);
    EXPECT_EQ(align.cardWidth(), 930);
    EXPECT_EQ(align.cardHeight(), 600);
    EXPECT_EQ(align.setCardType(7), 0); // only the type changes
    EXPECT_EQ(align.cardType(), 7);
    EXPECT_EQ(align.cardWidth(), 930);
    align.setCardType(2);
    EXPECT_EQ(align.cardWidth(), 632);
    EXPECT_EQ(align.cardHeight(), 400);

    const cv::Mat grey(720, 1280, CV_8UC3, cv::Scalar(100, 100, 100));
    // A region 500 wide and 600 high has a height-to-width ratio of 1.2, which is above 1. The
    // size becomes portrait, 600 x 948, keeping the 632:400 proportion with the longer side
    // upright.
    search(align, grey, {100, 100}, {600, 700}); // 500 wide, 600 high
    EXPECT_EQ(align.cardWidth(), 600);
    EXPECT_EQ(align.cardHeight(), 948);
    // A square region has a ratio of exactly 1, which does not exceed 1. The size is recomputed
    // back to landscape 632 x 400.
    search(align, grey, {100, 100}, {700, 700}); // square: the ratio must exceed 1
    EXPECT_EQ(align.cardWidth(), 632);
    EXPECT_EQ(align.cardHeight(), 400);
    // Width and height of this region, taken from its corners, would overflow in int arithmetic.
    // The size must stay landscape instead of being driven by a wrapped value.
    search(align, grey, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}); // no overflow in the ratio
    EXPECT_EQ(align.cardWidth(), 632);
}

// alignCropImageWithCorners takes eight floats for the four corners. Three values, or an empty
// frame, give -1.
TEST(EdgeAlign, WarpFromGivenCorners) {
    cardrender::SceneOptions opt;
    const cardrender::Scene scene = cardrender::renderScene(opt);
    CardEdgeAlign align;
    align.setCardType(1);
    cv::Mat frame = scene.frame.clone();
    cv::Mat out;
    EXPECT_EQ(align.alignCropImageWithCorners(frame, {1, 2, 3}, out), -1);
    std::vector<float> corners;
    for (const auto& c : scene.corners) {
        corners.push_back(c.x);
        corners.push_back(c.y);
    }
    ASSERT_EQ(align.alignCropImageWithCorners(frame, corners, out), 0);
    // Type 1 warps to the same 930 x 600 as type 0.
    EXPECT_EQ(out.size(), cv::Size(930, 600));
    cv::Mat empty;
    EXPECT_EQ(align.alignCropImageWithCorners(empty, corners, out), -1);
}

// The region here is the whole 480 x 270 frame, so the strips show how they behave at the image
// borders.
TEST(EdgeAlign, DetectRegionsFollowTheStripRules) {
    const cv::Mat frame(270, 480, CV_8UC3);
    // Region covering the whole frame: left and top strips start at 0 and keep the full width 2d.
    const auto strips = cardfront::getDetectRegions(frame, {0, 0}, {479, 269}, 0.1f);
    ASSERT_EQ(strips.size(), 4u);
    // The strip half-width is d = int(0.1 × 269) = 26.
    const int d = static_cast<int>(0.1f * 269);
    EXPECT_EQ(strips[0], cv::Rect(0, 0, 2 * d, 270));
    EXPECT_EQ(strips[1], cv::Rect(0, 0, 480, 2 * d));
    // The right strip starts at 479 - 26 = 453 and is cut at the border to 480 - 453 = 27 columns.
    // The bottom strip likewise starts at 243 and is 27 rows tall. The left and top strips are
    // instead kept 52 wide and start at 0.
    EXPECT_EQ(strips[2], cv::Rect(479 - d, 0, 480 - (479 - d), 270));
    EXPECT_EQ(strips[3], cv::Rect(0, 269 - d, 480, 270 - (269 - d)));
}

// getBestLine reports success and leaves the segment's ends and length exactly as given. This
// holds both on an edge image with a nearby line and on an empty image.
TEST(EdgeAlign, BestLineKeepsTheSegment) {
    cv::Mat edges = cv::Mat::zeros(50, 50, CV_8U);
    cv::line(edges, {5, 5}, {45, 5}, cv::Scalar(255), 1);
    for (const cv::Mat& image : {edges, cv::Mat()}) {
        LineSegment line(P(5, 5), P(45, 6));
        EXPECT_TRUE(cardfront::getBestLine(image, line));
        EXPECT_EQ(line.x1, 5.f);
        EXPECT_EQ(line.y2, 6.f);
        EXPECT_EQ(line.length, LineSegment(P(5, 5), P(45, 6)).length);
    }
}

// An L of two 121-pixel lines from (40,40). The horizontal and the vertical counter are each given
// the arm that matches them.
TEST(CoverCounting, HorizontalAndVerticalSides) {
    cv::Mat edges = cv::Mat::zeros(200, 200, CV_8U);
    cv::line(edges, {40, 40}, {160, 40}, cv::Scalar(255), 1);
    cv::line(edges, {40, 40}, {40, 160}, cv::Scalar(255), 1);
    int first = -1, last = -1, total = -1;
    cardfront::CountVerticalCoverPoints2(edges, {40, 40}, {160, 40}, first, last, total);
    // Columns 41..66, 133..159 and 66..133 (the two boundary columns counted twice).
    EXPECT_EQ(first, 26);
    EXPECT_EQ(last, 27);
    // total = 26 + 27 + 68 = 121, which is every pixel of the drawn arm.
    EXPECT_EQ(total, 26 + 27 + 68);
    cardfront::CountHorizontalCoverPoints2(edges, {40, 40}, {40, 160}, first, last, total);
    EXPECT_EQ(first, 26);
    EXPECT_EQ(last, 27);
    EXPECT_EQ(total, 121);
    // An uncovered line counts nothing.
    cardfront::CountVerticalCoverPoints2(edges, {40, 100}, {160, 100}, first, last, total);
    EXPECT_EQ(total, 0);
}

// On an all-white edge map, only geometry can make these counts zero.
TEST(CoverCounting, DegenerateAndFarOffSegmentsCountNothing) {
    cv::Mat edges(100, 100, CV_8U, cv::Scalar(255));
    int first = -1, last = -1, total = -1;
    // Each counter counts nothing for a segment of the other orientation, even with every pixel
    // set.
    cardfront::CountVerticalCoverPoints2(edges, {50, 10}, {50, 90}, first, last, total); // vertical
    EXPECT_EQ(first + last + total, 0);
    cardfront::CountHorizontalCoverPoints2(edges, {10, 50}, {90, 50}, first, last, total); // horizontal
    EXPECT_EQ(first + last + total, 0);
    cardfront::CountVerticalCoverPoints2(edges, {5, 5}, {5, 5}, first, last, total); // one point
    EXPECT_EQ(total, 0);
    // Nearly flat lines above the image push the ends far away; the walk stays bounded.
    cardfront::CountVerticalCoverPoints2(edges, {-1e9f, -3.f}, {1e9f, -2.f}, first, last, total);
    EXPECT_GE(total, 0);
    cardfront::CountHorizontalCoverPoints2(edges, {-3.f, -1e9f}, {-2.f, 1e9f}, first, last, total);
    EXPECT_GE(total, 0);
    cardfront::CountVerticalCoverPoints2(cv::Mat(), {0, 0}, {10, 1}, first, last, total);
    EXPECT_EQ(total, 0);
}

namespace {

// Builds a box whose four sides run between its corners: left from tl to bl, right from tr to br,
// top from tl to tr, bottom from bl to br.
CardBox boxFromCorners(P tl, P tr, P bl, P br) {
    CardBox b;
    b.tl = tl;
    b.tr = tr;
    b.bl = bl;
    b.br = br;
    b.left = LineSegment(tl, bl);
    b.right = LineSegment(tr, br);
    b.top = LineSegment(tl, tr);
    b.bottom = LineSegment(bl, br);
    return b;
}

} // namespace

// The box is the 120 x 120 square from (40,40). Its top and right sides are always fully drawn.
TEST(BoxScoring, SideCoverageThresholdsOfBothPasses) {
    // One image stands for all four strips; the box's outline is drawn in it.
    auto outline = [](double leftShare, double bottomShare) {
        cv::Mat e = cv::Mat::zeros(200, 200, CV_8U);
        cv::line(e, {40, 40}, {160, 40}, cv::Scalar(255), 1);
        cv::line(e, {160, 40}, {160, 160}, cv::Scalar(255), 1);
        // The left side is drawn down from (40,40) for 120 × leftShare pixels, so a share of 0.4
        // draws 48 px. The bottom side is drawn the same way rightward from (40,160).
        cv::line(e, {40, 40}, {40, 40 + static_cast<int>(120 * leftShare)}, cv::Scalar(255), 1);
        cv::line(e, {40, 160}, {40 + static_cast<int>(120 * bottomShare), 160}, cv::Scalar(255), 1);
        return e;
    };
    // All four strips are the whole image, so each side is judged against the same outline.
    const std::vector<cv::Rect> strips(4, cv::Rect(0, 0, 200, 200));
    const CardBox box = boxFromCorners({40, 40}, {160, 40}, {40, 160}, {160, 160});
    std::vector<float> scores;

    std::vector<CardBox> boxes{box};
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, outline(1.0, 1.0)), strips, boxes, scores, 0.6f, 0.6f,
                                        0.4f);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(scores.size(), 1u);
    // A fully drawn outline scores above 1.5.
    EXPECT_GT(scores[0], 1.5f);

    // A left side covered to about 0.4 fails the first pass but is enough for the second.
    boxes = {box};
    // With thresholds 0.6, 0.6 and 0.4, a left side covered to about 0.4 removes the box.
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, outline(0.4, 1.0)), strips, boxes, scores, 0.6f, 0.6f,
                                        0.4f);
    EXPECT_TRUE(boxes.empty());
    boxes = {box};
    // Lowering the thresholds to 0.5, 0.3 and 0.2 lets the same box through.
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, outline(0.4, 1.0)), strips, boxes, scores, 0.5f, 0.3f,
                                        0.2f);
    EXPECT_EQ(boxes.size(), 1u);

    // The bottom side needs t1: covered to about 0.4 it drops the box in the second pass too.
    boxes = {box};
    // With the same lower thresholds, a bottom side covered to about 0.4 still removes the box.
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, outline(1.0, 0.4)), strips, boxes, scores, 0.5f, 0.3f,
                                        0.2f);
    EXPECT_TRUE(boxes.empty());
}

// All four corners coincide, so every side has zero length.
TEST(BoxScoring, CollapsedBoxScoresZeroInsteadOfDividing) {
    cv::Mat e(100, 100, CV_8U, cv::Scalar(255));
    const std::vector<cv::Rect> strips(4, cv::Rect(0, 0, 100, 100));
    std::vector<CardBox> boxes{boxFromCorners({50, 50}, {50, 50}, {50, 50}, {50, 50})};
    std::vector<float> scores;
    // With zero thresholds the box may be kept, but any score written must be finite rather than
    // the result of dividing by a zero length.
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, e), strips, boxes, scores, 0.f, 0.f, 0.f);
    for (float s : scores) EXPECT_TRUE(std::isfinite(s));
    boxes = {boxFromCorners({50, 50}, {50, 50}, {50, 50}, {50, 50})};
    cardfront::filtCardBoxByCoverPoints(std::vector<cv::Mat>(4, e), strips, boxes, scores, 0.5f, 0.3f, 0.2f);
    EXPECT_TRUE(boxes.empty());
}

// The four segments are: vertical, almost flat, about 4.6° off vertical, and about 9.5° off
// vertical. Their lengths are 50, ≈50.04, ≈50.16 and ≈60.8.
TEST(LineFilters, AngleLengthAndCover) {
    std::vector<LineSegment> lines{LineSegment({10, 0}, {10, 50}), LineSegment({0, 0}, {50, 2}),
                                   LineSegment({0, 0}, {4, 50}), LineSegment({30, 0}, {20, 60})};
    auto verticals = lines;
    // Angles are kept within π/12 (15°) of π/2. Only the almost flat segment falls outside, and
    // the survivors keep their order.
    cardfront::filterLineByAngle(verticals, 1.5707964f, 0.2617994f);
    ASSERT_EQ(verticals.size(), 3u); // the flat one goes
    EXPECT_FLOAT_EQ(verticals[0].x1, 10.f);
    auto longOnes = lines;
    // A minimum length of 51 leaves only the ≈60.8 segment.
    cardfront::filterLineByLength(longOnes, 51.f, 1e30f);
    EXPECT_EQ(longOnes.size(), 1u);

    cv::Mat edges = cv::Mat::zeros(60, 60, CV_8U);
    cv::line(edges, {10, 0}, {10, 50}, cv::Scalar(255), 1);
    std::vector<LineSegment> cover{LineSegment({10, 0}, {10, 50}), LineSegment({30, 0}, {30, 50}),
                                   LineSegment({5, 5}, {5, 5})};
    std::vector<float> ratios;
    // The drawn line covers 51 pixels (y = 0 to 50) of a segment 50 long, so the loose ratio is
    // 51/50. The segment at x = 30 has no cover and the zero-length one has nothing to divide by,
    // so both go.
    cardfront::filterLineByCoverPointsLoose(edges, cover, 0.6f, &ratios);
    ASSERT_EQ(cover.size(), 1u); // uncovered and zero-length segments go
    ASSERT_EQ(ratios.size(), 1u);
    EXPECT_NEAR(ratios[0], 51.f / 50.f, 1e-6);
    cardfront::filterLineByCoverPoints(edges, cover, 0.3f, &ratios);
    ASSERT_EQ(cover.size(), 1u);
    // The strict filter keeps the same segment but the test expects it to report 51/60 rather than
    // 51/50.
    EXPECT_NEAR(ratios[0], 51.f / 60.f, 1e-6);
}

TEST(EdgeMaps, MismatchedInputsGiveEmptyResults) {
    cv::Mat strongOut, weakOut;
    const cv::Mat e(10, 10, CV_8U, cv::Scalar(255));
    const cv::Mat a(10, 10, CV_32F, cv::Scalar(0));
    // The angle map is 5 x 5 while the edges are 10 x 10. The mismatch gives an empty strong map
    // rather than reading outside the angle map.
    cardfront::filterEdges(e, e, a, cv::Mat(5, 5, CV_32F), strongOut, weakOut, 0);
    EXPECT_EQ(cv::countNonZero(strongOut), 0);
    // With angle 0 and direction 0, every edge pixel passes into both maps, which is all 100. With
    // direction 1 none pass.
    cardfront::filterEdges(e, e, a, a, strongOut, weakOut, 0); // angle 0 fits up-and-down edges
    EXPECT_EQ(cv::countNonZero(strongOut), 100);
    EXPECT_EQ(cv::countNonZero(weakOut), 100);
    cardfront::filterEdges(e, e, a, a, strongOut, weakOut, 1);
    EXPECT_EQ(cv::countNonZero(strongOut), 0);

    // One strip reaches past the top-left of the 30 x 30 image and the other lies wholly outside
    // it. Neither may throw.
    cardfront::ProcessingInfo info;
    info.wideStrips = {cv::Rect(-5, -5, 20, 20), cv::Rect(400, 400, 10, 10)};
    const cv::Mat scaled(30, 30, CV_8UC3, cv::Scalar(10, 20, 30));
    // The strong edge map always takes the scaled image's size, whatever the strips are.
    EXPECT_NO_THROW(cardfront::getEdgeImage(scaled, info, 0));
    EXPECT_EQ(info.strongEdges.size(), scaled.size());
}

// The card fills x 340..940 and y 130..510. The band at x 200..349, y 190..510 has the same
// colour, so only about 60 of the left edge's 381 rows still show contrast.
TEST(EdgeSearch, ShortLeftEdgeLeavesOnlyThatFlagFalse) {
    // A light card on a dark frame; the card colour also fills a band left of the card, so its
    // left edge shows only over a short stretch near the top.
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(60, 70, 80));
    const cv::Scalar light(225, 232, 238);
    cv::rectangle(frame, cv::Rect(340, 130, 601, 381), light, cv::FILLED);
    cv::rectangle(frame, cv::Rect(200, 190, 150, 321), light, cv::FILLED);
    // Noise with sigma 3 keeps the flat areas from being perfectly uniform. The same noise is
    // reused below so that both frames differ only in the band.
    cv::Mat noise(frame.size(), CV_8UC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(3));
    frame += noise;
    CardEdgeAlign align;
    align.setCardType(0);
    const Flags f = search(align, frame, {340, 130}, {940, 510});
    EXPECT_FALSE(f.left);
    EXPECT_TRUE(f.right);
    EXPECT_TRUE(f.top);
    EXPECT_TRUE(f.bottom);

    // The same card with its whole left edge showing.
    cv::Mat full(720, 1280, CV_8UC3, cv::Scalar(60, 70, 80));
    cv::rectangle(full, cv::Rect(340, 130, 601, 381), light, cv::FILLED);
    full += noise;
    const Flags g = search(align, full, {340, 130}, {940, 510});
    EXPECT_TRUE(g.left && g.right && g.top && g.bottom);
    std::vector<float> corners;
    ASSERT_EQ(align.getCorners(corners), 0);
    // corners[0] is the top-left x and corners[7] is the bottom-right y. The 8 px tolerance
    // matches 3 px at the working scale.
    EXPECT_NEAR(corners[0], 340.f, 8.f);
    EXPECT_NEAR(corners[7], 510.f, 8.f);
    align.reset(); // forgets the search, not the corner values
    EXPECT_EQ(align.getCorners(corners), -1);
    cv::Mat out;
    EXPECT_EQ(align.alignImage(out), -1);
}
