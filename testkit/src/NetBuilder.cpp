// NetBuilder: MNN model files from ops over named tensors.
#include "modelkit/NetBuilder.hpp"

#include "platform_files/files.h"

#include <cstdio>

namespace modelkit {

// Every net gets the given source type and the fixed bizCode "MNN" before any op is added.
NetBuilder::NetBuilder(MNN::NetSource source) {
    mNet.sourceType = source;
    mNet.bizCode = "MNN";
}

// Names are the only link between ops: the first mention appends to tensorName, later ones return
// the same index, so if addInput("input") gets 0, a convolution reading "input" also gets 0.
int NetBuilder::tensor(const std::string& name) {
    auto iter = mIndex.find(name);
    if (iter != mIndex.end()) return iter->second;
    // The index is the name's position in tensorName, which holds because mIndex and tensorName
    // grow only together here.
    const int index = (int)mNet.tensorName.size();
    mNet.tensorName.push_back(name);
    mIndex[name] = index;
    return index;
}

MNN::OpT* NetBuilder::addOp(const std::string& name, MNN::OpType type, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, MNN::OpParameterUnion param) {
    std::unique_ptr<MNN::OpT> op(new MNN::OpT);
    op->name = name;
    op->type = type;
    // Inputs are resolved before outputs, so an unseen input name gets its index ahead of the op's
    // own outputs.
    for (auto& in : inputs) op->inputIndexes.push_back(tensor(in));
    for (auto& out : outputs) op->outputIndexes.push_back(tensor(out));
    // The union's value pointer now belongs to the op.
    op->main = std::move(param);
    // Ops keep call order, which is the order they are packed; the returned pointer stays valid
    // while the builder lives, since the vector holds unique_ptrs and growth moves those, not the
    // ops.
    mNet.oplists.push_back(std::move(op));
    return mNet.oplists.back().get();
}

MNN::OpT* NetBuilder::addInput(const std::string& name, const std::vector<int>& dims, MNN::MNN_DATA_FORMAT format,
                               MNN::DataType type) {
    MNN::OpParameterUnion param;
    auto input = new MNN::InputT;
    input->dims = dims;
    input->dformat = format;
    input->dtype = type;
    param.type = MNN::OpParameter_Input;
    param.value = input;
    // An input op has no inputs and one output tensor named like the op itself.
    return addOp(name, MNN::OpType_Input, {}, {name}, std::move(param));
}

MNN::OpT* NetBuilder::addConst(const std::string& name, const std::vector<int>& dims, const std::vector<float>& values,
                               MNN::MNN_DATA_FORMAT format) {
    MNN::OpParameterUnion param;
    auto blob = new MNN::BlobT;
    blob->dims = dims;
    blob->dataFormat = format;
    blob->dataType = MNN::DataType_DT_FLOAT;
    // dims and values are stored as given; nothing checks that the dims' product matches
    // values.size().
    blob->float32s = values;
    param.type = MNN::OpParameter_Blob;
    param.value = blob;
    return addOp(name, MNN::OpType_Const, {}, {name}, std::move(param));
}

// Same as addConst with an int32 blob; FaceNets uses it for the eight Padding amounts.
MNN::OpT* NetBuilder::addConstInt(const std::string& name, const std::vector<int>& dims, const std::vector<int>& values,
                                  MNN::MNN_DATA_FORMAT format) {
    MNN::OpParameterUnion param;
    auto blob = new MNN::BlobT;
    blob->dims = dims;
    blob->dataFormat = format;
    blob->dataType = MNN::DataType_DT_INT32;
    blob->int32s = values;
    param.type = MNN::OpParameter_Blob;
    param.value = blob;
    return addOp(name, MNN::OpType_Const, {}, {name}, std::move(param));
}

MNN::OpT* NetBuilder::addConvolution(const std::string& name, const std::string& input, const std::string& output,
                                     const ConvParams& params, const std::vector<float>& weight,
                                     const std::vector<float>& bias, MNN::OpType type) {
    MNN::OpParameterUnion param;
    auto conv = new MNN::Convolution2DT;
    // Every ConvParams field is copied into a fresh common block, so defaults left in params, such
    // as dilation, group, padMode and pads, reach the file unchanged.
    conv->common.reset(new MNN::Convolution2DCommonT);
    auto& c = *conv->common;
    c.outputCount = params.outputCount;
    c.inputCount = params.inputCount;
    c.kernelX = params.kernelX;
    c.kernelY = params.kernelY;
    c.strideX = params.strideX;
    c.strideY = params.strideY;
    c.dilateX = params.dilateX;
    c.dilateY = params.dilateY;
    c.padX = params.padX;
    c.padY = params.padY;
    c.group = params.group;
    c.padMode = params.padMode;
    c.relu = params.relu;
    c.relu6 = params.relu6;
    c.pads = params.pads;
    conv->weight = weight;
    conv->bias = bias;
    param.type = MNN::OpParameter_Convolution2D;
    param.value = conv;
    // The op type comes from the caller, so one parameter block serves an ordinary or a depthwise
    // convolution.
    return addOp(name, type, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addPool(const std::string& name, const std::string& input, const std::string& output,
                              MNN::PoolType type, int kernel, int stride, int pad, MNN::PoolPadType padType,
                              bool global) {
    MNN::OpParameterUnion param;
    auto pool = new MNN::PoolT;
    pool->type = type;
    // Kernel, stride and pad are square: one value sets both axes.
    pool->kernelX = pool->kernelY = kernel;
    pool->strideX = pool->strideY = stride;
    pool->padX = pool->padY = pad;
    pool->padType = padType;
    pool->isGlobal = global;
    param.type = MNN::OpParameter_Pool;
    param.value = pool;
    return addOp(name, MNN::OpType_Pooling, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addReLU(const std::string& name, const std::string& input, const std::string& output,
                              float slope) {
    MNN::OpParameterUnion param;
    auto relu = new MNN::ReluT;
    relu->slope = slope;
    param.type = MNN::OpParameter_Relu;
    param.value = relu;
    return addOp(name, MNN::OpType_ReLU, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addSoftmax(const std::string& name, const std::string& input, const std::string& output,
                                 int axis) {
    MNN::OpParameterUnion param;
    // Softmax and concat both carry their axis in an Axis parameter.
    auto a = new MNN::AxisT;
    a->axis = axis;
    param.type = MNN::OpParameter_Axis;
    param.value = a;
    return addOp(name, MNN::OpType_Softmax, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addConcat(const std::string& name, const std::vector<std::string>& inputs,
                                const std::string& output, int axis) {
    MNN::OpParameterUnion param;
    auto a = new MNN::AxisT;
    a->axis = axis;
    param.type = MNN::OpParameter_Axis;
    param.value = a;
    return addOp(name, MNN::OpType_Concat, inputs, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addEltwise(const std::string& name, const std::vector<std::string>& inputs,
                                 const std::string& output, MNN::EltwiseType type, const std::vector<float>& coeff) {
    MNN::OpParameterUnion param;
    auto e = new MNN::EltwiseT;
    e->type = type;
    e->coeff = coeff;
    param.type = MNN::OpParameter_Eltwise;
    param.value = e;
    return addOp(name, MNN::OpType_Eltwise, inputs, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addBinary(const std::string& name, const std::string& a, const std::string& b,
                                const std::string& output, MNN::BinaryOpOperation operation) {
    MNN::OpParameterUnion param;
    auto op = new MNN::BinaryOpT;
    op->opType = operation;
    // The element type is fixed to float whatever the inputs hold.
    op->T = MNN::DataType_DT_FLOAT;
    param.type = MNN::OpParameter_BinaryOp;
    param.value = op;
    return addOp(name, MNN::OpType_BinaryOp, {a, b}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addReshape(const std::string& name, const std::string& input, const std::string& output,
                                 const std::vector<int>& dims, MNN::MNN_DATA_FORMAT dimType) {
    MNN::OpParameterUnion param;
    auto r = new MNN::ReshapeT;
    r->dims = dims;
    r->dimType = dimType;
    param.type = MNN::OpParameter_Reshape;
    param.value = r;
    return addOp(name, MNN::OpType_Reshape, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addScale(const std::string& name, const std::string& input, const std::string& output,
                               const std::vector<float>& scale, const std::vector<float>& bias) {
    MNN::OpParameterUnion param;
    auto s = new MNN::ScaleT;
    // The channel count is taken from scale's length; bias is stored without a length check.
    s->channels = (int)scale.size();
    s->scaleData = scale;
    s->biasData = bias;
    param.type = MNN::OpParameter_Scale;
    param.value = s;
    return addOp(name, MNN::OpType_Scale, {input}, {output}, std::move(param));
}

MNN::OpT* NetBuilder::addConvertTensor(const std::string& name, const std::string& input, const std::string& output,
                                       MNN::MNN_DATA_FORMAT source, MNN::MNN_DATA_FORMAT dest) {
    MNN::OpParameterUnion param;
    auto info = new MNN::TensorConvertInfoT;
    info->source = source;
    info->dest = dest;
    param.type = MNN::OpParameter_TensorConvertInfo;
    param.value = info;
    return addOp(name, MNN::OpType_ConvertTensor, {input}, {output}, std::move(param));
}

std::vector<uint8_t> packNet(const MNN::NetT& net) {
    flatbuffers::FlatBufferBuilder builder(1024);
    // ForceDefaults writes fields even when they equal the schema default, so every set value
    // appears in the buffer.
    builder.ForceDefaults(true);
    auto root = MNN::Net::Pack(builder, &net);
    MNN::FinishNetBuffer(builder, root);
    // The bytes are copied out because the builder's storage is released when it goes out of
    // scope.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::vector<uint8_t> NetBuilder::finish() const {
    // Packs afresh on each call, so finish can be called again after more ops are added.
    return packNet(mNet);
}

bool NetBuilder::save(const std::string& path) const {
    std::string error;
    // Only success is reported; the message ReplaceFile writes into error is not passed back.
    return platform_files::ReplaceFile(path, finish(), error);
}

} // namespace modelkit
