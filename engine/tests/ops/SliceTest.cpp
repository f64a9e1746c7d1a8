// Slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// With a TENSORFLOW source the slice points are sizes along the axis, and -1 takes what is left.
// For 6 columns that is 6 - 1 - 2 = 3, so the outputs hold columns 0, 1 to 3, and 4 to 5.
TEST(Slice, TensorflowSizesAndEqualSplit) {
    std::vector<float> x(12);
    for (int i = 0; i < 12; ++i) x[i] = (float)i;
    auto host = hostFloat({2, 6}, x);
    auto sp = new SliceT;
    sp->axis = 1;
    sp->slicePoints = {1, -1, 2};
    sp->sourceType = NetSource_TENSORFLOW;
    auto r = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {host.get()}, {NCHW}, 3);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{0, 6}));
    EXPECT_EQ(floats(r.outputs[1].get()), (std::vector<float>{1, 2, 3, 7, 8, 9}));
    EXPECT_EQ(floats(r.outputs[2].get()), (std::vector<float>{4, 5, 10, 11}));
    // With no slice points the axis is split evenly over the outputs. Two outputs of 6 columns get
    // 3 each, so the second starts at column 3.
    auto eq = new SliceT;
    eq->axis = -1;
    auto e = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, eq), {host.get()}, {NCHW}, 2);
    ASSERT_EQ(e.code, NO_ERROR);
    EXPECT_EQ(floats(e.outputs[1].get()), (std::vector<float>{3, 4, 5, 9, 10, 11}));
}

// A point of 5 on a channel axis of length 4 fails in size computation, so shapeOk is false.
TEST(Slice, RefusesPointsBeyondTheAxis) {
    auto host = hostFloat({1, 4, 2, 2}, std::vector<float>(16, 1.0f));
    auto sp = new SliceT;
    sp->axis = 1;
    sp->slicePoints = {5};
    EXPECT_FALSE(test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {host.get()}, {C4}, 2).shapeOk);
}

} // namespace
