/*
 * Converts an NV21 camera frame to a base64 JPEG. It checks the sides and the byte length, turns
 * the luma plane and the interleaved V/U plane a quarter counter-clockwise into a new buffer, then
 * has OpenCV convert it to BGR and encode it.
 */
#include "nv21_jpeg.h"

#include <cstdint>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "codecs/base64.h"

namespace qmFaceDetTrack {

namespace {

// Even sides are needed because each V/U pair covers a 2 x 2 block of luma.
bool SideOk(int side) {
    return side >= 2 && side <= kNv21MaxSide && side % 2 == 0;
}

// out(x', y') = in(W - 1 - y', x'): the output is H wide and W high; the V/U plane turns the same
// way in units of one V/U pair.
void TurnCounterClockwise(const unsigned char* in, int W, int H, unsigned char* out) {
    for (int y = 0; y < W; ++y) {
        const unsigned char* col = in + (W - 1 - y);
        unsigned char* row = out + static_cast<size_t>(y) * H;
        for (int x = 0; x < H; ++x) row[x] = col[static_cast<size_t>(x) * W];
    }
    // The V/U plane has W/2 pairs per row (W bytes) and H/2 rows; after the turn a row holds H/2
    // pairs, that is H bytes.
    const int cw = W / 2, ch = H / 2;
    const unsigned char* inC = in + static_cast<size_t>(W) * H;
    unsigned char* outC = out + static_cast<size_t>(W) * H;
    for (int y = 0; y < cw; ++y) {
        const unsigned char* col = inC + 2 * static_cast<size_t>(cw - 1 - y);
        unsigned char* row = outC + static_cast<size_t>(y) * ch * 2;
        for (int x = 0; x < ch; ++x) {
            const unsigned char* pair = col + static_cast<size_t>(x) * W;
            row[2 * x] = pair[0];
            row[2 * x + 1] = pair[1];
        }
    }
}

} // namespace

std::string Nv21ToJpegBase64(const unsigned char* frame, size_t length, int width, int height, int quality) {
    if (frame == nullptr || !SideOk(width) || !SideOk(height)) return std::string();
    const uint64_t need = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
    if (static_cast<uint64_t>(length) < need) return std::string();
    std::vector<unsigned char> turned(static_cast<size_t>(need));
    TurnCounterClockwise(frame, width, height, turned.data());
    // The turned frame is H wide and W high, so its NV21 Mat has W*3/2 rows of H bytes: a 640 x
    // 480 input gives 960 rows of 480, and bgr comes out 640 rows by 480.
    const cv::Mat yuv(width + width / 2, height, CV_8UC1, turned.data());
    cv::Mat bgr;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV21);
    if (bgr.empty()) return std::string();
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality}) || jpeg.empty()) return std::string();
    return base64_encode(jpeg.data(), jpeg.size());
}

} // namespace qmFaceDetTrack
