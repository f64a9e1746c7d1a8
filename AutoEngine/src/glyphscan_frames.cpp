/*
 * Turns NV21 frames by quarter turns and encodes them as base64 JPEG. NV21 is a full-size luma
 * plane followed by half-size interleaved V/U pairs. TurnNv21 turns both planes with the same
 * template, using Pair as the cell so each V/U pair moves as one. Nv21ToJpegBase64 checks its
 * input, turns the frame into a scratch buffer when needed and converts it through OpenCV; a
 * failure returns "" and puts the reason in why.
 */
#include "glyphscan_frames.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cardfront/card_front_api.h"
#include "codecs/base64.h"

namespace glyphscan {

namespace {

// Clockwise quarter: out(x', y') = in(y', H - 1 - x'); the output is H wide and W high.
template <typename Cell>
void TurnPlaneClockwise(const Cell* in, size_t w, size_t h, Cell* out) {
    // Trace with W 3 and H 2: output row 0 reads input column 0 bottom up, so in(0, 1) lands at
    // out(0, 0).
    for (size_t y = 0; y < w; ++y) {
        Cell* row = out + y * h;
        for (size_t x = 0; x < h; ++x) row[x] = in[(h - 1 - x) * w + y];
    }
}

// Counter-clockwise quarter: out(x', y') = in(W - 1 - y', x').
template <typename Cell>
void TurnPlaneCounterClockwise(const Cell* in, size_t w, size_t h, Cell* out) {
    for (size_t y = 0; y < w; ++y) {
        Cell* row = out + y * h;
        const Cell* col = in + (w - 1 - y);
        for (size_t x = 0; x < h; ++x) row[x] = col[x * w];
    }
}

// Reversing the whole plane is the half turn.
template <typename Cell>
void TurnPlaneHalf(const Cell* in, size_t count, Cell* out) {
    for (size_t i = 0; i < count; ++i) out[i] = in[count - 1 - i];
}

struct Pair {
    unsigned char v, u;
};
// Keeps the chroma plane walkable as an array of two-byte pairs.
static_assert(sizeof(Pair) == 2, "a V/U pair is two bytes");

} // namespace

// Only angles 0, 90, 180 and 270 are taken. Sizes are not checked, so both buffers must hold width
// × height × 3 / 2 bytes and must not overlap.
bool TurnNv21(const unsigned char* in, int width, int height, int angle, unsigned char* out) {
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) return false;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const size_t luma = w * h;
    const size_t cw = w / 2, ch = h / 2;
    const Pair* inC = reinterpret_cast<const Pair*>(in + luma);
    Pair* outC = reinterpret_cast<Pair*>(out + luma);
    switch (angle) {
        case 0:
            std::copy(in, in + luma * 3 / 2, out);
            break;
        case 90:
            TurnPlaneClockwise(in, w, h, out);
            TurnPlaneClockwise(inC, cw, ch, outC);
            break;
        case 180:
            TurnPlaneHalf(in, luma, out);
            TurnPlaneHalf(inC, cw * ch, outC);
            break;
        default:
            TurnPlaneCounterClockwise(in, w, h, out);
            TurnPlaneCounterClockwise(inC, cw, ch, outC);
            break;
    }
    return true;
}

std::string Nv21ToJpegBase64(const unsigned char* frame, size_t length, int width, int height, int quality, int angle,
                             std::string& why) {
    why.clear();
    if (frame == nullptr) {
        why = "no frame buffer";
        return std::string();
    }
    const uint64_t need = cardfront::FrameBytes(width, height, cardfront::kFormatNv21);
    if (need == 0) {
        why = "frame size must be even and above 0";
        return std::string();
    }
    // The SIZE_MAX test matters where size_t is narrower than 64 bits.
    if (static_cast<uint64_t>(length) < need || need > SIZE_MAX) {
        why = "frame buffer shorter than the frame";
        return std::string();
    }
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) {
        why = "angle must be 0, 90, 180 or 270";
        return std::string();
    }
    try {
        const bool swap = angle == 90 || angle == 270;
        // Quarter turns swap the sizes, so 640 × 480 at 90 gives an image 480 wide and 640 high.
        const int outW = swap ? height : width, outH = swap ? width : height;
        std::vector<unsigned char> turned;
        const unsigned char* nv21 = frame;
        if (angle != 0) {
            turned.resize(static_cast<size_t>(need));
            TurnNv21(frame, width, height, angle, turned.data());
            nv21 = turned.data();
        }
        // Wraps the bytes without copying; cvtColor only reads them.
        const cv::Mat yuv(outH * 3 / 2, outW, CV_8UC1, const_cast<unsigned char*>(nv21));
        cv::Mat bgr;
        cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV21);
        std::vector<unsigned char> jpeg;
        // quality goes to OpenCV unchecked.
        if (bgr.empty() || !cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality}) || jpeg.empty()) {
            why = "JPEG encoding failed";
            return std::string();
        }
        return base64_encode(jpeg.data(), jpeg.size());
    } catch (const std::exception& e) {
        why = std::string("conversion failed: ") + e.what();
    } catch (...) {
        why = "conversion failed";
    }
    return std::string();
}

} // namespace glyphscan
