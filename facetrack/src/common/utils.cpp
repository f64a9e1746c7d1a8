/*
 * Holds image and number helpers. A pair of functions marks and checks an 8-bit image by writing a
 * channel-by-channel value pattern into its bottom-right pixel. The other helpers strip trailing
 * slashes from a path and apply the logistic function to each element of a vector.
 */
#include "common/utils.h"

#include <cmath>

#include "common/outils.h"

namespace qmFaceDetTrack {
namespace utils {

namespace os = quillmore_frontend_detect_liveness_module::os;

std::string drop_slash_suffix_of_path(const std::string& path) {
    std::string out = os::ChangeFileSep(path);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

namespace {

unsigned char* bottomRight(const cv::Mat& img) {
    // The pointer addresses the first channel of the last pixel of the last row. The const_cast
    // lets labelImage write through it into its own clone.
    return const_cast<unsigned char*>(img.ptr<unsigned char>(img.rows - 1)) +
           static_cast<size_t>(img.cols - 1) * img.channels();
}

bool labelable(const cv::Mat& img) {
    return !img.empty() && img.dims == 2 && img.depth() == CV_8U;
}

} // namespace

int labelImage(const cv::Mat& in, cv::Mat& out, int mode, int value) {
    if (!labelable(in)) return -1;
    out = in.clone();
    if (mode != 1) {
        unsigned char* px = bottomRight(out);
        // Channel c gets value - c truncated to a byte, so value 200 on three channels writes 200,
        // 199 and 198, and value 0 gives 255 on channel 1.
        for (int c = 0; c < out.channels(); ++c) px[c] = static_cast<unsigned char>(value - c);
    }
    return 0;
}

int checkImageLabel(const cv::Mat& img, int mode, int value) {
    // Mode 1 skips the check and always returns 0, matching labelImage, which writes no label in
    // that mode.
    if (mode == 1) return 0;
    if (!labelable(img)) return -1;
    const unsigned char* px = bottomRight(img);
    for (int c = 0; c < img.channels(); ++c) {
        // Returns ~c for the first channel that does not match, so a mismatch on channel 1 returns
        // -2.
        if (px[c] != static_cast<unsigned char>(value - c)) return ~c;
    }
    return 0;
}

std::vector<float> sigmoid(const std::vector<float>& x) {
    std::vector<float> out;
    out.reserve(x.size());
    for (float v : x) out.push_back(1.0f / (1.0f + std::exp(-v)));
    return out;
}

} // namespace utils
} // namespace qmFaceDetTrack
