// Builders of boxes and Marlin model files for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"
#include "tlv_box.h"

namespace tlvtest {

using Bytes = std::vector<unsigned char>;

// The stored form (length word and records) of a box built in memory.
inline Bytes storedBytes(tlv::TlvBox& box) {
    if (box.getPackedBuffer() == nullptr) {
        EXPECT_TRUE(box.pack());
    }
    Bytes out(4 + box.getPackedBytes());
    unsigned int n = box.getPackedBytes();
    out[0] = static_cast<unsigned char>(n >> 24);
    out[1] = static_cast<unsigned char>(n >> 16);
    out[2] = static_cast<unsigned char>(n >> 8);
    out[3] = static_cast<unsigned char>(n);
    std::copy(box.getPackedBuffer(), box.getPackedBuffer() + n, out.begin() + 4);
    return out;
}

// A valid box of exactly `stored` bytes (at least 15): start, one string record, end.
inline Bytes fillerBox(size_t stored) {
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    box.putSymbolValue(1, tlv::TLV_TYPE_STRING, std::string(stored - 15, 'x'));
    box.putEndValue(255, 255);
    return storedBytes(box);
}

struct ParamValues {
    int modelSize = 64;
    int inputChannel = 3;
    int inputH = 112;
    int inputW = 112;
    int meanType = 0;
    float meanB = 0.0f;
    float meanG = 0.0f;
    float meanR = 0.0f;
    float scale = 1.0f;
};

// A parameter box with the nine keys as the writers store them; `omit` leaves one key out.
inline Bytes paramBox(const ParamValues& v, const std::string& omit = "") {
    tlv::TlvBox box;
    box.putStartValue(0, 0);
    unsigned char tag = 1;
    auto putInt = [&](const char* name, int value) {
        if (omit != name) {
            box.putNumbericalValue<int>(tag, tlv::TLV_TYPE_INT32, value);
            box.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, name);
        }
        ++tag;
    };
    auto putFloat = [&](const char* name, float value) {
        if (omit != name) {
            box.putNumbericalValue<float>(tag, tlv::TLV_TYPE_FLOAT, value);
            box.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, name);
        }
        ++tag;
    };
    putInt("modelSize", v.modelSize);
    putInt("input_channel", v.inputChannel);
    putInt("input_h", v.inputH);
    putInt("input_w", v.inputW);
    putInt("mean_type", v.meanType);
    putFloat("mean_value_b", v.meanB);
    putFloat("mean_value_g", v.meanG);
    putFloat("mean_value_r", v.meanR);
    putFloat("scale_value", v.scale);
    box.putEndValue(255, 255);
    return storedBytes(box);
}

// Engine model bytes: a recognisable pattern.
inline Bytes modelBytes(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A complete Marlin model file: filler box, selection-0 cipher box, parameter box, model.
inline Bytes marlinFile(const ParamValues& v) {
    tlv::TlvBox cipher;
    std::string ignored = test_support::captureStdout([&] { tlv::putTlvBoxCipher(cipher, 0); });
    return concat({fillerBox(30), storedBytes(cipher), paramBox(v), modelBytes(static_cast<size_t>(v.modelSize))});
}

} // namespace tlvtest
