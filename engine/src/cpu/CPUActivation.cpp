// Element-wise activations: ReLU (with slope), ReLU6, Sigmoid, TanH, PReLU, Dropout, UnaryOp.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "compute/Vec4.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Input and output share shape and layout (the default shape rule), so the raw buffers line up.
class CPUUnaryFloat : public Execution {
public:
    // kRelu reads mA as the slope for negative inputs, and kRelu6 clamps to [mA, mB]. kCopy only
    // copies. kUnary dispatches on mUnary, and the other kinds ignore it.
    enum Kind { kRelu, kRelu6, kSigmoid, kTanh, kCopy, kUnary };
    CPUUnaryFloat(Backend* b, Kind kind, float a = 0.0f, float c = 0.0f, int unaryType = 0)
        : Execution(b), mKind(kind), mA(a), mB(c), mUnary(unaryType) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        if (TensorUtils::getFormat(input) != TensorUtils::getFormat(output) ||
            input->elementSize() != output->elementSize()) {
            return COMPUTE_SIZE_ERROR;
        }
        // For NC4HW4 the count includes the pad lanes, because getRawElements rounds channels up
        // to 4. Taking the smaller count of the two tensors keeps every index inside both buffers.
        const size_t n = std::min(TensorUtils::getRawElements(input), TensorUtils::getRawElements(output));
        // Non-float inputs are accepted only for kCopy, which copies bytes, and for kUnary, which
        // goes to the int32 path. Every other kind on a non-float input returns NOT_SUPPORT.
        if (mKind == kCopy || !kernels::isFloat32(input)) {
            if (mKind != kCopy && mKind != kUnary) return NOT_SUPPORT;
            if (mKind == kUnary && !kernels::isFloat32(input)) return unaryInt(input, output, n);
            // Dropout may run in place; when both tensors share one buffer there is nothing to
            // copy.
            if (input->host<void>() != output->host<void>())
                std::memcpy(output->host<void>(), input->host<void>(), n * input->getType().bytes());
            return NO_ERROR;
        }
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        const Kind kind = mKind;
        const float a = mA, c = mB;
        const int unary = mUnary;
        // Set by any slice whose unaryFloat call finds no case for the operation. The error is
        // reported only after all slices have finished.
        std::atomic<bool> ok(true);
        // Each slice [b, e) is disjoint from the others and works element-wise, so the slices can
        // run in any order.
        kernels::parallelRange(backend(), n, [&](size_t b, size_t e) {
            switch (kind) {
                case kRelu:
                    for (size_t i = b; i < e; ++i) dst[i] = src[i] > 0.0f ? src[i] : src[i] * a;
                    break;
                case kRelu6:
                    for (size_t i = b; i < e; ++i) dst[i] = std::min(std::max(src[i], a), c);
                    break;
                case kSigmoid:
                    for (size_t i = b; i < e; ++i) dst[i] = 1.0f / (1.0f + std::exp(-src[i]));
                    break;
                case kTanh:
                    for (size_t i = b; i < e; ++i) dst[i] = std::tanh(src[i]);
                    break;
                case kUnary:
                    if (!unaryFloat(unary, src + b, dst + b, e - b)) ok.store(false);
                    break;
                default:
                    break;
            }
        });
        // The loops also wrote the pad lanes, and a function such as sigmoid turns a pad value of
        // 0 into 0.5. Resetting the lanes after the pass keeps them as the layout expects.
        kernels::zeroPadLanes(output);
        return ok.load() ? NO_ERROR : NOT_SUPPORT;
    }

    // This checks the numeric range of the enum. An operation inside the range that has no case
    // below is still caught at run time through ok.
    static bool supported(int type) { return type >= UnaryOpOperation_ABS && type <= UnaryOpOperation_EXPM1; }

