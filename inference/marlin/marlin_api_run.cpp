// The marlin_* functions that queue images, run the network and hand out outputs and captures.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <MNN/ImageProcess.hpp>
#include <MNN/Interpreter.hpp>
#include <MNN/Matrix.h>
#include <MNN/Tensor.hpp>

#include "flush_to_zero.h"
#include "marlin_content.h"
#include "marlin_model_file.h"
#include "platform_files/files.h"
#include "marlin_handle.h"

// Reports name the interface's source file, as before the run functions had a file of their own.
#undef MARLIN_SRC
#define MARLIN_SRC "marlin_api.cpp"

using namespace marlin;

namespace {

// Checks shared by the image pushes; prints the reason of a refusal.
bool checkPushArgs(marlin_content* handle, const char* data, int width, int height) {
    if (!requireSession(handle)) return false;
    if (data == nullptr) {
        MARLIN_ERR("Input image pointer is null!");
        return false;
    }
    if (width < 1 || height < 1) {
        MARLIN_ERR("Invalid input width or height!");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Returns 0 for every refusal, otherwise the queue length after the push, so the first image
// returns 1. bytesPerPixel gives 0 for a colour with no packed pixel size.
int marlin_push_img(marlin_content* handle, char* data, int width, int height, int colour) {
    if (!checkPushArgs(handle, data, width, height)) return 0;
    const int bpp = bytesPerPixel(colour);
    if (bpp == 0) {
        MARLIN_ERR("Not support YUV");
        return 0;
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    // The byte count must fit in an int: at 3 bytes per pixel, at most 715827882 pixels pass.
    if (pixels > INT_MAX / bpp) {
        MARLIN_ERR("Invalid input width or height!");
        return 0;
    }
    const size_t bytes = static_cast<size_t>(pixels) * bpp;
    unsigned char* copy = new (std::nothrow) unsigned char[bytes];
    if (copy == nullptr) return 0;
    // The handle owns the copy, so the caller's buffer may be reused once this returns.
    memcpy(copy, data, bytes);
    ImageInfo img;
    img.data = copy;
    img.height = height;
    img.width = width;
    img.colour = static_cast<ColorType>(colour);
    handle->images.push_back(img);
    return static_cast<int>(handle->images.size());
}

int marlin_push_img_roi(marlin_content* handle, char* data, int width, int height, int colour, int x, int y,
                        int roi_width, int roi_height) {
    if (x == 0 && y == 0 && roi_width == width && roi_height == height) {
        return marlin_push_img(handle, data, width, height, colour);
    }
    if (!checkPushArgs(handle, data, width, height)) return 0;
    if (roi_width < 1 || roi_height < 1) {
        MARLIN_ERR("Invalid ROI width or ROI height!");
        return 0;
    }
    // Besides fitting inside the image, the ROI may not start in the last column or last row. With
    // width 10, x = 9 and roi_width 1 passes the sum test (10 <= 10) but is refused by x >= 9.
    if (x < 0 || y < 0 || static_cast<int64_t>(x) + roi_width > width ||
        static_cast<int64_t>(y) + roi_height > height || x >= width - 1 || y >= height - 1) {
        MARLIN_ERR("The ROI must be in the coverage of input image!");
        return 0;
    }
    const int bpp = bytesPerPixel(colour);
    if (bpp == 0) {
        MARLIN_ERR("Not support YUV");
        return 0;
    }
    const int64_t rowBytes = static_cast<int64_t>(roi_width) * bpp;
    if (static_cast<int64_t>(roi_width) * roi_height > INT_MAX / bpp) {
        MARLIN_ERR("Invalid ROI width or ROI height!");
        return 0;
    }
    unsigned char* copy = new (std::nothrow) unsigned char[static_cast<size_t>(rowBytes * roi_height)];
    if (copy == nullptr) return 0;
    const int64_t srcStride = static_cast<int64_t>(width) * bpp;
    // Rows are copied one at a time from a stride of the full width. For example, width 100, 3
    // bytes per pixel, x 10, y 5 and roi_width 20 start at byte (5 * 100 + 10) * 3 = 1530, then
    // copy 60 bytes from every 300.
    const unsigned char* src =
        reinterpret_cast<const unsigned char*>(data) + (static_cast<int64_t>(y) * width + x) * bpp;
    for (int r = 0; r < roi_height; ++r) {
        memcpy(copy + rowBytes * r, src + srcStride * r, static_cast<size_t>(rowBytes));
    }
    ImageInfo img;
    img.data = copy;
    img.height = roi_height;
    img.width = roi_width;
    img.colour = static_cast<ColorType>(colour);
    handle->images.push_back(img);
    return static_cast<int>(handle->images.size());
}

// Returns -1 without a session or on a failed run, 0 with an empty queue, and otherwise the count
// feedQueue reports (returned unchanged when it is not positive).
int marlin_forward(marlin_content* handle) {
    if (!requireSession(handle)) return -1;
    if (handle->images.empty()) {
        MARLIN_ERR("No input image!");
        return 0;
    }
    int n = feedQueue(handle);
    if (n <= 0) return n;
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    return n;
}

int marlin_forward_direct(marlin_content* handle, float* data, int batch, int channels, int height, int width) {
    if (!requireSession(handle)) return -1;
    if (data == nullptr) {
        MARLIN_ERR("Input data pointer is null!");
        return -1;
    }
    const int dims[4] = {batch, channels, height, width};
    const int64_t count = elementCount(dims, 4);
    if (count < 0) {
        MARLIN_ERR("Invalid input size %d x %d x %d x %d!", batch, channels, height, width);
        return -1;
    }
    MNN::Tensor* in = defaultInput(handle);
    if (in == nullptr || in->dimensions() != 4) {
        MARLIN_ERR("Invalid input shape!");
        return -1;
    }
    // The input is resized only when one of the four sizes differs. The new shape follows the
    // tensor's own layout order.
    if (in->channel() != channels || in->height() != height || in->width() != width || in->batch() != batch) {
        std::vector<int> shape = isTensorflow(in) ? std::vector<int>{batch, height, width, channels}
                                                  : std::vector<int>{batch, channels, height, width};
        if (!resizeInput(handle, in, shape)) {
            MARLIN_ERR("Net resize ERROR!");
            return -1;
        }
    }
    // Recorded before the copy, so it is set even if the checks below refuse the data.
    handle->batch = batch;
    MNN::Tensor* host = inputHost(handle, in);
    // The host tensor must hold exactly batch * channels * height * width elements, the count of
    // floats copied from data.
    if (host->host<void>() == nullptr || host->elementSize() != count) {
        MARLIN_ERR("Invalid input shape!");
        return -1;
    }
    memcpy(host->host<void>(), data, static_cast<size_t>(count) * sizeof(float));
    if (!in->copyFromHostTensor(host)) {
        MARLIN_ERR("Copy into the input failed!");
        return -1;
    }
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    // Success returns the batch, not 0.
    return batch;
}

int marlin_get_output(marlin_content* handle, int* count, int** dims, int*** shapes, float*** data, char*** names) {
    if (!requireSession(handle)) return -1;
    // MNN hands the outputs back in a map ordered by name, so every array built here follows that
    // order.
    const auto& outputs = handle->interpreter->getSessionOutputAll(handle->session);
    const size_t n = outputs.size();
    if (n == 0) printf("Error: output layers num error!\n");
    handle->out_names.resize(n);
    handle->out_name_texts.resize(n);
    handle->out_hosts.resize(n);
    handle->out_data.resize(n);
    handle->out_dims.resize(n);
    handle->out_shapes.resize(n);
    handle->out_shape_ptrs.resize(n);
    size_t k = 0;
    // Each output is copied to a host tensor owned by the handle, and the data pointers point into
    // those copies. They stay valid until the next call that refills these arrays.
    for (const auto& entry : outputs) {
        handle->out_names[k] = entry.first;
        handle->out_hosts[k] = hostCopy(entry.second);
        handle->out_data[k] = handle->out_hosts[k]->host<float>();
        handle->out_dims[k] = handle->out_hosts[k]->dimensions();
        handle->out_shapes[k] = handle->out_hosts[k]->shape();
        handle->out_shape_ptrs[k] = handle->out_shapes[k].data();
        ++k;
    }
    // Name pointers are taken only after every name is stored, so each one reflects the final text
    // of its string.
    for (k = 0; k < n; ++k) handle->out_name_texts[k] = handle->out_names[k].c_str();
    if (count != nullptr) *count = static_cast<int>(n);
    if (dims != nullptr) *dims = handle->out_dims.data();
    if (shapes != nullptr) *shapes = handle->out_shape_ptrs.data();
    if (data != nullptr) *data = handle->out_data.data();
    if (names != nullptr) *names = const_cast<char**>(handle->out_name_texts.data());
    // Zero outputs still return the (empty) arrays but report -1.
    return n == 0 ? -1 : 0;
}

int marlin_get_output_shape(marlin_content* handle, int* count, int** dims, int*** shapes) {
    if (!requireSession(handle)) return -1;
    const auto& outputs = handle->interpreter->getSessionOutputAll(handle->session);
    const size_t n = outputs.size();
    if (n == 0) printf("Error: output layers num error!\n");
    // These arrays are shared with marlin_get_output, so this call replaces the dims and shapes an
    // earlier marlin_get_output handed out, though not its data pointers. Shapes are read from the
    // session tensors, without host copies.
    handle->out_dims.resize(n);
    handle->out_shapes.resize(n);
    handle->out_shape_ptrs.resize(n);
    size_t k = 0;
    for (const auto& entry : outputs) {
        handle->out_dims[k] = entry.second->dimensions();
        handle->out_shapes[k] = entry.second->shape();
        handle->out_shape_ptrs[k] = handle->out_shapes[k].data();
        ++k;
    }
    if (count != nullptr) *count = static_cast<int>(n);
    if (dims != nullptr) *dims = handle->out_dims.data();
    if (shapes != nullptr) *shapes = handle->out_shape_ptrs.data();
    return n == 0 ? -1 : 0;
}

int marlin_forward_get_mid_fea(marlin_content* handle, int n_names, char** names, int** dims_out, int*** shapes_out,
                               float*** data_out) {
    if (!requireSession(handle)) return -1;
    if (!checkNames(n_names, names)) return -1;
    if (handle->images.empty()) {
        MARLIN_ERR("No input image!");
        return 0;
    }
    // Queued images are fed first, then one capture run records the named layers, and
    // handOutCapture sets the three output pointers. The return is the fed image count.
    int n = feedQueue(handle);
    if (n <= 0) return n;
    MNN::ErrorCode code = captureRun(handle, n_names, names);
    if (code != MNN::NO_ERROR) {
        MARLIN_ERR("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    handOutCapture(handle, dims_out, shapes_out, data_out);
    return n;
}

int marlin_forward_multi(marlin_content* handle, int n, char** names, int* dims, int** shapes, float** data) {
    if (!requireSession(handle)) return -1;
    if (feedInputs(handle, n, names, dims, shapes, data) != 0) return -1;
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    // Unlike marlin_forward, success returns 0 rather than a count.
    return 0;
}

int marlin_forward_multi_get_mid_fea(marlin_content* handle, int n, char** names, int* dims, int** shapes, float** data,
                                     int n_names, char** feature_names, int** dims_out, int*** shapes_out,
                                     float*** data_out) {
    if (!requireSession(handle)) return -1;
    if (!checkNames(n_names, feature_names)) return -1;
    if (feedInputs(handle, n, names, dims, shapes, data) != 0) return -1;
    MNN::ErrorCode code = captureRun(handle, n_names, feature_names);
    if (code != MNN::NO_ERROR) {
        MARLIN_ERR("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    handOutCapture(handle, dims_out, shapes_out, data_out);
    return 0;
}

int marlin_get_input(marlin_content* handle, int* count, char*** names, int** dims, int*** shapes) {
    if (!requireSession(handle)) return -1;
    const std::map<std::string, MNN::Tensor*> inputs = handle->interpreter->getSessionInputAll(handle->session);
    handle->in_names.clear();
    handle->in_name_texts.clear();
    handle->in_dims.clear();
    handle->in_shapes.clear();
    handle->in_shape_ptrs.clear();
    for (const auto& entry : inputs) {
        handle->in_names.push_back(entry.first);
        handle->in_dims.push_back(entry.second->dimensions());
        handle->in_shapes.push_back(entry.second->shape());
    }
    // Pointers are taken only after every push_back, because growing a vector can move the strings
    // stored in it and change their text addresses.
    for (size_t k = 0; k < handle->in_names.size(); ++k) {
        handle->in_name_texts.push_back(handle->in_names[k].c_str());
        handle->in_shape_ptrs.push_back(handle->in_shapes[k].data());
    }
    // The arrays stay valid until the next marlin_get_input call clears them.
    if (count != nullptr) *count = static_cast<int>(inputs.size());
    if (names != nullptr) *names = const_cast<char**>(handle->in_name_texts.data());
    if (dims != nullptr) *dims = handle->in_dims.data();
    if (shapes != nullptr) *shapes = handle->in_shape_ptrs.data();
    return 0;
}

} // extern "C"
