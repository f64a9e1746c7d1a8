// BinaryOp with broadcasting, on float and int32 values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "compute/Elementwise.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"
#include "shape/BinaryOpUtils.hpp"

namespace MNN {

namespace {

// Declared here and specialised below for float and int32 only, the two element types the
// execution accepts.
template <typename T>
inline T floorMod(T x, T y);
template <>
inline float floorMod(float x, float y) {
    // Floored remainder, which takes the sign of y; for x = -7, y = 3, floor(-2.33) = -3, so the
    // result is -7 - (-9) = 2.
    return x - std::floor(x / y) * y;
}
template <>
inline int32_t floorMod(int32_t x, int32_t y) {
    // A zero divisor yields 0 instead of reaching the integer divide.
    if (y == 0) return 0;
    // Any x modulo -1 is 0, so returning it here loses nothing.
    if (y == -1) return 0; // avoids INT_MIN % -1
    // C++ % truncates toward zero, so r takes the sign of x; when that differs from y's sign,
    // adding y moves it into floored form. For x = -7, y = 3: -7 % 3 = -1, and -1 + 3 = 2. For x =
    // 7, y = -3: 1 becomes -2.
    int32_t r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return r;
}

template <typename T>
inline T floorDiv(T x, T y);
template <>
inline float floorDiv(float x, float y) {
    return std::floor(x / y);
}
template <>
inline int32_t floorDiv(int32_t x, int32_t y) {
    if (y == 0) return 0;
    // Dividing by -1 is done as a negation in 64 bits, so the one overflowing int32 quotient,
    // INT_MIN / -1, never reaches the int32 divide.
    if (y == -1) return (int32_t)(-(int64_t)x);
    // Truncating quotient, lowered by one when inexact and the signs differ; -7 / 3 gives -2, the
    // remainder -1 is nonzero and the signs differ, so the result is -3.
    int32_t q = x / y;
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return q;
}

template <typename T>
inline T truncDiv(T x, T y) {
    // The generic form serves float, where plain division already gives the real quotient.
    return x / y;
}
template <>
inline int32_t truncDiv(int32_t x, int32_t y) {
    if (y == 0) return 0;
    if (y == -1) return (int32_t)(-(int64_t)x);
    return x / y;
}

template <typename T>
inline T truncMod(T x, T y);
template <>
inline float truncMod(float x, float y) {
    // std::fmod keeps the sign of x, unlike floorMod: fmod(-7, 3) is -1 where floorMod gives 2.
    return std::fmod(x, y);
}
template <>
inline int32_t truncMod(int32_t x, int32_t y) {
    // Zero gives 0 as in the other integer helpers, and the remainder by -1 is 0 anyway, which
    // keeps INT_MIN % -1 away.
    if (y == 0 || y == -1) return 0;
    return x % y;
}

// Arithmetic on int32 runs in 64 bits and wraps back, so overflow is defined.
template <typename T>
struct Wide {
    using type = T;
};
// For int32, applyOp computes ADD, SUB, MUL and SquaredDifference in int64 and narrows afterwards.
template <>
struct Wide<int32_t> {
    using type = int64_t;
};

// Keeps the low 32 bits of the 64-bit result; 2147483647 + 1 is computed as 2147483648 and comes
// back as -2147483648.
template <typename R>
inline R narrow(int64_t v) {
    return (R)(int32_t)(uint32_t)(uint64_t)v;
}
// Chosen when the wide type is float, so float results pass through unchanged.
template <typename R>
inline R narrow(float v) {
    return (R)v;
}
// Multiplies as unsigned 64-bit values: an int32 difference can reach 4294967295, and its square
// does not fit in int64.
inline int64_t mulWrap(int64_t a, int64_t b) {
    return (int64_t)((uint64_t)a * (uint64_t)b);
}
inline float mulWrap(float a, float b) {
    return a * b;
}

// The null pointer argument only picks the overload by the input type. NaN (the one value for
// which v == v is false) becomes 0, and values beyond int32 saturate; pow(2, 40) gives 2147483647.
template <typename R>
inline R fromDouble(double v, int32_t*) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return (R)2147483647;
    if (v <= -2147483648.0) return (R)(-2147483647 - 1);
    return (R)(int32_t)v;
}
template <typename R>
inline R fromDouble(double v, float*) {
    return (R)v;
}

// Writes the result of op on x and y into *r and returns false only for an op code it has no case
// for. Callers probe it with (1, 1) to reject unknown codes before running.
template <typename T, typename R>
bool applyOp(int op, T x, T y, R* r) {
    using W = typename Wide<T>::type;
    const W wx = x, wy = y;
    // Typed null used only to select the fromDouble overload for the input type.
    T* tag = nullptr;
    switch (op) {
        case BinaryOpOperation_ADD:
            *r = narrow<R>(wx + wy);
            return true;
        case BinaryOpOperation_SUB:
            *r = narrow<R>(wx - wy);
            return true;
        // Two int32 factors multiply to at most 2^62 in int64, so the product is exact before
        // narrowing.
        case BinaryOpOperation_MUL:
            *r = narrow<R>(wx * wy);
            return true;
        // Both codes truncate for int32 and give the plain quotient for float.
        case BinaryOpOperation_DIV:
        case BinaryOpOperation_REALDIV:
            *r = (R)truncDiv<T>(x, y);
            return true;
        case BinaryOpOperation_MAX_TEMP:
        case BinaryOpOperation_MAXIMUM:
            *r = (R)std::max(x, y);
            return true;
        case BinaryOpOperation_MIN_TEMP:
        case BinaryOpOperation_MINIMUM:
            *r = (R)std::min(x, y);
            return true;
        // Computed in double; for int32 the result then saturates through fromDouble, so 3 to the
        // power 40 gives 2147483647.
        case BinaryOpOperation_POW:
            *r = fromDouble<R>(std::pow((double)x, (double)y), tag);
            return true;
        // Comparisons store 0 or 1; for float inputs onExecute picks an int32 output type.
        case BinaryOpOperation_GREATER:
            *r = (R)(x > y);
            return true;
        case BinaryOpOperation_GREATER_EQUAL:
            *r = (R)(x >= y);
            return true;
        case BinaryOpOperation_LESS:
            *r = (R)(x < y);
            return true;
        case BinaryOpOperation_LESS_EQUAL:
            *r = (R)(x <= y);
            return true;
        case BinaryOpOperation_EQUAL:
            *r = (R)(x == y);
            return true;
        case BinaryOpOperation_NOTEQUAL:
            *r = (R)(x != y);
            return true;
        case BinaryOpOperation_FLOORDIV:
            *r = (R)floorDiv<T>(x, y);
            return true;
        case BinaryOpOperation_FLOORMOD:
            *r = (R)floorMod<T>(x, y);
            return true;
        // Truncating remainder (sign of x), unlike FLOORMOD (sign of y).
        case BinaryOpOperation_MOD:
            *r = (R)truncMod<T>(x, y);
            return true;
        // The difference is taken in the wide type before squaring, so int32 operands of opposite
        // extremes do not overflow before mulWrap.
        case BinaryOpOperation_SquaredDifference:
            *r = narrow<R>(mulWrap(wx - wy, wx - wy));
            return true;
        case BinaryOpOperation_ATAN2:
            *r = fromDouble<R>(std::atan2((double)x, (double)y), tag);
            return true;
        // Any nonzero value counts as true, for floats as well as ints.
        case BinaryOpOperation_LOGICALOR:
            *r = (R)((x != 0) || (y != 0));
            return true;
        default:
            return false;
    }
}

// Picks one of three loops at resize time (equal shapes, one single-value operand, or general
// broadcast) and runs it for the element type at execute time.
class CPUBinary : public Execution {
public:
    CPUBinary(Backend* b, int op) : Execution(b), mOp(op) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // Exactly two operands.
        if (inputs.size() != 2) return INPUT_DATA_ERROR;
        const Tensor* a = inputs[0];
        const Tensor* b = inputs[1];
        const Tensor* out = outputs[0];
        const auto ta = a->getType(), tb = b->getType();
        // Both inputs must share one 32-bit type, float or int32; mixed inputs are rejected here,
        // not converted.
        if (ta.bits != 32 || tb.bits != 32 || ta.code != tb.code ||
            (ta.code != halide_type_float && ta.code != halide_type_int)) {
            printf("BinaryOp: inputs must both be float32 or int32\n");
            return NOT_SUPPORT;
        }
        int probe;
        // The probe catches op codes that have no case in applyOp.
        if (!applyOp<int32_t, int32_t>(mOp, 1, 1, &probe)) return NOT_SUPPORT;
        // Same shape and layout everywhere: element-wise over the raw buffers.
        mDirect = a->shape() == out->shape() && b->shape() == out->shape() &&
                  TensorUtils::getFormat(a) == TensorUtils::getFormat(out) &&
                  TensorUtils::getFormat(b) == TensorUtils::getFormat(out);
        // One operand a single value, the other laid out as the output: over the raw buffers too.
        mScalar = 0;
        // Only considered when the direct path does not apply. When both operands are single
        // values laid out as the output, the second check wins and the first operand is taken as
        // the scalar.
        if (!mDirect) {
            auto sameAsOut = [&](const Tensor* t) {
                return t->shape() == out->shape() && TensorUtils::getFormat(t) == TensorUtils::getFormat(out);
            };
            if (kernels::elementCount(b) == 1 && sameAsOut(a)) mScalar = 2;
            if (kernels::elementCount(a) == 1 && sameAsOut(b)) mScalar = 1;
        }
        // Broadcast strides over the output's shape in row-major order.
        const int d = out->dimensions();
        mShape = out->shape();
        mStrideA.assign(d, 0);
        mStrideB.assign(d, 0);
        // Strides are right-aligned to the output's dimensions, and a length-1 dimension gets
        // stride 0 so its single value repeats. For a of shape [3, 1] against an output of [2, 3,
        // 4], mStrideA becomes [0, 1, 0]; the leading 0 is the missing dimension, left as set by
        // assign.
        auto strides = [&](const Tensor* t, std::vector<size_t>& s) {
            size_t acc = 1;
            for (int i = t->dimensions() - 1; i >= 0; --i) {
                const int oi = i + (d - t->dimensions());
                s[oi] = t->length(i) == 1 ? 0 : acc;
                acc *= (size_t)t->length(i);
            }
        };
        strides(a, mStrideA);
        strides(b, mStrideB);
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The first input's type decides; onResize has already made sure both inputs match.
        if (inputs[0]->getType().code == halide_type_float) {
            return binaryop::isCompare(mOp) ? run<float, int32_t>(inputs, outputs) : run<float, float>(inputs, outputs);
        }
        return run<int32_t, int32_t>(inputs, outputs);
    }

private:
    template <typename T, typename R>
    ErrorCode run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        Tensor* out = outputs[0];
        // All result types here are 4 bytes, so any other output width is refused.
        if (out->getType().bits != 32) return NOT_SUPPORT;
        if (mDirect) {
            runDirect<T, R>(inputs[0], inputs[1], out);
        } else if (mScalar != 0) {
            runScalar<T, R>(inputs[0], inputs[1], out);
        } else {
            runBroadcast<T, R>(inputs[0], inputs[1], out);
        }
        return NO_ERROR;
    }

    // The float add, subtract, multiply and divide that have plain loops the compiler vectorises.
    template <typename T, typename R>
    static bool fastFloat(int op) {
        return std::is_same<T, float>::value && std::is_same<R, float>::value &&
               (op == BinaryOpOperation_ADD || op == BinaryOpOperation_SUB || op == BinaryOpOperation_MUL ||
                isDivide(op));
    }
    static bool isDivide(int op) { return op == BinaryOpOperation_DIV || op == BinaryOpOperation_REALDIV; }
    // Anything other than add, sub or mul maps to Div. This is correct only because fastFloat
    // admits just those three and the two divide codes.
    static compute::Arith arithOf(int op) {
        return op == BinaryOpOperation_ADD   ? compute::Arith::Add
               : op == BinaryOpOperation_SUB ? compute::Arith::Sub
               : op == BinaryOpOperation_MUL ? compute::Arith::Mul
                                             : compute::Arith::Div;
    }

    // Same shape and layout everywhere: element by element over the raw buffers.
    template <typename T, typename R>
    void runDirect(const Tensor* a, const Tensor* b, Tensor* out) {
        const int op = mOp;
        // Works over every raw stored element of the buffers, which onResize made sure are laid
        // out alike.
        const size_t n = TensorUtils::getRawElements(out);
        const T* pa = a->host<T>();
        const T* pb = b->host<T>();
        R* po = out->host<R>();
        const bool fast = fastFloat<T, R>(op);
        // Each thread gets a [s, e) slice of the element range.
        kernels::parallelRange(backend(), n, [&](size_t s, size_t e) {
            if (fast) {
                compute::arithFull(arithOf(op), reinterpret_cast<const float*>(pa) + s,
                                   reinterpret_cast<const float*>(pb) + s, reinterpret_cast<float*>(po) + s, e - s);
                return;
            }
            for (size_t k = s; k < e; ++k) applyOp<T, R>(op, pa[k], pb[k], &po[k]);
        });
        kernels::zeroPadLanes(out);
    }

    // One operand a single value, the other laid out as the output.
    template <typename T, typename R>
    void runScalar(const Tensor* a, const Tensor* b, Tensor* out) {
        const int op = mOp;
        const bool scalarFirst = mScalar == 1;
        const T* pt = (scalarFirst ? b : a)->host<T>();
        // The single value is read once, from element 0.
        const T v = (scalarFirst ? a : b)->host<T>()[0];
        R* po = out->host<R>();
        const bool fast = fastFloat<T, R>(op);
        const bool square =
            std::is_same<T, float>::value && std::is_same<R, float>::value && op == BinaryOpOperation_POW && v == (T)2;
        kernels::parallelRange(backend(), TensorUtils::getRawElements(out), [&](size_t s, size_t e) {
            if (fast) {
                compute::arithScalar(arithOf(op), reinterpret_cast<const float*>(pt) + s, (float)v, scalarFirst,
                                     reinterpret_cast<float*>(po) + s, e - s);
            } else if (square && !scalarFirst) {
                // pow(x, 2) in double rounds to the float x * x exactly.
                for (size_t k = s; k < e; ++k) po[k] = (R)(pt[k] * pt[k]);
            } else if (scalarFirst) {
                for (size_t k = s; k < e; ++k) applyOp<T, R>(op, v, pt[k], &po[k]);
            } else {
                for (size_t k = s; k < e; ++k) applyOp<T, R>(op, pt[k], v, &po[k]);
            }
        });
        kernels::zeroPadLanes(out);
    }

    // Broadcasting over logical (row-major) copies: whole rows of the last dimension, rows sliced
    // over the threads.
    template <typename T, typename R>
    void runBroadcast(const Tensor* a, const Tensor* b, Tensor* out) {
        const int op = mOp;
        const size_t n = kernels::elementCount(out);
        // Plain tensors are read and written where they are; packed ones through row-major copies.
        const bool shared = out->host<void>() == a->host<void>() || out->host<void>() == b->host<void>();
        kernels::PlainOut plainOut{out, &mOut};
        const T* pa = reinterpret_cast<const T*>(shared ? copyOf(a, mA) : kernels::plainOf(a, mA));
        const T* pb = reinterpret_cast<const T*>(shared ? copyOf(b, mB) : kernels::plainOf(b, mB));
        R* po = reinterpret_cast<R*>(plainOut.ptr());
        const int d = (int)mShape.size();
        // A zero-dimension output has one row of one element with both strides 0; an empty last
        // dimension makes rows 0 and nothing runs.
        const size_t inner = d > 0 ? (size_t)mShape[d - 1] : 1;
        const size_t sa = d > 0 ? mStrideA[d - 1] : 0, sb = d > 0 ? mStrideB[d - 1] : 0;
        const size_t rows = inner > 0 ? n / inner : 0;
        const bool fast = fastFloat<T, R>(op);
        // Rows are split over the threads, with 4096 elements as the smallest amount
        // threadsForWork weighs for each thread.
        const int threads = kernels::threadsForWork(kernels::threadsOf(backend()), rows, n, 4096);
        // Rows per thread, rounded up; later threads may get fewer rows or none.
        const size_t per = (rows + threads - 1) / threads;
        kernels::runnerOf(backend())(threads, [&](int t) {
            const size_t r1 = std::min(rows, (size_t)(t + 1) * per);
            for (size_t r = (size_t)t * per; r < r1; ++r) {
                // Decodes row r into coordinates of the outer dimensions, last first, summing them
                // with each operand's strides. For output [2, 3, 4] with mStrideA [0, 1, 0], row 4
                // is coordinate 1 in dimension 1 and 1 in dimension 0, so offA = 1.
                size_t rest = r, offA = 0, offB = 0;
                for (int i = d - 2; i >= 0; --i) {
                    const size_t at = rest % (size_t)mShape[i];
                    rest /= (size_t)mShape[i];
                    offA += at * mStrideA[i];
                    offB += at * mStrideB[i];
                }
                const T* ra = pa + offA;
                const T* rb = pb + offB;
                R* ro = po + r * inner;
                // Both rows are contiguous, so the vector loop runs over them whole.
                if (fast && sa == 1 && sb == 1) {
                    compute::arithFull(arithOf(op), reinterpret_cast<const float*>(ra),
                                       reinterpret_cast<const float*>(rb), reinterpret_cast<float*>(ro), inner);
                } else if (fast && (sa == 1 || sb == 1) && sa + sb == 1) {
                    // One operand one value per row.
                    compute::arithScalar(arithOf(op), reinterpret_cast<const float*>(sa == 1 ? ra : rb),
                                         (float)(sa == 1 ? rb[0] : ra[0]), sa == 0, reinterpret_cast<float*>(ro),
                                         inner);
                } else {
                    // General case: a stride of 0 repeats the same element along the row.
                    for (size_t k = 0; k < inner; ++k) applyOp<T, R>(op, ra[k * sa], rb[k * sb], &ro[k]);
                }
            }
        });
        // Runs only after all threads have finished writing rows through po.
        plainOut.commit();
    }

    // Makes a row-major copy of t into scratch. float storage serves int32 too, since both are 4
    // bytes.
    static const uint8_t* copyOf(const Tensor* t, std::vector<float>& scratch) {
        scratch.resize(kernels::elementCount(t));
        kernels::readLogical(t, scratch.data());
        return reinterpret_cast<const uint8_t*>(scratch.data());
    }

    int mOp;
    bool mDirect = false;
    int mScalar = 0; // 1: the first operand is a single value, 2: the second
    std::vector<int> mShape;
    std::vector<size_t> mStrideA, mStrideB;
    // Scratch buffers kept in the execution, so their storage is reused by later runs.
    std::vector<float> mA, mB, mOut;
};

// Rejects a missing BinaryOp parameter and any unknown op code before an execution is built,
// printing the code.
class CPUBinaryCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_BinaryOp();
        if (p == nullptr) return nullptr;
        int probe;
        if (!applyOp<int32_t, int32_t>(p->opType(), 1, 1, &probe)) {
            printf("BinaryOp: operation %d is not supported\n", p->opType());
            return nullptr;
        }
        return new CPUBinary(backend, p->opType());
    }
};

} // namespace

// Registers the creator for OpType_BinaryOp with the CPU backend at static initialisation.
REGISTER_CPU_OP_CREATOR(CPUBinaryCreator, OpType_BinaryOp);

} // namespace MNN
