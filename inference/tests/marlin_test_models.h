// Small test networks (engine model bytes from modelkit) and their Marlin model files, built in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marlin.h"
#include "marlin_content.h"
#include "modelkit/NetBuilder.hpp"
#include "tlv_box.h"
#include "tlv_test_util.h"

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
inline std::vector<uint8_t> twoOutputNet(int c, int h, int w, const std::string& first, const std::string& second) {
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

// A Marlin model file around engine model bytes: a field box with a text of fillerBytes bytes,
// the cipher-parameter box of selection 0, the parameter box, then the model.
// The parameter box's input fields, which the engine model's own input overrides.
struct DeclaredInput {
    int channels = 3, height = 0, width = 0;
};

inline std::vector<unsigned char> wrapModel(const std::vector<uint8_t>& model, const Norm& norm = Norm(),
                                            size_t fillerBytes = 8, const DeclaredInput& declared = DeclaredInput()) {
    tlv::TlvBox first;
    first.putStartValue(0, 0);
    first.putSymbolValue(1, tlv::TLV_TYPE_STRING, std::string(fillerBytes, 'm'));
    first.putSymbolValue(101, tlv::TLV_TYPE_STRING, "engine");
    first.putEndValue(255, 255);
    tlv::TlvBox second;
    tlv::putTlvBoxCipher(second, 0);
    tlvtest::ParamValues param;
    param.modelSize = static_cast<int>(model.size());
    param.inputChannel = declared.channels;
    param.inputH = declared.height;
    param.inputW = declared.width;
    param.meanType = norm.meanType;
    param.meanB = norm.b;
    param.meanG = norm.g;
    param.meanR = norm.r;
    param.scale = norm.scale;
    return tlvtest::concat(
        {tlvtest::storedBytes(first), tlvtest::storedBytes(second), tlvtest::paramBox(param), model});
}

// The handle inside a Marlin object (its only member).
inline marlin_content* handleOf(Marlin& m) {
    return *reinterpret_cast<marlin_content**>(&m);
}

// A Marlin object loaded from memory with a test network.
struct Net {
    explicit Net(const std::vector<uint8_t>& model, const Norm& norm = Norm()) : net(CPU, 0, {}) {
        file = wrapModel(model, norm);
        size = net.InitModelMem(file.data(), file.size());
    }
    std::vector<unsigned char> file;
    Marlin net;
    int size = -1;
};

} // namespace marlintest