private:
    static bool unaryFloat(int type, const float* s, float* d, size_t n) {
        switch (type) {
#define UNARY_CASE(op, expr)                                 \
    case op:                                                 \
        for (size_t i = 0; i < n; ++i) {                     \
            const float x = s[i];                            \
            d[i] = (expr);                                   \
        }                                                    \
        return true;
            // In BNLL, the branch for x > 0 computes log(1 + e^x) as x + log1p(e^-x). This avoids
            // overflow: for x = 100, e^100 exceeds the float range, while e^-100 does not. SIGN
            // gives -1, 0 or 1, and both NaN comparisons are false, so NaN gives 0. ROUND uses the
            // current rounding mode; under the default mode 2.5 becomes 2.
            UNARY_CASE(UnaryOpOperation_ABS, std::fabs(x))
            UNARY_CASE(UnaryOpOperation_NEG, -x)
            UNARY_CASE(UnaryOpOperation_FLOOR, std::floor(x))
            UNARY_CASE(UnaryOpOperation_CEIL, std::ceil(x))
            UNARY_CASE(UnaryOpOperation_SQUARE, x * x)
            UNARY_CASE(UnaryOpOperation_SQRT, std::sqrt(x))
            UNARY_CASE(UnaryOpOperation_RSQRT, 1.0f / std::sqrt(x))
            UNARY_CASE(UnaryOpOperation_EXP, std::exp(x))
            UNARY_CASE(UnaryOpOperation_LOG, std::log(x))
            UNARY_CASE(UnaryOpOperation_SIN, std::sin(x))
            UNARY_CASE(UnaryOpOperation_COS, std::cos(x))
            UNARY_CASE(UnaryOpOperation_TAN, std::tan(x))
            UNARY_CASE(UnaryOpOperation_ASIN, std::asin(x))
            UNARY_CASE(UnaryOpOperation_ACOS, std::acos(x))
            UNARY_CASE(UnaryOpOperation_ATAN, std::atan(x))
            UNARY_CASE(UnaryOpOperation_RECIPROCAL, 1.0f / x)
            UNARY_CASE(UnaryOpOperation_LOG1P, std::log1p(x))
            UNARY_CASE(UnaryOpOperation_BNLL, x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)))
            UNARY_CASE(UnaryOpOperation_ACOSH, std::acosh(x))
            UNARY_CASE(UnaryOpOperation_SINH, std::sinh(x))
            UNARY_CASE(UnaryOpOperation_ASINH, std::asinh(x))
            UNARY_CASE(UnaryOpOperation_ATANH, std::atanh(x))
            UNARY_CASE(UnaryOpOperation_SIGN, (float)((x > 0.0f) - (x < 0.0f)))
            UNARY_CASE(UnaryOpOperation_ROUND, std::nearbyint(x))
            UNARY_CASE(UnaryOpOperation_COSH, std::cosh(x))
            UNARY_CASE(UnaryOpOperation_ERF, std::erf(x))
            UNARY_CASE(UnaryOpOperation_ERFC, std::erfc(x))
            UNARY_CASE(UnaryOpOperation_EXPM1, std::expm1(x))
