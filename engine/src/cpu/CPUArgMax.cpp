// ArgMax and ArgMin along one axis: the top-k indices, or their values.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Order of two candidates: the larger (for ArgMin the smaller) value first, ties to the lower
// index; NaN after every number. A strict weak order, so partial selection is well defined.
template <typename T>
struct Before {
    // row points at element 0 of the axis, and element a lies at row[a * stride]. x and y are axis
    // indices, not offsets.
    const T* row;
    size_t stride;
    bool isMin;
    bool operator()(int x, int y) const {
        const T a = row[(size_t)x * stride], b = row[(size_t)y * stride];
        const bool na = a != a, nb = b != b;
        // NaN is detected with a != a. A number goes before NaN, two NaNs keep index order, and
        // NaN never goes before a number. Example: for a max over {3, NaN, 3, 5}, the order is 3,
        // 0, 2, 1.
        if (na || nb) return !na && nb ? true : (na && nb ? x < y : false);
        if (a != b) return isMin ? a < b : a > b;
        return x < y;
    }
};

// Index of the first best value along one row (NaN only when every value is NaN).
template <typename T>
int bestOf(const T* row, size_t stride, int len, bool isMin) {
    int best = 0;
    T v = row[0];
    for (int a = 1; a < len; ++a) {
        const T x = row[(size_t)a * stride];
        // Strict comparison keeps the first of equal values. A NaN held in v is replaced by the
        // first number after it. Example: for a max over {NaN, 2, 7, 7}, the result is index 2.
        // This matches the first entry of the Before order, so k = 1 and k > 1 agree.
        if (isMin ? (x < v || (v != v && x == x)) : (x > v || (v != v && x == x))) {
            v = x;
            best = a;
        }
    }
    return best;
}

class CPUArgMax : public Execution {
public:
    CPUArgMax(Backend* b, int axis, int topK, bool values, bool isMin)
        : Execution(b), mAxis(axis), mTopK(std::max(1, topK)), mValues(values), mMin(isMin) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* in = inputs[0];
        Tensor* out = outputs[0];
        const int rank = in->dimensions();
        // A negative axis counts from the end: with rank 4, axis -1 becomes 3.
        const int axis = mAxis < 0 ? mAxis + rank : mAxis;
        // Only 4-byte elements are accepted. Anything that is not float is compared as int32.
        if (axis < 0 || axis >= rank || in->getType().bytes() != 4) return INPUT_DATA_ERROR;
        const bool isFloat = in->getType().code == halide_type_float;
        const int len = in->length(axis);
        // k is at least 1, from the constructor, and at most the axis length.
        const int k = std::min(mTopK, len);
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)in->length(i);
        for (int i = axis + 1; i < rank; ++i) inner *= (size_t)in->length(i);
        // The output is laid out as outer x k x inner, so its element count must match exactly.
        if (kernels::elementCount(out) != outer * inner * (size_t)k) return COMPUTE_SIZE_ERROR;
        if (len <= 0 || outer * inner == 0) return NO_ERROR;
        const uint8_t* srcBytes = kernels::plainOf(in, mIn, backend());
        kernels::PlainOut dst{out, &mOut};
        uint8_t* outBytes = dst.ptr();
        // Positions (outer x inner) in contiguous ranges over the threads.
        const size_t positions = outer * inner;
        const int threads =
            kernels::threadsForWork(kernels::threadsOf(backend()), positions, positions * (size_t)len, 8192);
        // per is rounded up, so every position is covered. Example: 10 positions on 4 threads give
        // per = 3 and the ranges [0,3), [3,6), [6,9) and [9,10). A thread whose range starts past
        // the end does nothing.
        const size_t per = (positions + threads - 1) / threads;
        kernels::runnerOf(backend())(threads, [&](int t) {
            // Each thread has its own index buffer, reused for every row it handles.
            std::vector<int> order;
            const size_t p1 = std::min(positions, (size_t)(t + 1) * per);
            for (size_t p = (size_t)t * per; p < p1; ++p) {
                const size_t o = p / inner, i = p % inner;
                // Element (o, 0, i) in row-major order. Example: inner 5, len 3 and position p = 7
                // give o = 1, i = 2 and base = 17.
                const size_t base = o * (size_t)len * inner + i;
                if (isFloat)
                    select(reinterpret_cast<const float*>(srcBytes) + base, inner, len, k, o, i, inner, srcBytes, base,
                           outBytes, order);
                else
                    select(reinterpret_cast<const int32_t*>(srcBytes) + base, inner, len, k, o, i, inner, srcBytes,
                           base, outBytes, order);
            }
        });
        dst.commit(backend());
        return NO_ERROR;
    }

private:
    // The k best of one row (row[a * stride], a < len) into the output positions of (o, i).
    template <typename T>
    void select(const T* row, size_t stride, int len, int k, size_t o, size_t i, size_t inner, const uint8_t* srcBytes,
                size_t base, uint8_t* outBytes, std::vector<int>& order) const {
        auto put = [&](int t, int index) {
            // The byte offset of output element (o, t, i): rank t of the row is stored at a stride
            // of inner. It is written either as the raw 4 source bytes (values mode) or as an
            // int32 index.
            const size_t at = ((o * (size_t)k + t) * inner + i) * 4;
            if (mValues) {
                std::memcpy(outBytes + at, srcBytes + (base + (size_t)index * stride) * 4, 4);
            } else {
                const int32_t v = index;
                std::memcpy(outBytes + at, &v, 4);
            }
        };
        // For a single result, one linear scan is enough and no index buffer is needed.
        if (k == 1) {
            put(0, bestOf(row, stride, len, mMin));
            return;
        }
        order.resize(len);
        std::iota(order.begin(), order.end(), 0);
        const Before<T> before{row, stride, mMin};
        // nth_element moves the k best indices to the front in no defined order. Sorting only
        // those k then gives them in rank order, without sorting the whole row.
        std::nth_element(order.begin(), order.begin() + (k - 1), order.end(), before);
        std::sort(order.begin(), order.begin() + k, before);
        for (int t = 0; t < k; ++t) put(t, order[t]);
    }

    int mAxis, mTopK;
    bool mValues, mMin;
    std::vector<float> mIn, mOut;
};

class CPUArgMaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_ArgMax();
        // A nonzero outMaxVal selects value output. The ArgMin op type reverses the comparison.
        return new CPUArgMax(backend, p != nullptr ? p->axis() : 0, p != nullptr ? p->topK() : 1,
                             p != nullptr && p->outMaxVal() != 0, op->type() == OpType_ArgMin);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUArgMaxCreator, OpType_ArgMax);
REGISTER_CPU_OP_CREATOR(CPUArgMaxCreator, OpType_ArgMin);

} // namespace MNN
