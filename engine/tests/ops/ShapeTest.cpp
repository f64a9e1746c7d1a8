// Shape.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

TEST(ShapeOp, ReportsShapeInTheGraphOrder) {
    auto host = hostFloat({1, 3, 4, 5}, ramp(60));
    // Ops of a Caffe graph (NCHW default) report the packed tensor's own N, C, H, W.
    auto caffeOp = makeOp(OpType_Shape);
    caffeOp.defaultDimentionFormat = MNN_DATA_FORMAT_NCHW;
    auto caffe = test::runOp(caffeOp, {host.get()}, {C4});
    ASSERT_EQ(caffe.code, NO_ERROR);
    EXPECT_EQ(ints(caffe.outputs[0].get()), (std::vector<int32_t>{1, 3, 4, 5}));
    auto op = makeOp(OpType_Shape);
    op.defaultDimentionFormat = MNN_DATA_FORMAT_NHWC;
    auto tf = test::runOp(op, {host.get()}, {C4});
    EXPECT_EQ(ints(tf.outputs[0].get()), (std::vector<int32_t>{1, 4, 5, 3}));
}

} // namespace