#undef UNARY_CASE
            case UnaryOpOperation_ERFINV:
                for (size_t i = 0; i < n; ++i) d[i] = erfinv(s[i]);
                return true;
            default:
                return false;
        }
    }

    static float erfinv(float y) {
        // The negated test also catches NaN, since every comparison with NaN is false. An input of
        // exactly ±1 maps to ±infinity, and anything else outside (-1, 1) maps to NaN.
        if (!(y > -1.0f && y < 1.0f)) {
            if (y == 1.0f) return INFINITY;
            if (y == -1.0f) return -INFINITY;
            return NAN;
        }
        // Initial guess, then Newton steps on erf(x) - y.
        const double a = 0.147;
        // The closed-form guess is computed in double; the sign of y is restored with copysign.
        // Example: for y = 0, ln is 0 and the square root term is sqrt(t - t) = 0, so x = 0 and
        // the Newton steps leave it unchanged.
        const double ln = std::log(1.0 - (double)y * y);
        const double t = 2.0 / (M_PI * a) + ln / 2.0;
        double x = std::copysign(std::sqrt(std::sqrt(t * t - ln / a) - t), (double)y);
        for (int i = 0; i < 3; ++i) {
            const double err = std::erf(x) - y;
            // Each Newton step divides the residual by the derivative of erf, which is 2/sqrt(pi)
            // * e^(-x^2).
            x -= err / (2.0 / std::sqrt(M_PI) * std::exp(-x * x));
        }
        return (float)x;
    }

    ErrorCode unaryInt(const Tensor* input, Tensor* output, size_t n) {
        // Only int32 is handled. Other non-float types, such as int8 or float16, return
        // NOT_SUPPORT.
        if (input->getType().code != halide_type_int || input->getType().bits != 32) return NOT_SUPPORT;
        const int32_t* s = input->host<int32_t>();
        int32_t* d = output->host<int32_t>();
        for (size_t i = 0; i < n; ++i) {
            // Widening to 64 bits lets ABS, NEG and SQUARE be computed without int32 overflow
            // before the result is narrowed.
            const int64_t x = s[i];
            switch (mUnary) {
                case UnaryOpOperation_ABS:
                    d[i] = (int32_t)(x < 0 ? -x : x);
                    break;
                case UnaryOpOperation_NEG:
                    d[i] = (int32_t)(-x);
                    break;
                case UnaryOpOperation_SQUARE:
                    // Only the low 32 bits of the square are kept. For example, 65536 * 65536 =
                    // 2^32 stores 0.
                    d[i] = (int32_t)(uint32_t)(uint64_t)(x * x);
                    break;
                case UnaryOpOperation_SIGN:
                    d[i] = (int32_t)((x > 0) - (x < 0));
                    break;
                default:
                    // mUnary is the same for every element, so an unsupported operation returns on
                    // the first element before anything is written.
                    return NOT_SUPPORT;
            }
        }
        return NO_ERROR;
    }

    Kind mKind;
    float mA, mB;
    int mUnary;
};

// Per-channel slope; the channel of an element depends on the layout.
class CPUPRelu : public Execution {
public:
    CPUPRelu(Backend* b, std::vector<float> slope) : Execution(b), mSlope(std::move(slope)) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        if (!kernels::isFloat32(input) || TensorUtils::getFormat(input) != TensorUtils::getFormat(output))
            return NOT_SUPPORT;
        const TensorLayout l = TensorUtils::layout(input);
        // A single slope applies to every channel. Otherwise there must be at least one slope per
        // channel; any extra slopes are never read.
        if (mSlope.size() != 1 && (int)mSlope.size() < l.channel) {
            printf("PReLU: %zu slopes for %d channels\n", mSlope.size(), l.channel);
            return INPUT_DATA_ERROR;
        }
        const float* src = input->host<float>();
        float* dst = output->host<float>();
        auto slopeOf = [&](int c) { return mSlope.size() == 1 ? mSlope[0] : mSlope[c]; };
        const MNN_DATA_FORMAT fmt = TensorUtils::getFormat(input);
        const size_t area = (size_t)l.area;
        if (fmt == MNN_DATA_FORMAT_NC4HW4) {
            // Slices run over the packed positions, so a few channels still spread over every thread.
            const int cb = kernels::upDiv(l.channel, 4);
            // A position is one 4-float group: the four lanes of one channel block at one plane
            // offset. Positions are ordered as batch, then channel block, then plane.
            const size_t positions = (size_t)l.batch * cb * area;
            kernels::parallelRange(backend(), positions, [&](size_t b, size_t e) {
                for (size_t i = b; i < e;) {
                    // A slice may start or end inside a block, so end stops the inner loop at the
                    // block edge, and the slope vector is rebuilt for each block. Example: channel
                    // 6 and area 10 give cb 2. Position i = 13 lies in block 1, so z = 1; its
                    // lanes use the slopes of channels 4 and 5, and the two pad lanes get slope 0.
                    const size_t block = i / area;
                    const size_t end = std::min(e, (block + 1) * area);
                    const int z = (int)(block % (size_t)cb);
                    float s4[4];
                    for (int j = 0; j < 4; ++j) s4[j] = (z * 4 + j) < l.channel ? slopeOf(z * 4 + j) : 0.0f;
                    const compute::Vec4 slope = compute::Vec4::load(s4), zero(0.0f);
                    const float* s = src + i * 4;
                    float* d = dst + i * 4;
                    for (size_t k = 0, count = end - i; k < count; ++k) {
                        const compute::Vec4 v = compute::Vec4::load(s + k * 4);
                        // The positive part max(v, 0) is kept, and the negative part min(v, 0) is
                        // scaled by the lane's slope.
                        compute::Vec4::fma(compute::Vec4::max(v, zero), compute::Vec4::min(v, zero), slope)
                            .store(d + k * 4);
                    }
                    i = end;
                }
            });
        } else if (fmt == MNN_DATA_FORMAT_NHWC && input->dimensions() == 4) {
            // For a 4-D NHWC tensor, layout reports channel as the last extent and area as H*W.
            // The channel of an element is therefore its index modulo channel. This path runs on
            // one thread.
            const size_t n = (size_t)l.batch * area;
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < l.channel; ++c) {
                    const float v = src[i * l.channel + c];
                    dst[i * l.channel + c] = v > 0.0f ? v : v * slopeOf(c);
                }
        } else {
            // This covers NCHW and NHWC tensors of other ranks: each (batch, channel) pair owns a
            // contiguous plane of area elements.
            for (int b = 0; b < l.batch; ++b)
                for (int c = 0; c < l.channel; ++c) {
                    const float k = slopeOf(c);
                    const size_t off = ((size_t)b * l.channel + c) * area;
                    for (size_t p = 0; p < area; ++p) {
                        const float v = src[off + p];
                        dst[off + p] = v > 0.0f ? v : v * k;
                    }
                }
        }
        return NO_ERROR;
    }

