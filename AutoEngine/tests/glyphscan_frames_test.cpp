/*
 * Checks glyphscan's NV21 turning and its NV21-to-JPEG-Base64 encoder on small hand-built frames.
 * TurnNv21 is checked byte by byte on a 4 x 4 frame, then by chaining quarter turns on a 6 x 4
 * frame. Nv21ToJpegBase64 is checked by decoding its output with OpenCV and comparing the image
 * size, and by a table of inputs that must give an empty string and a reason. Each frame is a
 * full-size luma plane followed by V/U pairs at half size both ways, so w x h takes w*h*3/2 bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "codecs/base64.h"
#include "glyphscan_frames.h"

namespace {

// A 4 x 4 NV21 frame: luma 0..15 row by row, then V/U pairs P0 P1 / P2 P3 (Pn = 100+2n, 101+2n).
std::vector<unsigned char> SmallFrame() {
    // 24 bytes: 16 luma bytes, then a 2 x 2 grid of chroma pairs at two bytes each.
    std::vector<unsigned char> f(24);
    std::iota(f.begin(), f.begin() + 16, 0);
    // Counting on from 100 gives pair n the bytes 100+2n and 101+2n, which is the layout Pairs
    // rebuilds.
    std::iota(f.begin() + 16, f.end(), 100);
    return f;
}

// Builds an expected chroma plane by listing pair indices in output order, so Pairs({2, 0}) is
// 104, 105, 100, 101; each pair moves as one unit and its two bytes never swap.
std::vector<unsigned char> Pairs(std::initializer_list<int> order) {
    std::vector<unsigned char> out;
    for (int p : order) {
        out.push_back(static_cast<unsigned char>(100 + 2 * p));
        out.push_back(static_cast<unsigned char>(101 + 2 * p));
    }
    return out;
}

// The chroma grid turns like the luma: at 90 the pair grid [[0,1],[2,3]] becomes [[2,0],[3,1]],
// matching luma row 0 being input column 0 read from the bottom (12, 8, 4, 0).
TEST(GlyphscanTurnNv21, QuarterAndHalfTurnsMoveEveryByte) {
    struct Case {
        int angle;
        std::vector<unsigned char> luma;
        std::vector<unsigned char> chroma;
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, Pairs({0, 1, 2, 3})},
        // clockwise: output row j is input column j read upwards
        {90, {12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3}, Pairs({2, 0, 3, 1})},
        {180, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, Pairs({3, 2, 1, 0})},
        {270, {3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12}, Pairs({1, 3, 0, 2})},
    };
    const std::vector<unsigned char> in = SmallFrame();
    for (const Case& c : cases) {
        std::vector<unsigned char> out(24, 0);
        ASSERT_TRUE(glyphscan::TurnNv21(in.data(), 4, 4, c.angle, out.data()));
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 16), c.luma) << c.angle;
        EXPECT_EQ(std::vector<unsigned char>(out.begin() + 16, out.end()), c.chroma) << c.angle;
    }
}

// A quarter turn swaps the sides, so a turned frame goes back in as h x w; 90+90 must equal 180,
// 180+90 must equal 270, and four quarter turns restore the input.
TEST(GlyphscanTurnNv21, NonSquareTurnsComposeAndOtherAnglesWriteNothing) {
    const int w = 6, h = 4;
    std::vector<unsigned char> in(w * h * 3 / 2);
    // i*7+3 stays below 256 for all 36 bytes, so every byte is distinct and any misplaced byte
    // breaks an equality.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> cw(in.size()), half(in.size()), ccw(in.size()), back(in.size());
    ASSERT_TRUE(glyphscan::TurnNv21(in.data(), w, h, 90, cw.data()));
    ASSERT_TRUE(glyphscan::TurnNv21(cw.data(), h, w, 90, half.data()));
    std::vector<unsigned char> direct(in.size());
    ASSERT_TRUE(glyphscan::TurnNv21(in.data(), w, h, 180, direct.data()));
    EXPECT_EQ(half, direct);
    ASSERT_TRUE(glyphscan::TurnNv21(half.data(), w, h, 90, ccw.data()));
    std::vector<unsigned char> direct270(in.size());
    ASSERT_TRUE(glyphscan::TurnNv21(in.data(), w, h, 270, direct270.data()));
    EXPECT_EQ(ccw, direct270);
    ASSERT_TRUE(glyphscan::TurnNv21(ccw.data(), h, w, 90, back.data()));
    EXPECT_EQ(back, in);

    // Only 0, 90, 180 and 270 are accepted; 360 and -90 are refused too, and the 0xAB fill proves
    // a refusal writes nothing.
    for (int angle : {45, -90, 360, 1}) {
        std::vector<unsigned char> out(in.size(), 0xAB);
        EXPECT_FALSE(glyphscan::TurnNv21(in.data(), w, h, angle, out.data())) << angle;
        EXPECT_EQ(out, std::vector<unsigned char>(in.size(), 0xAB)) << angle;
    }
}

TEST(GlyphscanNv21ToJpeg, TurnedSizesAndRefusals) {
    // A flat 64 x 48 frame; mid-grey chroma keeps the image plain.
    std::vector<unsigned char> frame(64 * 48 * 3 / 2, 128);
    struct Size {
        int angle, width, height;
    };
    for (const Size s : {Size{0, 64, 48}, Size{90, 48, 64}, Size{180, 64, 48}, Size{270, 48, 64}}) {
        // Preset so the test shows success clears the reason.
        std::string why = "stale";
        const std::string text = glyphscan::Nv21ToJpegBase64(frame.data(), frame.size(), 64, 48, 80, s.angle, why);
        ASSERT_FALSE(text.empty()) << s.angle;
        EXPECT_TRUE(why.empty());
        const std::string jpeg = base64_decode(text);
        const cv::Mat image = cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
        // Quarter turns must swap the decoded JPEG's width and height.
        EXPECT_EQ(image.cols, s.width) << s.angle;
        EXPECT_EQ(image.rows, s.height) << s.angle;
    }
    struct Refusal {
        const unsigned char* data;
        size_t length;
        int width, height, angle;
    };
    // Each row must be refused: null data, zero width, odd width, odd height, one byte short,
    // sides too large for the buffer, and an angle that is not a quarter turn.
    const Refusal refusals[] = {
        {nullptr, frame.size(), 64, 48, 0},
        {frame.data(), frame.size(), 0, 48, 0},
        {frame.data(), frame.size(), 63, 48, 90},
        {frame.data(), frame.size(), 64, 47, 0},
        {frame.data(), frame.size() - 1, 64, 48, 180},
        {frame.data(), frame.size(), 65536, 65536, 270},
        {frame.data(), frame.size(), 64, 48, 45},
    };
    for (const Refusal& r : refusals) {
        std::string why;
        // A refusal is an empty string together with a non-empty reason.
        EXPECT_EQ(glyphscan::Nv21ToJpegBase64(r.data, r.length, r.width, r.height, 80, r.angle, why), "");
        EXPECT_FALSE(why.empty()) << r.width << "x" << r.height << " angle " << r.angle;
    }
}

} // namespace
