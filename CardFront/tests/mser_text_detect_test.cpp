/*
 * Tests the MSER text-line detector from whole images down to its helpers. detectTextLine is fed
 * blank, empty, float and printed images, and generateMserCand, selectMserCand, linkRectsToLines,
 * calcLinkCost and the line-rectangle helpers get hand-made inputs. Several tests pass the
 * detector's own members (mserRegions, mserBoxes, dupGroups, dupLists) to generateMserCand, so the
 * call fills the same state the detector holds. Printed images come from textImage, and box-only
 * lines come from linkBoxes, which gives each region the single top-left pixel of its box. The
 * expected link costs, index orders and counts pin down behaviour that a change has to keep.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cardfront/MserTextDetect.h"

using mser_text_detect::TextLine;

namespace {

// Draws the text one character at a time in Hershey simplex at scale 1.0 and thickness 3, dark on
// a light background, with the baseline at y = 55. After each glyph, x moves on by that glyph's
// width plus 4 pixels. Spaces move x without drawing, so each gap between digit groups is the
// space glyph's width plus the fixed 4-pixel step.
cv::Mat textImage(const std::string& text, cv::Size size = {420, 80}) {
    cv::Mat img(size, CV_8UC3, cv::Scalar(235, 240, 242));
    int x = 10;
    for (char ch : text) {
        const std::string s(1, ch);
        int base = 0;
        // The size is measured for the single character, so spacing follows each glyph's own width
        // rather than the whole string's layout.
        const cv::Size sz = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, 1.0, 3, &base);
        if (ch != ' ')
            cv::putText(img, s, {x, 55}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(30, 30, 30), 3, cv::LINE_AA);
        x += sz.width + 4;
    }
    return img;
}

} // namespace

// Three inputs that yield no text: an image with no MSER regions, an empty image and a float
// image. Each one leaves detectTextLine returning 0 with the output vector empty. Called directly
// on the uniform image, generateMserCand reports -1 instead.
TEST(MserTextDetect, ImageWithoutRegionsGivesNoLines) {
    MserTextDetect det;
    cv::Mat blank(100, 200, CV_8UC1, cv::Scalar(200));
    // Starts with three entries, so the empty checks below show that the call clears the vector
    // rather than only failing to append.
    std::vector<TextLine> lines(3);
    EXPECT_EQ(det.detectTextLine(blank, lines), 0);
    EXPECT_TRUE(lines.empty());
    cv::Mat gray = blank.clone();
    // The detector's own member containers are passed in. On the uniform image the candidate step
    // reports -1, while detectTextLine above still returned 0.
    EXPECT_EQ(det.generateMserCand(gray, det.mserRegions, det.mserBoxes, det.dupGroups, det.dupLists), -1);
    cv::Mat empty;
    EXPECT_EQ(det.detectTextLine(empty, lines), 0);
    EXPECT_TRUE(lines.empty());
    cv::Mat odd(50, 50, CV_32FC1, cv::Scalar(1)); // MSER refuses float images
    EXPECT_EQ(det.detectTextLine(odd, lines), 0);
    EXPECT_TRUE(lines.empty());
}

// Eleven digits in three groups must form exactly one line of 9 to 11 characters, which leaves
// room for a region to split or merge. The line's linkList and innerLinks each hold one entry per
// character, and every character box lies inside the line box.
TEST(MserTextDetect, PrintedLineBecomesOneLine) {
    MserTextDetect det;
    cv::Mat img = textImage("4825 7356 778");
    std::vector<TextLine> lines;
    ASSERT_EQ(det.detectTextLine(img, lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    const TextLine& line = lines[0];
    EXPECT_GE(line.chars.size(), 9u);
    EXPECT_LE(line.chars.size(), 11u);
    EXPECT_EQ(line.linkList.size(), line.chars.size());
    EXPECT_EQ(line.innerLinks.size(), line.chars.size());
    // linkList costs must be non-decreasing, so the list is kept sorted by cost.
    for (size_t k = 1; k < line.linkList.size(); ++k) EXPECT_LE(line.linkList[k - 1].second, line.linkList[k].second);
    for (const auto& ch : line.chars) {
        EXPECT_FALSE(ch.points.empty());
        // Intersecting with line.rect gives back ch.rect only when the character box lies wholly
        // inside the line box.
        EXPECT_EQ(ch.rect & line.rect, ch.rect);
    }
    for (const auto& e : line.linkList) {
        // Both ends of every link must index into chars.
        EXPECT_LT(e.first.first, static_cast<int>(line.chars.size()));
        EXPECT_LT(e.first.second, static_cast<int>(line.chars.size()));
    }
    // The test expects meanLinkCost and clearFlag to be left at 0 for this image.
    EXPECT_EQ(line.meanLinkCost, 0.f);
    EXPECT_EQ(line.clearFlag, 0);
    // The string spans more than 300 of the 420 pixels but stays under 40 high, so the line box
    // covers one row of text, not the whole image.
    EXPECT_GT(line.rect.width, 300);
    EXPECT_LT(line.rect.height, 40);
}

TEST(MserTextDetect, TwoPrintedRowsGiveTwoLines) {
    MserTextDetect det;
    // A single-channel image, unlike textImage's three-channel ones. The two baselines lie 80
    // pixels apart.
    cv::Mat img(160, 420, CV_8UC1, cv::Scalar(240));
    cv::putText(img, "7 3 5 6 8", {10, 50}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(20), 3, cv::LINE_AA);
    cv::putText(img, "2 4 9 5 3", {10, 130}, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(20), 3, cv::LINE_AA);
    std::vector<TextLine> lines;
    det.detectTextLine(img, lines);
    ASSERT_EQ(lines.size(), 2u);
    // The two line boxes must not overlap at all, so neither row's characters can have joined the
    // other line.
    EXPECT_FALSE((lines[0].rect & lines[1].rect).area() > 0);
}

// For equal 10-pixel boxes placed in a row, the table implies a horizontal cost of half the gap
// over the box width. A gap of 5 gives 0.25 and a gap of 40 gives 2, while a gap of 41 already
// returns 10. Whenever the costs stay below 10, cost equals hcost plus vcost, as stacked_touching
// shows with 0.5 + 1 = 1.5. A vertical gap of 1 and zero-sized boxes both give 10 on all three
// outputs.
TEST(LinkCost, BoxPairs) {
    MserTextDetect det;
    struct Case {
        const char* name;
        cv::Rect a, b;
        float cost, hcost, vcost;
    };
    const Case cases[] = {
        {"side_by_side_touching", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.f, 0.f, 0.f},
        {"stacked_touching", {0, 0, 10, 10}, {0, 10, 10, 10}, 1.5f, 0.5f, 1.f},
        {"gap_below", {0, 0, 10, 10}, {0, 11, 10, 10}, 10.f, 10.f, 10.f},
        {"far_apart", {0, 0, 10, 10}, {51, 0, 10, 10}, 10.f, 10.f, 0.f},
        {"three_widths", {0, 0, 10, 10}, {50, 0, 10, 10}, 2.f, 2.f, 0.f},
        {"gap_of_half_width", {0, 0, 10, 10}, {15, 0, 10, 10}, 0.25f, 0.25f, 0.f},
        {"zero_sized", {0, 0, 0, 0}, {0, 0, 0, 0}, 10.f, 10.f, 10.f},
    };
    for (const Case& c : cases) {
        // Seeded with -1, so a case where calcLinkCost leaves an output unwritten fails instead of
        // passing on a stale value.
        float cost = -1, hcost = -1, vcost = -1;
        det.calcLinkCost(c.a, c.b, cost, hcost, vcost);
        EXPECT_FLOAT_EQ(cost, c.cost) << c.name;
        EXPECT_FLOAT_EQ(hcost, c.hcost) << c.name;
        EXPECT_FLOAT_EQ(vcost, c.vcost) << c.name;
    }
}

TEST(LineRegion, UnionAndHeightRule) {
    MserTextDetect det;
    // An empty region is not joined with the origin: the added rect comes back unchanged.
    // Otherwise the result is the bounding box, so (0,0,4,4) plus (5,5,3,3) reaches (8,8).
    EXPECT_EQ(det.addRectToLineRegion({0, 0, 0, 0}, {5, 5, 3, 3}), cv::Rect(5, 5, 3, 3));
    EXPECT_EQ(det.addRectToLineRegion({0, 0, 4, 4}, {5, 5, 3, 3}), cv::Rect(0, 0, 8, 8));
    TextLine line;
    line.rect = {0, 0, 50, 10};
    EXPECT_EQ(det.isRectInLine(line, {50, 0, 10, 12}), 0);  // 12 <= 12
    EXPECT_EQ(det.isRectInLine(line, {50, 0, 10, 13}), -1); // 13 > 12
    // With an empty line rect the same 13-high box is accepted, so the height rule applies only
    // once the line has a size.
    line.rect = {0, 0, 0, 0};
    EXPECT_EQ(det.isRectInLine(line, {50, 0, 10, 13}), 0);
}

TEST(SelectCandidates, DuplicatesAndNesting) {
    MserTextDetect det;
    cv::Mat gray(10, 10, CV_8U);
    // No region pixels are given, so the picks below follow from the boxes and the group lists
    // alone.
    MserTextDetect::Regions regions;
    MserTextDetect::Boxes boxes{{0, 0, 10, 10}, {0, 0, 10, 10}, {20, 0, 10, 10}, {20, 0, 10, 10},
                                {2, 2, 4, 4},   {2, 2, 4, 4},   {40, 0, 5, 5}};
    // Groups {0,1} {2,3} {4,5} {6} give candidates 1, 3 and 5; the lone region 6 is never one,
    // and 5 lies inside 1, so it is dropped as nested.
    MserTextDetect::Lists lists{{0, {0, 1}}, {2, {2, 3}}, {4, {4, 5}}, {6, {6}}};
    std::vector<int> selected;
    det.selectMserCand(gray, regions, boxes, lists, selected);
    // The vector holds only candidates 1 and 3, in group order.
    EXPECT_EQ(selected, (std::vector<int>{1, 3}));

    // Identical boxes: the first in order stays.
    MserTextDetect::Boxes same{{0, 0, 8, 8}, {0, 0, 8, 8}, {0, 0, 8, 8}, {0, 0, 8, 8}};
    MserTextDetect::Lists pairs{{0, {0, 1}}, {2, {2, 3}}};
    // selected still holds {1, 3} from the call above, so the result {1} shows that each call
    // replaces the output instead of appending to it.
    det.selectMserCand(gray, regions, same, pairs, selected);
    EXPECT_EQ(selected, (std::vector<int>{1}));
}

// On a printed image, every region index must appear in exactly one dupLists group. Each group is
// keyed by its first member, with members in strictly ascending order, and dupGroups must hold an
// entry of the same size under the same key.
TEST(GenerateCandidates, GroupsHoldEveryRegionOnce) {
    MserTextDetect det;
    cv::Mat img = textImage("358 246");
    cv::Mat gray;
    cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
    ASSERT_EQ(det.generateMserCand(gray, det.mserRegions, det.mserBoxes, det.dupGroups, det.dupLists), 0);
    ASSERT_EQ(det.mserRegions.size(), det.mserBoxes.size());
    // One counter per region. Each must end at exactly 1, so a region listed in no group, or in
    // two groups, fails.
    std::vector<int> seen(det.mserRegions.size(), 0);
    for (const auto& g : det.dupLists) {
        ASSERT_FALSE(g.second.empty());
        EXPECT_EQ(g.second.front(), g.first);
        for (size_t k = 1; k < g.second.size(); ++k) EXPECT_LT(g.second[k - 1], g.second[k]);
        // at() throws for an index outside mserRegions, which fails the test instead of writing
        // out of bounds.
        for (int r : g.second) ++seen.at(r);
        EXPECT_EQ(det.dupGroups.at(g.first).size(), g.second.size());
    }
    for (int s : seen) EXPECT_EQ(s, 1);
}

namespace {

// Lines built from boxes alone; each region is its box's top-left pixel.
std::vector<TextLine> linkBoxes(const MserTextDetect::Boxes& boxes) {
    MserTextDetect det;
    cv::Mat gray(200, 400, CV_8U);
    MserTextDetect::Regions regions;
    MserTextDetect::Boxes b = boxes;
    std::vector<int> selected;
    // Every box is selected, in the order given.
    for (size_t i = 0; i < boxes.size(); ++i) {
        regions.push_back({boxes[i].tl()});
        selected.push_back(static_cast<int>(i));
    }
    std::vector<TextLine> lines;
    det.linkRectsToLines(gray, regions, b, selected, lines);
    return lines;
}

} // namespace

TEST(LinkLines, PairsLoneBoxesAndJoins) {
    // A linked pair is a line; a far box belongs to none.
    auto lines = linkBoxes({{0, 0, 10, 10}, {12, 0, 10, 10}, {300, 100, 10, 10}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].chars.size(), 2u);
    // The line box is the union of the two linked boxes only: x 0 to 22, height 10.
    EXPECT_EQ(lines[0].rect, cv::Rect(0, 0, 22, 10));
    // Two entries for two characters, matching the one-per-character rule of the printed test.
    ASSERT_EQ(lines[0].linkList.size(), 2u);
    EXPECT_FLOAT_EQ(lines[0].linkList[0].second, 0.1f);

    // Two rows far apart make two lines, in the order they were made.
    lines = linkBoxes({{0, 0, 10, 10}, {11, 0, 10, 10}, {0, 100, 10, 10}, {10, 100, 10, 10}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rect.y, 100); // cost 0 link first
    EXPECT_EQ(lines[1].rect.y, 0);

    // A tall box joined by an expensive link starts its own line, which then vanishes.
    lines = linkBoxes({{0, 0, 10, 10}, {10, 0, 10, 10}, {26, 0, 10, 16}});
    // The third box starts 6 pixels after the second, cost 0.3 by the same rule, and is 16 high,
    // beyond the 12 a 10-high line accepts. Only the first two boxes remain, and the line height
    // stays 10.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].chars.size(), 2u);
    EXPECT_EQ(lines[0].rect.height, 10);

    // A cheap link joins whatever the height.
    lines = linkBoxes({{0, 0, 10, 10}, {10, 0, 10, 10}, {20, 0, 10, 13}});
    // The box is 13 high, above the 12 the height check allows, yet its zero-cost link still adds
    // it to the line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].chars.size(), 3u);
}

TEST(LinkLines, TwoLinesJoinedByACheapLink) {
    // Pairs (0,1) and (2,3) form first; the link between 1 and 2 (cost 0.2) merges them.
    auto lines = linkBoxes({{0, 0, 10, 10}, {10, 0, 10, 10}, {24, 0, 10, 10}, {34, 0, 10, 10}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].chars.size(), 4u);
    // The merged line box runs from x 0 to 44, across both pairs and the 4-pixel gap between them.
    EXPECT_EQ(lines[0].rect, cv::Rect(0, 0, 44, 10));
    // Still one linkList entry per character after the two lines merge.
    EXPECT_EQ(lines[0].linkList.size(), 4u);
}

// lowLinkCost orders link_t values by ascending cost. lowLinkCost_pair compares pair entries by
// their float cost. exchange_link_i_j swaps the two endpoint indexes in place.
TEST(LinkComparators, OrderAndSwap) {
    mser_text_detect::link_t a, b;
    a.cost = 0.1f;
    b.cost = 0.2f;
    EXPECT_TRUE(mser_text_detect::lowLinkCost(a, b));
    EXPECT_FALSE(mser_text_detect::lowLinkCost(b, a));
    EXPECT_TRUE(mser_text_detect::lowLinkCost_pair({{0, 1}, 0.1f}, {{1, 0}, 0.3f}));
    a.i = 3;
    a.j = 7;
    mser_text_detect::exchange_link_i_j(a);
    EXPECT_EQ(a.i, 7);
    EXPECT_EQ(a.j, 3);
}

TEST(LinkLines, IndexesWithoutRegionsAreSkipped) {
    MserTextDetect det;
    cv::Mat gray(10, 10, CV_8U);
    MserTextDetect::Regions regions; // no pixels at all
    MserTextDetect::Boxes boxes{{0, 0, 10, 10}, {10, 0, 10, 10}};
    // 7 is past the two boxes and -3 is negative. Only 0 and 1 become characters.
    std::vector<int> selected{0, 1, 7, -3};
    std::vector<TextLine> lines;
    det.linkRectsToLines(gray, regions, boxes, selected, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].chars.size(), 2u);
    // Without regions the characters carry no pixels, yet linking still works from their boxes.
    EXPECT_TRUE(lines[0].chars[0].points.empty());

    // Group 0 names region 9 and group 1's candidate is 2, both beyond the two boxes. Nothing is
    // selected, and the previous selection is cleared.
    MserTextDetect::Lists lists{{0, {0, 9}}, {1, {1, 2}}};
    det.selectMserCand(gray, regions, boxes, lists, selected);
    EXPECT_TRUE(selected.empty());

    std::vector<mser_text_detect::TextChar> cands(1);
    TextLine line;
    mser_text_detect::link_t bad;
    bad.i = 0;
    bad.j = 5;
    // The link's j of 5 is past the single candidate. The check reports -1, and the update leaves
    // innerLinks empty.
    EXPECT_EQ(det.checkUpdateLineInnerLink(cands, line, bad), -1);
    det.updateLineInnerLink(line, cands, bad);
    EXPECT_TRUE(line.innerLinks.empty());

    cv::Mat empty;
    // An empty image is refused by the candidate step with -1.
    EXPECT_EQ(det.generateMserCand(empty, det.mserRegions, det.mserBoxes, det.dupGroups, det.dupLists), -1);
}
