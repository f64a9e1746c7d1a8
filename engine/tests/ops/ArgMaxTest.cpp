// ArgMax and ArgMin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Builds an ArgMax or ArgMin op. topK defaults to 1, and a nonzero outMax makes the op output the
// selected values instead of their indices.
OpT argOp(OpType type, int axis, int topK = 1, int outMax = 0) {
    auto p = new ArgMaxT;
    p->axis = axis;
    p->topK = topK;
    p->outMaxVal = outMax;
    return makeOp(type, OpParameter_ArgMax, p);
}

// Reducing an axis of size 1 leaves row 0 as the only candidate. The axis is removed from the
// shape, and the output holds int indices even though the input is float.
TEST(ArgMax, AxisZeroOfOneRowGivesZeros) {
    // A [1, N] input reduced over axis 0: shape [N], every index 0.
    auto host = hostFloat({1, 7}, {3, 9, -1, 4, 9, 0, 2});
    auto r = test::runOp(argOp(OpType_ArgMax, 0), {host.get()}, {NHWC});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{7}));
    EXPECT_EQ(r.outputs[0]->getType().code, halide_type_int);
    EXPECT_EQ(ints(r.outputs[0].get()), std::vector<int32_t>(7, 0));
}

// Row 0 is {3, 9, -1, 9} and row 1 is {0, -5, 2, 1}. The 9 at index 1 beats the 9 at index 3. With
// topK 2 the axis becomes length k, giving {1, 3} for row 0 and {2, 3} for row 1, whose runner-up
// is the 1 at index 3.
TEST(ArgMax, LastAxisTopKAndArgMin) {
    auto host = hostFloat({2, 4}, {3, 9, -1, 9, 0, -5, 2, 1});
    auto r = test::runOp(argOp(OpType_ArgMax, -1), {host.get()}, {NCHW});
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, 2})); // first of equal maxima
    auto t = test::runOp(argOp(OpType_ArgMax, 1, 2), {host.get()}, {NCHW});
    EXPECT_EQ(t.outputs[0]->shape(), (std::vector<int>{2, 2}));
    EXPECT_EQ(ints(t.outputs[0].get()), (std::vector<int32_t>{1, 3, 2, 3}));
    auto v = test::runOp(argOp(OpType_ArgMax, 1, 1, 1), {host.get()}, {NCHW});
    EXPECT_EQ(floats(v.outputs[0].get()), (std::vector<float>{9, 2}));
    auto m = test::runOp(argOp(OpType_ArgMin, 1), {host.get()}, {NCHW});
    EXPECT_EQ(ints(m.outputs[0].get()), (std::vector<int32_t>{2, 1}));
    // The data is [1, 5, 1, 2] in NCHW order, so channel c at column w is element c*2+w. Column 0
    // holds 0, 5, 3, 1, 2 (max at channel 1) and column 1 holds 1, 2, 9, 0, 3 (max at channel 2).
    // The five channels do not fill whole packs of four.
    auto c4 = hostFloat({1, 5, 1, 2}, {0, 1, 5, 2, 3, 9, 1, 0, 2, 3});
    auto p = test::runOp(argOp(OpType_ArgMax, 1), {c4.get()}, {C4});
    EXPECT_EQ(ints(p.outputs[0].get()), (std::vector<int32_t>{1, 2}));
}

} // namespace

namespace {

// A negative axis counts from the end. values turns on outMaxVal, isMin selects ArgMin, and format
// is the layout given to the input tensor.
struct ArgCase {
    std::vector<int> shape;
    int axis, topK;
    bool values, isMin;
    MNN_DATA_FORMAT format;
    int threads;
};

// Values with many ties: a few levels repeating with a stride that does not divide the axis.
std::vector<float> tiedValues(size_t n) {
    std::vector<float> v(n);
    // The values take only the five levels -2..2, so any axis longer than 5 has ties. For example,
    // i=0 gives -2, i=1 gives 0, i=2 gives 2, and i=13 gives (91+1)%5-2 = 0.
    for (size_t i = 0; i < n; ++i) v[i] = (float)((i * 7 + i / 13) % 5) - 2.0f;
    return v;
}

// Reference: every row stably sorted, best first (NaN after every number), the first k kept.
std::vector<float> referenceArg(const std::vector<float>& x, const std::vector<int>& shape, int axis, int k,
                                bool values, bool isMin) {
    // Element (o, a, i) sits at (o*len + a)*inner + i. For shape {2, 9, 5, 3} on axis 1, outer is
    // 2, len is 9 and inner is 15. The output uses the same layout with k in place of len.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    const int len = shape[axis];
    std::vector<float> out(outer * inner * k);
    std::vector<int> order(len);
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            auto at = [&](int a) { return x[(o * len + a) * inner + i]; };
            std::iota(order.begin(), order.end(), 0);
            // Because the sort is stable, equal values keep ascending index order, so ties always
            // rank the lowest index first. Two NaNs compare as equal, and a NaN never ranks ahead
            // of a number, for both max and min.
            std::stable_sort(order.begin(), order.end(), [&](int p, int q) {
                const float a = at(p), b = at(q);
                if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
                return isMin ? a < b : a > b;
            });
            // k must not exceed len. Indices are stored as floats, which is exact for these axis
            // lengths.
            for (int t = 0; t < k; ++t) out[(o * k + t) * inner + i] = values ? at(order[t]) : (float)order[t];
        }
    return out;
}

