/*
 * Parses the header of a Marlin model file. It measures two leading TLV boxes, then reads the
 * parameter box after them through get_param and the readNumber wrappers around the TLV lookups.
 * It then checks that the engine model of modelSize bytes fits both INT_MAX and the bytes
 * available. On success marlin_read_file_info fills in the offsets and sizes and, when mean_type
 * or the scale calls for it, the per-channel means and scales used to normalise the input.
 */
#include "marlin_model_file.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "tlv_box.h"

// Reports from this file name the file itself, while the handle code reports the interface's file
// name instead.
#define MARLIN_SRC __FILE_NAME__

namespace marlin {

namespace {

// The means' keys, in the order of the means list.
const char* const kMeanKeys[] = {"mean_value_b", "mean_value_g", "mean_value_r"};

} // namespace

// Forwards to the TLV lookup by key name with no length bound; the overload below limits the
// lookup to available bytes.
template <typename T>
bool readNumber(const void* box, const std::string& key, T& value) {
    return tlv::readNumberFromTlvBox<T>(box, key, value);
}

template <typename T>
bool readNumber(const void* box, size_t available, const std::string& key, T& value) {
    return tlv::readNumberFromTlvBox<T>(box, available, key, value);
}

// Only the int and float forms are instantiated here, which are the two types the parameter box is
// read with.
template bool readNumber<int>(const void*, const std::string&, int&);
template bool readNumber<float>(const void*, const std::string&, float&);
template bool readNumber<int>(const void*, size_t, const std::string&, int&);
template bool readNumber<float>(const void*, size_t, const std::string&, float&);

// Passes TLV_UNKNOWN_LENGTH as the bound, so the box's extent comes from its own size fields
// alone.
int get_param(const void* box, data_param& param, int& size) {
    return get_param(box, tlv::TLV_UNKNOWN_LENGTH, param, size);
}

int get_param(const void* box, size_t available, data_param& param, int& size) {
    // The size is measured before any key is read, so it is set even when a later key fails; the
    // caller treats a size of 0 or less as an unreadable box.
    size = static_cast<int>(tlv::readSizeOfTlvBox(box, available));
    if (!readNumber<int>(box, available, "modelSize", param.modelSize)) return -1;
    if (!readNumber<int>(box, available, "input_channel", param.input_channel)) return -1;
    if (!readNumber<int>(box, available, "input_h", param.input_h)) return -1;
    if (!readNumber<int>(box, available, "input_w", param.input_w)) return -1;
    if (!readNumber<int>(box, available, "mean_type", param.mean_type)) return -1;
    // Cleared first so that a reused param ends with exactly three means, in kMeanKeys order.
    param.means.clear();
    for (const char* key : kMeanKeys) {
        float mean = 0.0f;
        if (!readNumber<float>(box, available, key, mean)) return -1;
        param.means.push_back(mean);
    }
    if (!readNumber<float>(box, available, "scale_value", param.scale)) return -1;
    return 0;
}

int marlin_read_file_info(const void* data, marlin_file_info& info) {
    return marlin_read_file_info(data, tlv::TLV_UNKNOWN_LENGTH, info);
}

int marlin_read_file_info(const void* data, size_t available, marlin_file_info& info) {
    // Reset first, so that after any failure the caller sees the defaults (no normalisation,
    // scales of 1) and no values left from an earlier call.
    info = marlin_file_info();
    if (data == nullptr) {
        printf("Error: the model data is nullptr, %s:%d\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // A leading box that is not valid measures 0 bytes; the next one is sought at the same place.
    info.first_box_bytes = tlv::readSizeOfTlvBox(bytes, available);
    size_t offset = info.first_box_bytes;
    // Each box is measured from where the previous one ended; for example, boxes of 40 and 0 bytes
    // put the parameter box at offset 40.
    info.second_box_bytes = tlv::readSizeOfTlvBox(bytes + offset, available - offset);
    offset += info.second_box_bytes;

    int paramBytes = 0;
    if (get_param(bytes + offset, available - offset, info.param, paramBytes) != 0 || paramBytes <= 0) {
        printf("Error: the parameter box of the model cannot be read, %s:%d\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    info.param_box_bytes = static_cast<unsigned int>(paramBytes);
    offset += info.param_box_bytes;

    const data_param& param = info.param;
    if (param.modelSize <= 0) {
        printf("Error: invalid modelSize %d, %s:%d\n", param.modelSize, MARLIN_SRC, __LINE__);
        return -1;
    }
    // Summed in 64 bits so that offset plus modelSize cannot wrap before the INT_MAX check; for
    // example, offset 200 with modelSize 1000 gives 1200, which must fit both INT_MAX and
    // available.
    uint64_t total = static_cast<uint64_t>(offset) + static_cast<uint64_t>(param.modelSize);
    if (total > static_cast<uint64_t>(INT_MAX)) {
        printf("Error: the model file is too large (%llu bytes), %s:%d\n", static_cast<unsigned long long>(total),
               MARLIN_SRC, __LINE__);
        return -1;
    }
    if (total > available) {
        printf("Error: the model of %d bytes runs past the end of the data (%llu of %llu bytes), %s:%d\n",
               param.modelSize, static_cast<unsigned long long>(total), static_cast<unsigned long long>(available),
               MARLIN_SRC, __LINE__);
        return -1;
    }
    // A mean_type of 2 is refused outright; only 0 and 1 change what is copied below.
    if (param.mean_type == 2) {
        printf("Error: mean_type 2 is not supported, %s:%d\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    // A value that is not finite would turn every input value into NaN or infinity.
    if (!std::isfinite(param.scale)) {
        printf("Error: scale_value %g is not a finite number, %s:%d\n", static_cast<double>(param.scale), MARLIN_SRC,
               __LINE__);
        return -1;
    }
    // Means are checked only for mean_type 1, the only case in which they are copied below, and at
    // most three are checked because kMeanKeys names three.
    for (size_t c = 0; param.mean_type == 1 && c < param.means.size() && c < 3; ++c) {
        if (!std::isfinite(param.means[c])) {
            printf("Error: %s %g is not a finite number, %s:%d\n", kMeanKeys[c], static_cast<double>(param.means[c]),
                   MARLIN_SRC, __LINE__);
            return -1;
        }
    }
    // The model starts right after the parameter box, and total_bytes covers everything up to the
    // model's end.
    info.model_offset = offset;
    info.model_size = param.modelSize;
    info.total_bytes = static_cast<int>(total);

    // Normalisation is on when there are means to subtract or the scale is not 1. For example,
    // mean_type 0 with scale 0.5 sets use_norm, leaves every mean at 0 and sets all four scales to
    // 0.5.
    if (param.mean_type != 0 || static_cast<double>(param.scale) != 1.0) {
        if (param.mean_type == 1) {
            // param.means holds three values, so only the first three of the MEAN_NUM slots can be
            // filled; the fourth stays 0.
            for (size_t c = 0; c < param.means.size() && c < MEAN_NUM; ++c) info.means[c] = param.means[c];
        }
        // All MEAN_NUM scales share the single scale_value, even though at most three means are
        // set.
        for (float& s : info.scales) s = param.scale;
        info.use_norm = true;
    }
    return 0;
}

} // namespace marlin
