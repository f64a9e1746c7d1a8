// NetBuilder: builds an MNN model (ops over named tensors, weights as arrays) and serialises it in
// the layout MNN's converter writes: one op list in run order, the tensor name list indexed by the
// ops, parameters in the op's union member.
#ifndef MODELKIT_NETBUILDER_HPP
#define MODELKIT_NETBUILDER_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MNN_generated.h"

namespace modelkit {

// Common convolution parameters (MNN's Convolution2DCommon).
struct ConvParams {
    int outputCount = 1;
    int inputCount = 1;
    int kernelX = 1, kernelY = 1;
    int strideX = 1, strideY = 1;
    int dilateX = 1, dilateY = 1;
    int padX = 0, padY = 0;
    int group = 1;
    MNN::PadMode padMode = MNN::PadMode_CAFFE;
    bool relu = false;
    bool relu6 = false;
    // Explicit pads, empty for none.
    std::vector<int> pads;
};

class NetBuilder {
public:
    explicit NetBuilder(MNN::NetSource source = MNN::NetSource_CAFFE);

    // Index of a tensor name, added to the name list on first use.
    int tensor(const std::string& name);
    const std::vector<std::string>& tensorNames() const { return mNet.tensorName; }

    // Any op: inputs and outputs by tensor name; `param` is moved into the op (may be empty).
    MNN::OpT* addOp(const std::string& name, MNN::OpType type, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, MNN::OpParameterUnion param = MNN::OpParameterUnion());

    // Input op with stored dims (N, C, H, W for NC4HW4 / NCHW, N, H, W, C for NHWC).
    MNN::OpT* addInput(const std::string& name, const std::vector<int>& dims,
                       MNN::MNN_DATA_FORMAT format = MNN::MNN_DATA_FORMAT_NC4HW4,
                       MNN::DataType type = MNN::DataType_DT_FLOAT);
    // Const op holding float or int32 values.
    MNN::OpT* addConst(const std::string& name, const std::vector<int>& dims, const std::vector<float>& values,
                       MNN::MNN_DATA_FORMAT format = MNN::MNN_DATA_FORMAT_NCHW);
    MNN::OpT* addConstInt(const std::string& name, const std::vector<int>& dims, const std::vector<int>& values,
                          MNN::MNN_DATA_FORMAT format = MNN::MNN_DATA_FORMAT_NCHW);

    // Convolution (type Convolution, ConvolutionDepthwise, Deconvolution or DeconvolutionDepthwise).
    // Weights in MNN's order: [outputCount][inputCount / group][kernelY][kernelX] for convolutions.
    MNN::OpT* addConvolution(const std::string& name, const std::string& input, const std::string& output,
                             const ConvParams& params, const std::vector<float>& weight, const std::vector<float>& bias,
                             MNN::OpType type = MNN::OpType_Convolution);

    MNN::OpT* addPool(const std::string& name, const std::string& input, const std::string& output, MNN::PoolType type,
                      int kernel, int stride, int pad = 0, MNN::PoolPadType padType = MNN::PoolPadType_CAFFE,
                      bool global = false);
    MNN::OpT* addReLU(const std::string& name, const std::string& input, const std::string& output, float slope = 0.0f);
    MNN::OpT* addSoftmax(const std::string& name, const std::string& input, const std::string& output, int axis = 1);
    MNN::OpT* addConcat(const std::string& name, const std::vector<std::string>& inputs, const std::string& output,
                        int axis = 1);
    MNN::OpT* addEltwise(const std::string& name, const std::vector<std::string>& inputs, const std::string& output,
                         MNN::EltwiseType type, const std::vector<float>& coeff = {});
    MNN::OpT* addBinary(const std::string& name, const std::string& a, const std::string& b, const std::string& output,
                        MNN::BinaryOpOperation op);
    MNN::OpT* addReshape(const std::string& name, const std::string& input, const std::string& output,
                         const std::vector<int>& dims, MNN::MNN_DATA_FORMAT dimType = MNN::MNN_DATA_FORMAT_NCHW);
    MNN::OpT* addScale(const std::string& name, const std::string& input, const std::string& output,
                       const std::vector<float>& scale, const std::vector<float>& bias);
    MNN::OpT* addConvertTensor(const std::string& name, const std::string& input, const std::string& output,
                               MNN::MNN_DATA_FORMAT source, MNN::MNN_DATA_FORMAT dest);

    void setBizCode(const std::string& bizCode) { mNet.bizCode = bizCode; }
    // Names the model lists as its outputs (optional: unread tensors are outputs anyway).
    void addOutputName(const std::string& name) { mNet.outputName.push_back(name); }
    MNN::NetT& net() { return mNet; }

    // The serialised model.
    std::vector<uint8_t> finish() const;
    // Writes the model to a file; false when it cannot be written.
    bool save(const std::string& path) const;

private:
    MNN::NetT mNet;
    std::map<std::string, int> mIndex;
};

// Serialises a net given through the object API.
std::vector<uint8_t> packNet(const MNN::NetT& net);

} // namespace modelkit

#endif