TEST(ArgMax, TiesTopKLayoutsAndThreadsMatchAStableSort) {
    const ArgCase cases[] = {
        {{1, 40, 6625}, 2, 1, false, false, NCHW, 1}, // the text-line labels head
        {{1, 40, 6625}, 2, 1, false, false, NCHW, 4},
        {{1, 40, 6625}, 2, 5, false, false, NCHW, 4}, // partial selection among ties
        {{1, 40, 6625}, -1, 3, true, false, NCHW, 1},
        {{2, 9, 5, 3}, 1, 1, false, false, C4, 4}, // channel axis of packed data
        {{2, 9, 5, 3}, 1, 4, false, true, C4, 1},
        {{2, 9, 5, 3}, 2, 2, true, false, C4, 4},
        {{2, 9, 5, 3}, 3, 3, false, true, NCHW, 4},
        {{3, 17, 6}, 1, 17, false, false, NCHW, 4}, // k equal to the axis: a full ordering
        {{5, 1}, 1, 1, false, false, NCHW, 4},      // an axis of one
    };
    for (const auto& c : cases) {
        size_t n = 1;
        for (int d : c.shape) n *= d;
        const auto x = tiedValues(n);
        const int rank = (int)c.shape.size();
        // Only the reference needs the normalized axis. The op receives c.axis as written, so -1
        // is exercised too.
        const int axis = c.axis < 0 ? c.axis + rank : c.axis;
        const int k = c.topK;
        auto host = hostFloat(c.shape, x);
        auto r = test::runOp(argOp(c.isMin ? OpType_ArgMin : OpType_ArgMax, c.axis, c.topK, c.values ? 1 : 0),
                             {host.get()}, {c.format}, 1, c.threads);
        SCOPED_TRACE(dimsName(c.shape) + " axis " + std::to_string(c.axis) + " k " + std::to_string(c.topK) + " " +
                     formatName(c.format) + " threads " + std::to_string(c.threads));
        ASSERT_EQ(r.code, NO_ERROR);
        const auto want = referenceArg(x, c.shape, axis, k, c.values, c.isMin);
        if (c.values) {
            EXPECT_EQ(floats(r.outputs[0].get()), want);
        } else {
            // The reference indices are whole floats, so this conversion back to int32 is exact.
            std::vector<int32_t> wantIdx(want.begin(), want.end());
            EXPECT_EQ(ints(r.outputs[0].get()), wantIdx);
        }
    }
}

// ArgMax on {nan, 3, nan, 3, 1, -4} picks the first 3. ArgMin top 5 gives -4@5, 1@4, 3@1, 3@3,
// then the first NaN. An all-NaN row falls back to index order.
TEST(ArgMax, NaNLosesToEveryNumber) {
    const float nan = std::nanf("");
    auto host = hostFloat({1, 6}, {nan, 3, nan, 3, 1, -4});
    EXPECT_EQ(ints(test::runOp(argOp(OpType_ArgMax, 1), {host.get()}, {NCHW}).outputs[0].get()),
              (std::vector<int32_t>{1}));
    EXPECT_EQ(ints(test::runOp(argOp(OpType_ArgMax, 1, 4), {host.get()}, {NCHW}).outputs[0].get()),
              (std::vector<int32_t>{1, 3, 4, 5}));
    EXPECT_EQ(ints(test::runOp(argOp(OpType_ArgMin, 1, 5), {host.get()}, {NCHW}).outputs[0].get()),
              (std::vector<int32_t>{5, 4, 1, 3, 0}));
    auto allNan = hostFloat({1, 3}, {nan, nan, nan});
    EXPECT_EQ(ints(test::runOp(argOp(OpType_ArgMax, 1, 2), {allNan.get()}, {NCHW}).outputs[0].get()),
              (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(ints(test::runOp(argOp(OpType_ArgMin, 1), {allNan.get()}, {NCHW}).outputs[0].get()),
              (std::vector<int32_t>{0}));
}

// INT_MAX and INT_MIN would not survive a trip through float, so returned values must come
// straight from the int32 input. ArgMin row 1 picks INT_MIN@4, then the first -3@0.
TEST(ArgMax, Int32InputsKeepTheirValues) {
    auto host = hostInt({2, 5}, {4, -7, 4, 2147483647, 0, -3, -3, 9, 9, -2147483647 - 1});
    auto r = test::runOp(argOp(OpType_ArgMax, 1, 2, 1), {host.get()}, {NCHW}, 1, 4);
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{2147483647, 4, 9, 9}));
    auto m = test::runOp(argOp(OpType_ArgMin, 1, 2), {host.get()}, {NCHW});
    EXPECT_EQ(ints(m.outputs[0].get()), (std::vector<int32_t>{1, 4, 4, 0}));
}

} // namespace
