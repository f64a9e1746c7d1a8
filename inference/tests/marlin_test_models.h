// Small test networks (engine model bytes from modelkit) and their Marlin model files, built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modelkit/NetBuilder.hpp"
#include "tlv_box.h"

namespace marlintest {

// Caffe-layout input "data" of dims {n, c, h, w}, one output "out" with the same values.
inline std::vector<uint8_t> identityNet(int n, int c, int h, int w) {
    modelkit::NetBuilder b;
    b.addInput("data", {n, c, h, w}, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("out", "data", "out", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addOutputName("out");
    return b.finish();
}

// TensorFlow-layout input "data" of dims {n, h, w, c}, output "out" (NHWC) with the same values.
inline std::vector<uint8_t> identityNetTf(int n, int h, int w, int c) {
    modelkit::NetBuilder b(MNN::NetSource_TENSORFLOW);
    b.addInput("data", {n, h, w, c}, MNN::MNN_DATA_FORMAT_NHWC);
    b.addConvertTensor("mid", "data", "mid", MNN::MNN_DATA_FORMAT_NHWC, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("out", "mid", "out", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NHWC);
    b.addOutputName("out");
    return b.finish();
}

// Caffe input "data"; internal tensors "mid1" and "mid2"; outputs named by first and second.
inline std::vector<uint8_t> twoOutputNet(int c, int h, int w, const std::string &first, const std::string &second) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, c, h, w}, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("mid1", "data", "mid1", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("mid2", "mid1", "mid2", MNN::MNN_DATA_FORMAT_NCHW, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor(first, "mid2", first, MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor(second, "data", second, MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addOutputName(first);
    b.addOutputName(second);
    return b.finish();
}

// Two Caffe inputs "data" {1, c, h, w} and "im_info" {1, 3, 1, 1}; outputs "out_data", "out_info".
inline std::vector<uint8_t> twoInputNet(int c, int h, int w) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, c, h, w}, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addInput("im_info", {1, 3, 1, 1}, MNN::MNN_DATA_FORMAT_NC4HW4);
    b.addConvertTensor("out_data", "data", "out_data", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addConvertTensor("out_info", "im_info", "out_info", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addOutputName("out_data");
    b.addOutputName("out_info");
    return b.finish();
}

// Normalisation fields of the parameter box.
struct Norm {
    int meanType = 0;
    float b = 0.0f, g = 0.0f, r = 0.0f;
    float scale = 1.0f;
};

// The stored form of a box: its length word and its packed records.
inline std::vector<unsigned char> storedBox(tlv::TlvBox &box) {
    std::vector<unsigned char> out;
    if (!box.pack()) return out;
    unsigned int n = box.getPackedBytes();
    out = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
           static_cast<unsigned char>(n)};
    out.insert(out.end(), box.getPackedBuffer(), box.getPackedBuffer() + n);
    return out;
}

inline void putNamedInt(tlv::TlvBox &box, unsigned char tag, const std::string &name, int value) {
    box.putNumbericalValue<int>(tag, tlv::TLV_TYPE_INT32, value);
    box.putSymbolValue(tag + 100, tlv::TLV_TYPE_STRING, name);
}

inline void putNamedFloat(tlv::TlvBox &box, unsigned char tag, const std::string &name, float value) {
    box.putNumbericalValue<float>(tag, tlv::TLV_TYPE_FLOAT, value);
    box.putSymbolValue(tag + 100, tlv::TLV_TYPE_STRING, name);
}

// A Marlin model file around engine model bytes: a field box with a text of fillerBytes bytes,
// the cipher-parameter box of selection 0, the parameter box, then the model.
inline std::vector<unsigned char> wrapModel(const std::vector<uint8_t> &model, const Norm &norm = Norm(),
                                            size_t fillerBytes = 8) {
    tlv::TlvBox first;
    first.putStartValue(0, 0);
    first.putSymbolValue(1, tlv::TLV_TYPE_STRING, std::string(fillerBytes, 'm'));
    first.putSymbolValue(101, tlv::TLV_TYPE_STRING, "engine");
    first.putEndValue(255, 255);
    tlv::TlvBox second;
    tlv::putTlvBoxCipher(second, 0);
    tlv::TlvBox param;
    param.putStartValue(0, 0);
    putNamedInt(param, 1, "modelSize", static_cast<int>(model.size()));
    putNamedInt(param, 2, "input_channel", 3);
    putNamedInt(param, 3, "input_h", 0);
    putNamedInt(param, 4, "input_w", 0);
    putNamedInt(param, 5, "mean_type", norm.meanType);
    putNamedFloat(param, 6, "mean_value_b", norm.b);
    putNamedFloat(param, 7, "mean_value_g", norm.g);
    putNamedFloat(param, 8, "mean_value_r", norm.r);
    putNamedFloat(param, 9, "scale_value", norm.scale);
    param.putEndValue(255, 255);

    std::vector<unsigned char> out = storedBox(first);
    std::vector<unsigned char> s = storedBox(second);
    std::vector<unsigned char> p = storedBox(param);
    out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), p.begin(), p.end());
    out.insert(out.end(), model.begin(), model.end());
    return out;
}

}  // namespace marlintest
