// UnaryOp: element-wise math functions on float data (abs, neg, square and sign also on int32).
#include <cmath>
#include <cstdio>

#include "compute/Elementwise.hpp"
#include "cpu/CPUActivation.hpp"

namespace MNN {

namespace {

// Float data goes through apply with the op type fixed at construction; other element types go to
// onOtherType, where int32 works for four of the types.
class CPUUnary : public CPUActivation {
public:
    CPUUnary(Backend* b, int unaryType) : CPUActivation(b), mUnary(unaryType) {}

protected:
    // Returns false, leaving dst unwritten, when the stored type has no float case.
    bool apply(const float* src, float* dst, size_t n) const override { return unaryFloat(mUnary, src, dst, n); }

    ErrorCode onOtherType(const Tensor* input, Tensor* output, size_t n) override { return unaryInt(input, output, n); }

public:
    // Checks only that the value lies in the ABS..EXPM1 range; a type inside it without a float
    // case passes here and then makes unaryFloat return false.
    static bool supported(int type) { return type >= UnaryOpOperation_ABS && type <= UnaryOpOperation_EXPM1; }

private:
    static bool unaryFloat(int type, const float* s, float* d, size_t n) {
        switch (type) {
#define UNARY_CASE(op, expr)             \
    case op:                             \
        for (size_t i = 0; i < n; ++i) { \
            const float x = s[i];        \
            d[i] = (expr);               \
        }                                \
        return true;
            UNARY_CASE(UnaryOpOperation_ABS, std::fabs(x))
            UNARY_CASE(UnaryOpOperation_NEG, -x)
            UNARY_CASE(UnaryOpOperation_FLOOR, std::floor(x))
            UNARY_CASE(UnaryOpOperation_CEIL, std::ceil(x))
            UNARY_CASE(UnaryOpOperation_SQUARE, x * x)
            UNARY_CASE(UnaryOpOperation_SQRT, std::sqrt(x))
            UNARY_CASE(UnaryOpOperation_RSQRT, 1.0f / std::sqrt(x))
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
            case UnaryOpOperation_EXP:
                // EXP goes to compute::expFloats for the whole array rather than a per-element
                // loop.
                compute::expFloats(s, d, n);
                return true;
            case UnaryOpOperation_ERFINV:
                for (size_t i = 0; i < n; ++i) d[i] = erfinv(s[i]);
                return true;
            default:
                return false;
        }
    }

    // Gives +inf at 1, -inf at -1 and NaN for any other value outside (-1, 1), NaN included since
    // the negated test holds for it. Inside that interval, a closed-form estimate is refined by
    // three Newton steps in double.
    static float erfinv(float y) {
        if (!(y > -1.0f && y < 1.0f)) {
            if (y == 1.0f) return INFINITY;
            if (y == -1.0f) return -INFINITY;
            return NAN;
        }
        // Initial guess, then Newton steps on erf(x) - y.
        const double a = 0.147;
        const double ln = std::log(1.0 - (double)y * y);
        const double t = 2.0 / (M_PI * a) + ln / 2.0;
        double x = std::copysign(std::sqrt(std::sqrt(t * t - ln / a) - t), (double)y);
        for (int i = 0; i < 3; ++i) {
            const double err = std::erf(x) - y;
            // Divides the error by erf's derivative, 2/sqrt(pi) * exp(-x*x).
            x -= err / (2.0 / std::sqrt(M_PI) * std::exp(-x * x));
        }
        return (float)x;
    }

    // Rejects any type but 32-bit signed int. An unsupported op is reported at the first element,
    // so with n of 0 it returns NO_ERROR.
    ErrorCode unaryInt(const Tensor* input, Tensor* output, size_t n) {
        if (input->getType().code != halide_type_int || input->getType().bits != 32) return NOT_SUPPORT;
        const int32_t* s = input->host<int32_t>();
        int32_t* d = output->host<int32_t>();
        for (size_t i = 0; i < n; ++i) {
            // Widened to 64 bits so negating and squaring happen without int32 overflow before
            // narrowing.
            const int64_t x = s[i];
            switch (mUnary) {
                case UnaryOpOperation_ABS:
                    d[i] = (int32_t)(x < 0 ? -x : x);
                    break;
                case UnaryOpOperation_NEG:
                    d[i] = (int32_t)(-x);
                    break;
                case UnaryOpOperation_SQUARE:
                    // Keeps the low 32 bits: 65536 squared is 2^32, which becomes 0.
                    d[i] = (int32_t)(uint32_t)(uint64_t)(x * x);
                    break;
                case UnaryOpOperation_SIGN:
                    d[i] = (int32_t)((x > 0) - (x < 0));
                    break;
                default:
                    return NOT_SUPPORT;
            }
        }
        return NO_ERROR;
    }

    int mUnary;
};

class CPUUnaryCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_UnaryOp();
        // A missing UnaryOp parameter is read as type 0 and goes through the same range check.
        const int type = p != nullptr ? (int)p->opType() : 0;
        if (!CPUUnary::supported(type)) {
            printf("UnaryOp: operation %d is not supported\n", type);
            return nullptr;
        }
        return new CPUUnary(backend, type);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUUnaryCreator, OpType_UnaryOp);

} // namespace MNN