private:
    std::vector<float> mSlope;
};

class CPUActivationCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        switch (op->type()) {
            case OpType_ReLU: {
                const auto p = op->main_as_Relu();
                // A ReLU without parameters gets slope 0, which is the plain max(x, 0).
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kRelu, p != nullptr ? p->slope() : 0.0f);
            }
            case OpType_ReLU6: {
                const auto p = op->main_as_Relu6();
                // A ReLU6 without parameters clamps to the range [0, 6].
                const float lo = p != nullptr ? p->minValue() : 0.0f;
                const float hi = p != nullptr ? p->maxValue() : 6.0f;
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kRelu6, lo, hi);
            }
            case OpType_Sigmoid:
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kSigmoid);
            case OpType_TanH:
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kTanh);
            case OpType_Dropout:
                // Dropout at inference copies its input unchanged, whatever the element type.
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kCopy);
            case OpType_UnaryOp: {
                const auto p = op->main_as_UnaryOp();
                const int type = p != nullptr ? (int)p->opType() : 0;
                if (!CPUUnaryFloat::supported(type)) {
                    printf("UnaryOp: operation %d is not supported\n", type);
                    return nullptr;
                }
                return new CPUUnaryFloat(backend, CPUUnaryFloat::kUnary, 0.0f, 0.0f, type);
            }
            case OpType_PReLU: {
                const auto p = op->main_as_PRelu();
                // A PReLU without slopes gets no execution. CPUBackend::onCreate then reports the
                // op as unsupported.
                if (p == nullptr || p->slope() == nullptr || p->slope()->size() == 0) return nullptr;
                return new CPUPRelu(backend, std::vector<float>(p->slope()->begin(), p->slope()->end()));
            }
            default:
                return nullptr;
        }
    }
};

}  // namespace

// addCreator keeps the first creator registered for each op type.
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_ReLU);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_ReLU6);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_Sigmoid);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_TanH);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_Dropout);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_UnaryOp);
REGISTER_CPU_OP_CREATOR(CPUActivationCreator, OpType_PReLU);

}  // namespace MNN
