// Fuzzer: the declared size of an encoded image, and the decoder behind it never making an image
// larger than the bound that was checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "platform_files/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform_files::DeclaredSize d = platform_files::ReadDeclaredSize(data, size);
    if (d.status != platform_files::HeaderStatus::kSized && (d.width != 0 || d.height != 0)) std::abort();
    const int bound = 256;
    std::string error;
    const cv::Mat image = platform_files::DecodeImage(data, size, cv::IMREAD_UNCHANGED, error, bound);
    if (!image.empty() && (image.cols > bound || image.rows > bound)) std::abort();
    if (image.empty() && error.empty()) std::abort();
    return 0;
}
