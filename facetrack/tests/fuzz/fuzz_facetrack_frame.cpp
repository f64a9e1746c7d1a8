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

#include "core/intake.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_fakes.h"

namespace {

qmFaceDetTrack::FaceDetTrack_Impl& Detector() {
    static qmFaceDetTrack::fakes::FakeEngines engines;
    static qmFaceDetTrack::FaceDetTrack_Impl detector(engines.factory());
    return detector;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // a file header may claim a huge picture: keep the decoder's allocations small
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "4194304", 1);
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

    qm_image img;
    img.data = pixels.empty() ? nullptr : pixels.data();
    img.length = length;
    img.width = width;
    img.height = height;
    img.format = format;
    img.angle = static_cast<qm_image_angle>(angle);
    img.mirror = static_cast<qm_image_mirror>(mirror);
    FaceDetTrack_Impl& det = Detector();
    cv::Mat bgr(1, 1, CV_8UC3);
    const int code = det.Image2BGR(img, bgr);
    if (code != 0 && code != intake::kFrameRefused) std::abort();
    if (code == 0) {
        if (bgr.type() != CV_8UC3 || bgr.empty()) std::abort();
        cv::Mat full;
        const int cols = bgr.cols;
        const int rows = bgr.rows;
        const float fscale = det.TransformImg(bgr, full, img.angle, img.mirror, level);
        if (!(fscale > 0.0f) || fscale != det.fscale || bgr.cols < 1 || bgr.rows < 1) std::abort();
        if (static_cast<int64_t>(full.cols) * full.rows != static_cast<int64_t>(cols) * rows) std::abort();
    }
    return 0;
}
