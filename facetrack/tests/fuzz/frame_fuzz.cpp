// Frames of any declared size, format and length through the conversion, mirror, turn and scale.
// Input: width (2 bytes), height (2), format (1, signed), length (4, signed), angle (1, signed),
// mirror (1, signed), level (1, signed), then the pixel bytes. The buffer holds exactly the
// declared length (fewer bytes when the input runs short, the length following them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "intake.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // a file header may claim a huge picture: keep the decoder's allocations small
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4194304", 1);
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace qmFaceDetTrack;
    const size_t kHeader = 12;
    if (size < kHeader) return 0;
    const int width = data[0] | (data[1] << 8);
    const int height = data[2] | (data[3] << 8);
    const int format = static_cast<int8_t>(data[4]);
    int32_t length = 0;
    std::memcpy(&length, data + 5, sizeof(length));
    const int angle = static_cast<int8_t>(data[9]);
    const int mirror = static_cast<int8_t>(data[10]);
    const int level = static_cast<int8_t>(data[11]);
    const size_t available = size - kHeader;
    if (length > 0 && static_cast<size_t>(length) > available) length = static_cast<int32_t>(available);
    // a length of 0 means "trust the caller", so it comes without pixels to trust
    std::vector<unsigned char> pixels(length > 0 ? static_cast<size_t>(length) : 0u);
    if (!pixels.empty()) std::memcpy(pixels.data(), data + kHeader, pixels.size());

    cv::Mat bgr(1, 1, CV_8UC3);
    const int code = intake::ConvertFrame(pixels.empty() ? nullptr : pixels.data(), length, width, height, format,
                                          bgr);
    if (code != 0 && code != intake::kFrameRefused) std::abort();
    if (code == 0) {
        if (bgr.type() != CV_8UC3 || bgr.empty()) std::abort();
        cv::Mat full;
        const int cols = bgr.cols;
        const int rows = bgr.rows;
        const float fscale = intake::TransformFrame(bgr, full, angle, mirror, level, false);
        if (!(fscale > 0.0f) || bgr.cols < 1 || bgr.rows < 1) std::abort();
        if (static_cast<int64_t>(full.cols) * full.rows != static_cast<int64_t>(cols) * rows) std::abort();
    }
    return 0;
}
