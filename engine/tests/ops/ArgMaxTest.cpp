// ArgMax and ArgMin.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

const MNN_DATA_FORMAT C4 = MNN_DATA_FORMAT_NC4HW4;
const MNN_DATA_FORMAT NCHW = MNN_DATA_FORMAT_NCHW;
const MNN_DATA_FORMAT NHWC = MNN_DATA_FORMAT_NHWC;

OpT argOp(OpType type, int axis, int topK = 1, int outMax = 0) {
    auto p = new ArgMaxT;
    p->axis = axis;
    p->topK = topK;
    p->outMaxVal = outMax;
    return makeOp(type, OpParameter_ArgMax, p);
}

TEST(ArgMax, AxisZeroOfOneRowGivesZeros) {
    // A [1, N] input reduced over axis 0: shape [N], every index 0.
    auto host = hostFloat({1, 7}, {3, 9, -1, 4, 9, 0, 2});
    auto r = test::runOp(argOp(OpType_ArgMax, 0), {host.get()}, {NHWC});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{7}));
    EXPECT_EQ(r.outputs[0]->getType().code, halide_type_int);
    EXPECT_EQ(ints(r.outputs[0].get()), std::vector<int32_t>(7, 0));
}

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
    auto c4 = hostFloat({1, 5, 1, 2}, {0, 1, 5, 2, 3, 9, 1, 0, 2, 3});
    auto p = test::runOp(argOp(OpType_ArgMax, 1), {c4.get()}, {C4});
    EXPECT_EQ(ints(p.outputs[0].get()), (std::vector<int32_t>{1, 2}));
}

} // namespace
