// Model-building helpers for the added operator types (Reverse, HS, ReLU6_CAFFE_MN, the types
// without CPU execution), the fused hard activations of convolutions and N-D Interp.
#ifndef MODELKIT_ADDITIONS_HPP
#define MODELKIT_ADDITIONS_HPP

#include <string>
#include <vector>

#include "modelkit/NetBuilder.hpp"

namespace modelkit {

inline MNN::OpT* addReverse(NetBuilder& b, const std::string& name, const std::string& input, const std::string& output,
                            int axis = 0) {
    MNN::OpParameterUnion param;
    auto p = new MNN::ReverseParamT;
    p->axis = axis;
    param.type = MNN::OpParameter_ReverseParam;
    param.value = p;
    return b.addOp(name, MNN::OpType_Reverse, {input}, {output}, std::move(param));
}

// Hard swish (HS) and hard sigmoid (ReLU6_CAFFE_MN): no parameters.
inline MNN::OpT* addHardSwish(NetBuilder& b, const std::string& name, const std::string& input,
                              const std::string& output) {
    return b.addOp(name, MNN::OpType_HS, {input}, {output});
}

inline MNN::OpT* addHardSigmoid(NetBuilder& b, const std::string& name, const std::string& input,
                                const std::string& output) {
    return b.addOp(name, MNN::OpType_ReLU6_CAFFE_MN, {input}, {output});
}

// Sets the fused hard sigmoid / hard swish flags of a convolution op made by addConvolution.
inline bool setFusedHardActivation(MNN::OpT* conv, bool hardSigmoid, bool hardSwish) {
    if (conv == nullptr) return false;
    auto p = conv->main.AsConvolution2D();
    if (p == nullptr || p->common == nullptr) return false;
    p->common->fuseHardSigmoid = hardSigmoid;
    p->common->fuseHardSwish = hardSwish;
    return true;
}

// Interp with every field the N-D paths read (type: 1 nearest, 2 linear, 3 cubic, 4 area).
struct InterpSpec {
    int resizeType = 1;
    float widthScale = 0.0f, heightScale = 0.0f, depthScale = 0.0f;
    int outputWidth = 0, outputHeight = 0, outputDepth = 0;
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

inline MNN::InterpT* makeInterp(const InterpSpec& s) {
    auto p = new MNN::InterpT;
    p->resizeType = s.resizeType;
    p->widthScale = s.widthScale;
    p->heightScale = s.heightScale;
    p->depthScale = s.depthScale;
    p->outputWidth = s.outputWidth;
    p->outputHeight = s.outputHeight;
    p->outputDepth = s.outputDepth;
    p->alignCorners = s.alignCorners;
    p->halfPixelCenters = s.halfPixelCenters;
    return p;
}

inline MNN::OpT* addInterp(NetBuilder& b, const std::string& name, const std::string& input, const std::string& output,
                           const InterpSpec& s) {
    MNN::OpParameterUnion param;
    param.type = MNN::OpParameter_Interp;
    param.value = makeInterp(s);
    return b.addOp(name, MNN::OpType_Interp, {input}, {output}, std::move(param));
}

// An op of any added type with the given parameter table (or none), e.g. GRU with ExtParam131T.
template <typename T>
inline MNN::OpT* addAddedTypeOp(NetBuilder& b, const std::string& name, MNN::OpType type,
                                const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                T* table) {
    MNN::OpParameterUnion param;
    if (table != nullptr) {
        param.type = MNN::OpParameterUnionTraits<T>::enum_value;
        param.value = table;
    }
    return b.addOp(name, type, inputs, outputs, std::move(param));
}

} // namespace modelkit

#endif
