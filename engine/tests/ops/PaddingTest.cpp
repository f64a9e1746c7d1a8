// Padding.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

TEST(Padding, ConstantReflectSymmetric) {
    auto host = hostFloat({1, 3}, {1, 2, 3});
    auto pads = hostInt({4}, {0, 0, 2, 1});
    auto run = [&](PadValueMode mode) {
        auto p = new PadParamT;
        p->mode = mode;
        return test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {NCHW, NCHW});
    };
    auto c = run(PadValueMode_CONSTANT);
    ASSERT_EQ(c.code, NO_ERROR);
    EXPECT_EQ(floats(c.outputs[0].get()), (std::vector<float>{0, 0, 1, 2, 3, 0}));
    EXPECT_EQ(floats(run(PadValueMode_REFLECT).outputs[0].get()), (std::vector<float>{3, 2, 1, 2, 3, 2}));
    EXPECT_EQ(floats(run(PadValueMode_SYMMETRIC).outputs[0].get()), (std::vector<float>{2, 1, 1, 2, 3, 3}));
    auto big = hostInt({4}, {0, 0, 3, 0});
    auto p = new PadParamT;
    p->mode = PadValueMode_REFLECT;
    EXPECT_NE(test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), big.get()}, {NCHW, NCHW}).code,
              NO_ERROR);
}

TEST(Padding, PackedSpatialPadding) {
    auto host = hostFloat({1, 5, 1, 2}, ramp(10));
    auto pads = hostInt({8}, {0, 0, 0, 0, 1, 0, 0, 1});
    auto p = new PadParamT;
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {C4, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 5, 2, 3}));
    const auto got = floats(r.outputs[0].get());
    EXPECT_EQ(got[3], 0.0f);
    EXPECT_EQ(got[4], 1.0f); // channel 0, row 1: 0, 1, pad
}

} // namespace
