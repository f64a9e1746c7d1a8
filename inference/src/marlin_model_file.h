// Reader of a Marlin model file: two leading TLV boxes, the parameter box with nine named
// numbers, then the engine model of modelSize bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#define MEAN_NUM 4

namespace marlin {

// The nine values of a parameter box.
struct data_param {
    int input_channel = 0;
    int input_h = 0;
    int input_w = 0;
    int mean_type = 0;
    int modelSize = 0;
    float scale = 1.0f;
    std::vector<float> means; // blue, green, red
};

// One named number of the box at box (T = int or float).
template <typename T>
bool readNumber(const void* box, const std::string& key, T& value);
template <typename T>
bool readNumber(const void* box, size_t available, const std::string& key, T& value);

// Reads the nine keys of the parameter box at box and sets size to the box's stored size.
// 0 on success, -1 when a key cannot be read (the box's field table is printed then).
int get_param(const void* box, data_param& param, int& size);
int get_param(const void* box, size_t available, data_param& param, int& size);

// What a load takes from a Marlin model file before any engine object exists.
struct marlin_file_info {
    unsigned int first_box_bytes = 0;
    unsigned int second_box_bytes = 0;
    unsigned int param_box_bytes = 0;
    size_t model_offset = 0; // where the engine model starts
    int model_size = 0;      // modelSize
    int total_bytes = 0;     // bytes the whole file occupies
    data_param param;
    // Normalisation of the network input: (pixel - means[c]) * scales[c] when use_norm is set.
    bool use_norm = false;
    float means[MEAN_NUM] = {0.0f, 0.0f, 0.0f, 0.0f};
    float scales[MEAN_NUM] = {1.0f, 1.0f, 1.0f, 1.0f};
};

// Walks the sections of the Marlin model file at data, of which at most available bytes may be
// read (pass tlv::TLV_UNKNOWN_LENGTH when the caller does not know the length).
// 0 on success, -1 for a file that cannot be loaded.
int marlin_read_file_info(const void* data, size_t available, marlin_file_info& info);
int marlin_read_file_info(const void* data, marlin_file_info& info);

} // namespace marlin
