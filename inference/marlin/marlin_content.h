// The network handle behind the marlin_* functions and the Marlin class.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "marlin.h"

namespace MNN {
class Interpreter;
class Session;
class Tensor;
namespace CV {
class ImageProcess;
} // namespace CV
} // namespace MNN

#define MARLIN_MEAN_NUM 4

#define MARLIN_SRC __FILE_NAME__

// Argument and state errors: the message, then the place of the report, then a flush.
#define MARLIN_ERR(...)                                    \
    do {                                                   \
        fprintf(stderr, __VA_ARGS__);                      \
        fprintf(stderr, "@%s:%d\n", MARLIN_SRC, __LINE__); \
        fflush(stderr);                                    \
    } while (0)

// One queued image; the handle owns the pixel copy.
struct ImageInfo {
    unsigned char* data = nullptr;
    int height = 0;
    int width = 0;
    ColorType colour = MARLIN_COLOR_GRAY;
};

struct marlin_content {
    DeviceType device = CPU;
    int thread_count = 1;
    std::vector<int> cores;
    bool loaded = false;
    bool use_norm = false;
    float means[MARLIN_MEAN_NUM] = {0.0f, 0.0f, 0.0f, 0.0f};
    float scales[MARLIN_MEAN_NUM] = {1.0f, 1.0f, 1.0f, 1.0f};
    int batch = 0;
    std::vector<ImageInfo> images;
    MNN::Interpreter* interpreter = nullptr;
    MNN::Session* session = nullptr;

    // Kept between runs: the image converter of each queued colour (for an input of
    // process_channels channels) and the host copy of the default input (of shape in_host_shape).
    std::shared_ptr<MNN::CV::ImageProcess> processes[MARLIN_COLOR_BGRA + 1];
    int process_channels = 0;
    std::shared_ptr<MNN::Tensor> in_host;
    std::vector<int> in_host_shape;

    // Input listing.
    std::vector<std::string> in_names;
    std::vector<const char*> in_name_texts;
    std::vector<int> in_dims;
    std::vector<std::vector<int>> in_shapes;
    std::vector<int*> in_shape_ptrs;

    // Outputs.
    std::vector<std::string> out_names;
    std::vector<const char*> out_name_texts;
    std::vector<std::shared_ptr<MNN::Tensor>> out_hosts;
    std::vector<float*> out_data;
    std::vector<int> out_dims;
    std::vector<std::vector<int>> out_shapes;
    std::vector<int*> out_shape_ptrs;

    // Intermediate features.
    std::vector<std::shared_ptr<MNN::Tensor>> mid_hosts;
    std::vector<float*> mid_data;
    std::vector<int> mid_dims;
    std::vector<std::vector<int>> mid_shapes;
    std::vector<int*> mid_shape_ptrs;

    ~marlin_content();
};
