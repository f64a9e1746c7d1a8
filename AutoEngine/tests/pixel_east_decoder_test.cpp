/*
 * Tests the pixel-based quadrilateral decoder and the box-merging helpers by building tiny score
 * maps by hand and checking the exact quads, classes and scores that come out. Maps owns
 * channel-major float buffers for the text, corner, offset and field maps and hands the decoder
 * non-owning views of them, so a Maps must outlive every view it makes. The decoder reads the map
 * size from the static Decoder::width and Decoder::height, which Maps::decode sets before each
 * decode and which tests calling the helpers directly set themselves. A decoded entry holds the
 * eight corner coordinates, then the score, in first and the field index in second.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "pixel_east_decoder.h"

namespace {

using Decoder = PixelEastDecoder;

// Hand-built network maps of H x W pixels.
struct Maps {
    int H, W, C;
    // Each buffer is a stack of H x W planes: two each for text and corner (the setters write
    // plane 1), eight for the offsets, and one field plane per class, C of them.
    std::vector<float> text, corner, offsets, fields;

    // Every map starts at zero, so a pixel no setter touched scores 0 on every channel.
    Maps(int h, int w, int classes)
        : H(h),
          W(w),
          C(classes),
          text(2 * plane(), 0.0f),
          corner(2 * plane(), 0.0f),
          offsets(8 * plane(), 0.0f),
          fields(static_cast<size_t>(classes) * plane(), 0.0f) {}

    size_t plane() const { return static_cast<size_t>(H) * static_cast<size_t>(W); }
    // For a 24 x 24 map, at(1, 10, 10) = 576 + 240 + 10 = 826.
    size_t at(int c, int r, int x) const { return plane() * static_cast<size_t>(c) + static_cast<size_t>(r) * W + x; }

    // Both row and column ranges are inclusive: rows 7..13 by columns 5..15 is 7 x 11 = 77 pixels.
    void setText(int r0, int c0, int r1, int c1, float v) {
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) text[at(1, r, c)] = v;
    }
    // The eight offsets are four (dx, dy) pairs, one offset channel each, all at this one pixel.
    void setCorner(int r, int c, const float (&off)[8]) {
        corner[at(1, r, c)] = 0.9f;
        for (int k = 0; k < 8; ++k) offsets[at(k, r, c)] = off[k];
    }
    void setField(int r0, int c0, int r1, int c1, int cls, float v) {
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c) fields[at(cls, r, c)] = v;
    }

    // The view points straight at the vector's storage with shape {1, channels, H, W}; nothing is
    // copied, so later writes to the vector change what the decoder reads.
    Decoder::Array2 view(const std::vector<float>& data, int channels) const {
        Decoder::Array2 v;
        v.data = data.data();
        v.shape = {{1, channels, H, W}};
        return v;
    }
    // The decoder takes the map size from its static width and height, so they are set before each
    // call.
    Decoder::Result decode(const Config& cfg) const {
        Decoder::width = W;
        Decoder::height = H;
        return Decoder::decode_image_by_advanced(view(text, 2), view(corner, 2), view(offsets, 8), view(fields, C),
                                                 cfg);
    }
};

// class_index maps each generated name back to its position, so "field1" is index 1.
Config config(int classes = 2) {
    Config cfg;
    cfg.class_count = classes;
    for (int i = 0; i < classes; ++i) {
        const std::string name = "field" + std::to_string(i);
        cfg.class_names.push_back(name);
        cfg.class_index[name] = i;
    }
    return cfg;
}

// Offsets from pixel (10, 10) to the box x 5..15, y 7..13.
const float kBoxOffsets[8] = {-5, -3, 5, -3, 5, 3, -5, 3};

// Field 1 scores higher inside the box, so the quad is labelled 1; corner 0 is the pixel (row 10,
// column 10) plus (-5, -3), giving x = 5, y = 7.
TEST(PixelEastDecoder, OneCornerPixelGivesOneQuadInCornerOrder) {
    Maps m(24, 24, 2);
    m.setText(7, 5, 13, 15, 0.9f);
    m.setField(7, 5, 13, 15, 0, 0.2f);
    m.setField(7, 5, 13, 15, 1, 0.7f);
    m.setCorner(10, 10, kBoxOffsets);
    const Decoder::Result result = m.decode(config());
    ASSERT_EQ(result.size(), 1u);
    const std::vector<float> expected = {5, 7, 15, 7, 15, 13, 5, 13};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(result[0].first[i], expected[i]) << i;
    EXPECT_EQ(result[0].second, 1);
    // Field score 0.7 times mean text score 0.9 / 0.8.
    EXPECT_NEAR(result[0].first[8], 0.7f * (0.9f / 0.8f), 1e-5);
}

// The component is that one pixel, so its field score is that pixel's 0.6, while the text mean
// spreads one 0.9 over the 77 pixels the quad covers.
TEST(PixelEastDecoder, SingleTextPixelThatIsACorner) {
    Maps m(24, 24, 2);
    m.setText(10, 10, 10, 10, 0.9f);
    m.setField(10, 10, 10, 10, 0, 0.6f);
    m.setCorner(10, 10, kBoxOffsets);
    const Decoder::Result result = m.decode(config());
    ASSERT_EQ(result.size(), 1u);
    const std::vector<float> expected = {5, 7, 15, 7, 15, 13, 5, 13};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(result[0].first[i], expected[i]) << i;
    EXPECT_EQ(result[0].second, 0);
    // The text score is the mean over the whole 11 x 7 quadrilateral.
    EXPECT_NEAR(result[0].first[8], 0.6f * (0.9f / 77) / 0.8f, 1e-6);
}

// 0.95 x (0.99 / 0.8) is about 1.18, so an expected score of exactly 1 shows the cap.
TEST(PixelEastDecoder, ScoreIsCappedAtOne) {
    Maps m(24, 24, 1);
    m.setText(7, 5, 13, 15, 0.99f);
    m.setField(7, 5, 13, 15, 0, 0.95f);
    m.setCorner(10, 10, kBoxOffsets);
    const Decoder::Result result = m.decode(config(1));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_FLOAT_EQ(result[0].first[8], 1.0f);
    EXPECT_EQ(result[0].second, 0);
}

// Each case keeps the same 77-pixel text box but breaks one thing the decoder checks; every case
// must give an empty result.
TEST(PixelEastDecoder, RejectedComponentsGiveNothing) {
    struct Case {
        const char* what;
        float offsets[8];
        bool corner;
        int kernelThreshold;
    };
    const Case cases[] = {
        // Corners 1 and 3 swapped: counter-clockwise on the screen.
        {"counter-clockwise", {-5, -3, -5, 3, 5, 3, 5, -3}, true, 0},
        {"no corner pixel", {-5, -3, 5, -3, 5, 3, -5, 3}, false, 0},
        // All four predictions at the pixel itself: every side is 0.
        {"equal predictions", {0, 0, 0, 0, 0, 0, 0, 0}, true, 0},
        {"component too small", {-5, -3, 5, -3, 5, 3, -5, 3}, true, 78},
        {"not-a-number offsets", {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN}, true, 0},
        {"infinite offsets", {-INFINITY, -3, INFINITY, -3, INFINITY, 3, -INFINITY, 3}, true, 0},
    };
    for (const auto& c : cases) {
        Maps m(24, 24, 2);
        m.setText(7, 5, 13, 15, 0.9f);
        m.setCorner(10, 10, c.offsets);
        // A corner score of 0.5 leaves (10, 10) without the standing of a corner pixel, so the
        // component has no corner.
        if (!c.corner) m.corner[m.at(1, 10, 10)] = 0.5f;
        Config cfg = config();
        // A threshold of 78 is one more than the component's 77 pixels.
        cfg.kernel_pixels_threshold = c.kernelThreshold;
        EXPECT_TRUE(m.decode(cfg).empty()) << c.what;
    }
}

// Offsets of 1e15 put the corners far outside the 24 x 24 map; the coordinates come back
// unclipped, and the score is still taken over the map pixels.
TEST(PixelEastDecoder, HugeOffsetsAreDrawnSafely) {
    Maps m(24, 24, 1);
    m.setText(7, 5, 13, 15, 0.9f);
    m.setField(7, 5, 13, 15, 0, 0.5f);
    const float huge[8] = {-1e15f, -1e15f, 1e15f, -1e15f, 1e15f, 1e15f, -1e15f, 1e15f};
    m.setCorner(10, 10, huge);
    const Decoder::Result result = m.decode(config(1));
    ASSERT_EQ(result.size(), 1u);
    // Corner 1's x is column 10 plus dx, computed in float on both sides.
    EXPECT_FLOAT_EQ(result[0].first[2], 10.0f + 1e15f);
    // The quadrilateral covers the whole map.
    EXPECT_NEAR(result[0].first[8], 0.5f * (0.9f * 77 / 576) / 0.8f, 1e-5);
}

// Four identical points make every side zero; the cost must still be a large finite number, not an
// infinity or NaN.
TEST(PixelEastDecoder, DegenerateCostsAreFinite) {
    const Decoder::Candidate same(4, {3.0f, 3.0f});
    const float cost = Decoder::get_bboxes_dis(same, same, same, same, 1, 1, 0.2f, 0, "average");
    EXPECT_TRUE(std::isfinite(cost));
    EXPECT_GT(cost, 1e19f);

    // One NaN coordinate in max mode gives exactly kRejectCost.
    const Decoder::Candidate nanCand(4, {NAN, 1.0f});
    EXPECT_EQ(Decoder::get_bboxes_dis(nanCand, nanCand, nanCand, nanCand, 1, 1, 0.2f, 0, "max"), Decoder::kRejectCost);
}

// With the fifth and sixth arguments at 0 only the angle term remains, scaled by the seventh: 45
// in max mode, a quarter of that (11.25) in average mode, and 90 with a weight of 2.
TEST(PixelEastDecoder, AngleTermMaxAndAverage) {
    const Decoder::Candidate rect = {{0, 0}, {10, 0}, {10, 4}, {0, 4}};
    // Its own direction is (10, 10): 45 degrees from the box's (10, 0).
    const Decoder::Candidate turned = {{0, 0}, {10, 0}, {10, 10}, {0, -10}};
    EXPECT_NEAR(Decoder::get_bboxes_dis(rect, turned, rect, rect, 0, 0, 1, 0, "max"), 45.0f, 1e-3);
    EXPECT_NEAR(Decoder::get_bboxes_dis(rect, turned, rect, rect, 0, 0, 1, 0, "average"), 11.25f, 1e-3);
    EXPECT_NEAR(Decoder::get_bboxes_dis(rect, turned, rect, rect, 0, 0, 2, 0, "max"), 90.0f, 1e-3);
}

// With only the fifth argument weighted: corner 3 is 2 pixels off on a side of 10, 2 / 10 = 0.2,
// and average mode's 0.25 makes it 0.05.
TEST(PixelEastDecoder, SquareBoxUsesWideRule) {
    const Decoder::Candidate square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Candidate 0 predicts corner 3 two pixels off; the tall rule would not see it.
    const Decoder::Candidate off = {{0, 0}, {10, 0}, {10, 10}, {0, 12}};
    const float cost = Decoder::get_bboxes_dis(off, square, square, square, 1, 0, 0, 0, "average");
    EXPECT_NEAR(cost, 0.25f * 2.0f / 10.0f, 1e-6);
    // Consistent candidates of an upright box cost nothing.
    const Decoder::Candidate rect = {{0, 0}, {20, 0}, {20, 10}, {0, 10}};
    // With only the sixth argument weighted, four identical 20 x 10 candidates give 0.
    EXPECT_NEAR(Decoder::get_bboxes_dis(rect, rect, rect, rect, 0, 1, 0, 0, "average"), 0.0f, 1e-6);
}

// For corner 0, dx comes from offset channel 0 and dy from channel 1, and a candidate's x is the
// pixel's column plus dx.
TEST(PixelEastDecoder, CornerCandidatesHalfRuleAndSuppression) {
    Maps m(8, 8, 1);
    Decoder::width = 8;
    Decoder::height = 8;
    const Decoder::Array2 off = m.view(m.offsets, 8);
    auto setOff = [&](int r, int c, float dx, float dy) {
        m.offsets[m.at(0, r, c)] = dx;
        m.offsets[m.at(1, r, c)] = dy;
    };
    // Three pixels: half is 1, only the first (shortest offset) stays.
    setOff(0, 0, 1, 0);
    setOff(0, 1, 2, 0);
    setOff(0, 2, 3, 0);
    // The predictions are x = 0 + 1, 1 + 2 and 2 + 3, that is 1, 3 and 5, so the one kept is x =
    // 1. The fourth argument is the suppression distance and the fifth the bound on the squared
    // offset.
    auto three = Decoder::get_corner_bboxes(0, {{0, 0}, {0, 1}, {0, 2}}, off, 1.0f, 20.0f);
    ASSERT_EQ(three.size(), 1u);
    EXPECT_FLOAT_EQ(three[0][0].first, 1.0f);

    // Four pixels: half is 2. Predictions (1, 0) and (2, 0) lie exactly 1 apart.
    setOff(0, 1, 1, 0);
    // The predictions are now x = 1, 2, 5 and 7; half of four keeps pixels 0 and 1, the two
    // shortest offsets.
    setOff(0, 3, 4, 0);
    const std::vector<Decoder::Position> fourPixels = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    // A gap equal to the distance, 1 against 1.0, still counts as too close.
    EXPECT_EQ(Decoder::get_corner_bboxes(0, fourPixels, off, 1.0f, 20.0f).size(), 1u);
    auto apart = Decoder::get_corner_bboxes(0, fourPixels, off, 0.9f, 20.0f);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_FLOAT_EQ(apart[1][0].first, 2.0f);
    // Pixel 1's squared offset (1) exceeds the bound: only pixel 0 is kept.
    EXPECT_EQ(Decoder::get_corner_bboxes(0, fourPixels, off, 0.5f, 0.5f).size(), 1u);
    // Pixel 0 stays whatever its offset.
    setOff(0, 0, 100, 0);
    EXPECT_EQ(Decoder::get_corner_bboxes(0, fourPixels, off, 0.5f, 0.5f).size(), 1u);
}

// Classes 0 and 1 both sum to 1.0 over the two positions, class 2 to 0.2. The tie goes to index 0,
// and the score written is the mean, 1.0 / 2 = 0.5.
TEST(PixelEastDecoder, FieldIndexAmongEqualSumsIsLowest) {
    Maps m(10, 10, 3);
    m.setField(0, 0, 9, 9, 0, 0.5f);
    m.setField(0, 0, 9, 9, 1, 0.5f);
    m.setField(0, 0, 9, 9, 2, 0.1f);
    Decoder::width = 10;
    Decoder::height = 10;
    const std::vector<Decoder::Point> quad = {{1, 1}, {8, 1}, {8, 8}, {1, 8}};
    float score = -1;
    EXPECT_EQ(Decoder::get_cls(quad, {{4, 4}, {5, 5}}, m.view(m.fields, 3), 3, &score), 0);
    EXPECT_FLOAT_EQ(score, 0.5f);
    // No component position inside: index 0, score 0.
    EXPECT_EQ(Decoder::get_cls(quad, {{0, 9}}, m.view(m.fields, 3), 3, &score), 0);
    EXPECT_FLOAT_EQ(score, 0.0f);
    EXPECT_FLOAT_EQ(Decoder::get_score(quad, {{0, 9}}, m.view(m.text, 2)), 0.0f);
}

// The two boxes are 20 rows apart and carry different fields. The one at y = 7 must come first and
// the one at y = 27 second, each with its own index.
TEST(PixelEastDecoder, TwoLinesComeOutInComponentOrder) {
    Maps m(40, 40, 2);
    m.setText(7, 5, 13, 15, 0.9f);
    m.setField(7, 5, 13, 15, 0, 0.8f);
    m.setCorner(10, 10, kBoxOffsets);
    m.setText(27, 5, 33, 15, 0.9f);
    m.setField(27, 5, 33, 15, 1, 0.8f);
    m.setCorner(30, 10, kBoxOffsets);
    const Decoder::Result result = m.decode(config());
    ASSERT_EQ(result.size(), 2u);
    EXPECT_FLOAT_EQ(result[0].first[1], 7.0f);
    EXPECT_EQ(result[0].second, 0);
    EXPECT_FLOAT_EQ(result[1].first[1], 27.0f);
    EXPECT_EQ(result[1].second, 1);
}

// The whole 2000 x 2000 plane is one component of 4,000,000 pixels. Offsets of 900 around (1000,
// 1000) give a quad from 100 to 1900 on both axes, scoring 0.5 x 0.9 / 0.8 = 0.5625.
TEST(PixelEastDecoder, LargeAllPositiveMapUsesNoRecursion) {
    Maps m(2000, 2000, 1);
    // Skipping the first plane leaves channel 0 at zero and fills only channel 1.
    std::fill(m.text.begin() + static_cast<long>(m.plane()), m.text.end(), 0.9f);
    std::fill(m.fields.begin(), m.fields.end(), 0.5f);
    const float big[8] = {-900, -900, 900, -900, 900, 900, -900, 900};
    m.setCorner(1000, 1000, big);
    const Decoder::Result result = m.decode(config(1));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_FLOAT_EQ(result[0].first[0], 100.0f);
    EXPECT_FLOAT_EQ(result[0].first[5], 1900.0f);
    // The mean is a float sum over millions of pixels: close, not exact.
    EXPECT_NEAR(result[0].first[8], 0.5f * 0.9f / 0.8f, 2e-2);
}

// With every offset zero, all four corners land on the pixel itself, as in the equal-predictions
// case, so the full decode is empty.
TEST(PixelEastDecoder, AllCornerMapStaysBounded) {
    // Every pixel a corner pixel with a zero offset: candidate lists are capped.
    Maps m(120, 120, 1);
    std::fill(m.text.begin() + static_cast<long>(m.plane()), m.text.end(), 0.9f);
    std::fill(m.corner.begin() + static_cast<long>(m.plane()), m.corner.end(), 0.9f);
    EXPECT_TRUE(m.decode(config(1)).empty());
    Decoder::width = 120;
    Decoder::height = 120;
    std::vector<Decoder::Position> all;
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 120; ++c) all.emplace_back(r, c);
    // 14,400 positions go in and exactly kMaxCandidates come out.
    EXPECT_EQ(Decoder::get_corner_bboxes(0, all, m.view(m.offsets, 8), 1.0f, 20.0f).size(),
              static_cast<size_t>(Decoder::kMaxCandidates));
}

// The fifth and sixth arguments are the image height (48) and width (36): y scales by 48 / 24 = 2
// and x by 36 / 24 = 1.5, truncated.
TEST(PixelEastDecoder, GetBoundingBoxScalesAndChecksMaps) {
    Maps m(24, 24, 2);
    m.setText(7, 5, 13, 15, 0.9f);
    m.setField(7, 5, 13, 15, 1, 0.7f);
    m.setCorner(10, 10, kBoxOffsets);
    const Config cfg = config();
    // out starts with three stale entries; getting back exactly one box shows it is cleared before
    // it is filled.
    std::vector<PixelEastDetectionBox> out(3);
    Decoder::get_bounding_box(m.view(m.text, 2), m.view(m.corner, 2), m.view(m.offsets, 8), m.view(m.fields, 2), 48, 36,
                              24, 24, &out, cfg);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "field1");
    EXPECT_FLOAT_EQ(out[0].points[0].x, 7.0f);  // trunc(5 * 1.5)
    EXPECT_FLOAT_EQ(out[0].points[0].y, 14.0f); // 7 * 2
    EXPECT_FLOAT_EQ(out[0].points[2].x, 22.0f); // trunc(15 * 1.5)
    EXPECT_FLOAT_EQ(out[0].points[2].y, 26.0f);

    struct Bad {
        const char* what;
        int textCh, offCh, fieldCh, h;
        int classes;
    };
    // Each bad input starts from a one-entry vector that must come back empty: too few text,
    // offset or field channels, a text map one row short, or no classes.
    const Bad bads[] = {
        {"one text channel", 1, 8, 2, 24, 2}, {"short offsets", 2, 7, 2, 24, 2}, {"too few fields", 2, 8, 1, 24, 2},
        {"size mismatch", 2, 8, 2, 23, 2},    {"no classes", 2, 8, 2, 24, 0},
    };
    for (const auto& b : bads) {
        Config c = config(b.classes);
        Decoder::Array2 t = m.view(m.text, b.textCh), o = m.view(m.offsets, b.offCh), f = m.view(m.fields, b.fieldCh);
        // Only the text view's height changes, to 23, so it no longer matches the other 24-row
        // maps.
        t.shape[2] = b.h;
        std::vector<PixelEastDetectionBox> none(1);
        Decoder::get_bounding_box(t, m.view(m.corner, 2), o, f, 48, 36, 24, 24, &none, c);
        EXPECT_TRUE(none.empty()) << b.what;
    }
    // A null data pointer on an otherwise valid view also empties out.
    Decoder::Array2 null = m.view(m.text, 2);
    null.data = nullptr;
    Decoder::get_bounding_box(null, m.view(m.corner, 2), m.view(m.offsets, 8), m.view(m.fields, 2), 48, 36, 24, 24,
                              &out, cfg);
    EXPECT_TRUE(out.empty());
}

// flatten appends the score after the point pairs. is_valid_cord needs both coordinates in [0,
// bound), get_rate is the larger value over the smaller, and get_angle is the angle in degrees
// between two segments.
TEST(PixelEastDecoder, FlattenAndHelpers) {
    EXPECT_EQ(Decoder::flatten({{1, 2}, {3, 4}}, 5), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(Decoder::is_valid_cord(0, 0, 1, 1));
    EXPECT_FALSE(Decoder::is_valid_cord(1, 0, 1, 1));
    EXPECT_FALSE(Decoder::is_valid_cord(0, -1, 1, 1));
    EXPECT_FLOAT_EQ(Decoder::get_rate(2, 4), 2.0f);
    EXPECT_FLOAT_EQ(Decoder::get_rate(6, 3), 2.0f);
    EXPECT_NEAR(Decoder::get_angle({0, 0}, {1, 0}, {0, 0}, {0, 1}), 90.0f, 1e-4);
    EXPECT_NEAR(Decoder::get_angle({0, 0}, {1, 0}, {0, 0}, {-1, 0}), 180.0f, 1e-4);
}

// ---- merging of overlapping boxes ----

PixelEastDetectionBox box(float x0, float y0, float x1, float y1, float score, const std::string& name) {
    // Corners run from top-left round clockwise on a y-down screen.
    PixelEastDetectionBox b;
    b.points = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    b.score = score;
    b.name = name;
    return b;
}

// [0, 30] and [10, 40] share 20 x 10 = 200 of a 400 union, 0.5; [0, 13] and [7, 20] share 60 of
// 200, 0.3.
TEST(PixelEastBoxes, IouOfQuadrilaterals) {
    EXPECT_NEAR(PixelEastBoxes::calc_iou(box(0, 0, 30, 10, 1, "").points, box(10, 0, 40, 10, 1, "").points), 0.5f,
                1e-6);
    EXPECT_NEAR(PixelEastBoxes::calc_iou(box(0, 0, 13, 10, 1, "").points, box(7, 0, 20, 10, 1, "").points), 0.3f, 1e-6);
    EXPECT_EQ(PixelEastBoxes::calc_iou(box(0, 0, 10, 10, 1, "").points, box(20, 0, 30, 10, 1, "").points), 0.0f);
    // Counter-clockwise corners are corrected.
    auto ccw = box(10, 0, 40, 10, 1, "").points;
    // Swapping corners 1 and 3 makes the order counter-clockwise without changing the area.
    std::swap(ccw[1], ccw[3]);
    EXPECT_NEAR(PixelEastBoxes::calc_iou(box(0, 0, 30, 10, 1, "").points, ccw), 0.5f, 1e-6);
    // Degenerate and non-finite boxes give 0.
    EXPECT_EQ(PixelEastBoxes::calc_iou(box(0, 0, 0, 0, 1, "").points, box(0, 0, 0, 0, 1, "").points), 0.0f);
    EXPECT_EQ(PixelEastBoxes::calc_iou(box(0, 0, NAN, 10, 1, "").points, box(0, 0, 10, 10, 1, "").points), 0.0f);
}

// Under this config the 0.5 overlap merges and the 0.3 overlap does not. The merged box spans
// 0..40 with score 0.7, the mean of 0.6 and 0.8.
TEST(PixelEastBoxes, MergeAtHalfNotAtThreeTenths) {
    const Config cfg = config();
    std::vector<PixelEastDetectionBox> boxes = {box(0, 0, 30, 10, 0.6f, "field0"), box(10, 0, 40, 10, 0.8f, "field0")};
    PixelEastBoxes::union_bboxes(boxes, cfg);
    ASSERT_EQ(boxes.size(), 1u);
    const float expected[4][2] = {{0, 0}, {40, 0}, {40, 10}, {0, 10}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(boxes[0].points[k].x, expected[k][0], 1e-3) << k;
        EXPECT_NEAR(boxes[0].points[k].y, expected[k][1], 1e-3) << k;
    }
    EXPECT_FLOAT_EQ(boxes[0].score, 0.7f);
    EXPECT_EQ(boxes[0].name, "field0");

    // The unmerged pair keeps its order, coordinates and scores.
    std::vector<PixelEastDetectionBox> apart = {box(0, 0, 13, 10, 0.6f, "field1"), box(7, 0, 20, 10, 0.8f, "field1")};
    PixelEastBoxes::union_bboxes(apart, cfg);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_FLOAT_EQ(apart[0].score, 0.6f);
    EXPECT_NEAR(apart[0].points[1].x, 13.0f, 1e-3);
}

// The three boxes overlap fully, yet field0 and field1 stay apart and the name missing from
// class_index is dropped, leaving two.
TEST(PixelEastBoxes, DifferentFieldsNeverMerge) {
    const Config cfg = config();
    std::vector<PixelEastDetectionBox> boxes = {box(0, 0, 30, 10, 0.6f, "field1"), box(0, 0, 30, 10, 0.8f, "field0"),
                                                box(0, 0, 30, 10, 0.9f, "unknown")};
    PixelEastBoxes::union_bboxes(boxes, cfg);
    ASSERT_EQ(boxes.size(), 2u);
    // Grouped by field index.
    EXPECT_EQ(boxes[0].name, "field0");
    EXPECT_EQ(boxes[1].name, "field1");
}

// The input starts at (10.2, 0.4) with x + y = 10.6, but (0, 10) sums to 10, so the output must
// start there.
TEST(PixelEastBoxes, CornersStartTopLeftAndRunClockwise) {
    const Config cfg = config();
    PixelEastDetectionBox tilted;
    tilted.points = {{{10.2f, 0.4f}, {20.0f, 10.0f}, {10.0f, 20.0f}, {0.0f, 10.0f}}};
    tilted.name = "field0";
    std::vector<PixelEastDetectionBox> boxes = {tilted};
    PixelEastBoxes::union_bboxes(boxes, cfg);
    ASSERT_EQ(boxes.size(), 1u);
    const auto& p = boxes[0].points;
    for (int k = 1; k < 4; ++k) EXPECT_LE(p[0].x + p[0].y, p[k].x + p[k].y + 1e-4f);
    // Clockwise on the screen: each turn has a positive cross product.
    for (int k = 0; k < 4; ++k) {
        const auto &a = p[k], &b = p[(k + 1) % 4], &c = p[(k + 2) % 4];
        EXPECT_GT((b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x), 0.0f);
    }
}

// A parent of -1 marks a root, so 0 -> 1 -> 2 -> 3 is one chain: find(0) returns 3 and points 0
// and 1 straight at it.
TEST(PixelEastBoxes, DisjointSetCompressesPaths) {
    PixelEastBoxes::Disjoint_set set(4);
    set.parent = {1, 2, 3, -1};
    EXPECT_EQ(set.find(0), 3);
    EXPECT_EQ(set.parent[0], 3);
    EXPECT_EQ(set.parent[1], 3);
}

} // namespace
