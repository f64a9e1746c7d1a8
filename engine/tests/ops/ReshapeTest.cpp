// Reshape, Flatten, Squeeze, Unsqueeze and ExpandDims.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Builds a Reshape op from a dims list, where 0 copies the input's extent at that position and -1
// is inferred from the element count, as the tests below show. dimType gives the order in which
// elements are read for reshaping.
OpT reshapeOp(std::vector<int> dims, MNN_DATA_FORMAT dimType = NCHW) {
    auto p = new ReshapeT;
    p->dims = std::move(dims);
    p->dimType = dimType;
    return makeOp(OpType_Reshape, OpParameter_Reshape, p);
}

TEST(Reshape, CaffeFullyConnectedPattern) {
    // [2, 5, 3, 2] -> [0, -1, 1, 1] -> [2, 30, 1, 1], element order NCHW, packed in and out.
    auto host = hostFloat({2, 5, 3, 2}, ramp(60));
    // With 60 elements, 0 keeps the batch of 2 and -1 becomes 60 / (2 * 1 * 1) = 30. The output
    // stays packed (C4) and reads back as the same ramp, so the NCHW element order survives.
    auto r = test::runOp(reshapeOp({0, -1, 1, 1}), {host.get()}, {C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{2, 30, 1, 1}));
    EXPECT_EQ(r.formats[0], C4);
    EXPECT_EQ(floats(r.outputs[0].get()), ramp(60));
    // The packed result is fed back in, and [0, -1] on [2, 30, 1, 1] drops the trailing ones to
    // give [2, 30] with the ramp unchanged.
    auto two = test::runOp(reshapeOp({0, -1}), {r.outputs[0].get()}, {C4});
    ASSERT_EQ(two.code, NO_ERROR);
    EXPECT_EQ(two.outputs[0]->shape(), (std::vector<int>{2, 30}));
    EXPECT_EQ(floats(two.outputs[0].get()), ramp(60));
}

TEST(Reshape, NhwcOrderOfAPackedTensor) {
    // Packed [1, 2, 2, 2] read in N, H, W, C order: channel varies fastest.
    std::vector<float> nchw = {0, 1, 2, 3, 10, 11, 12, 13};
    auto host = hostFloat({1, 2, 2, 2}, nchw);
    // Channel 0 holds 0..3 and channel 1 holds 10..13 over H, W. Reading in NHWC order visits
    // (h0,w0,c0)=0, (h0,w0,c1)=10, (h0,w1,c0)=1 and so on, which gives the interleaved list.
    auto r = test::runOp(reshapeOp({1, 8}, NHWC), {host.get()}, {C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
}

TEST(Reshape, ShapeFromSecondInput) {
    auto host = hostFloat({1, 1, 1, 6}, ramp(6));
    auto shape = hostInt({2}, {3, -1});
    // With empty dims the shape comes from the int input {3, -1}, and 6 / 3 = 2 gives [3, 2]. The
    // output format follows the data input (NHWC), not the shape input.
    auto r = test::runOp(reshapeOp({}), {host.get(), shape.get()}, {NHWC, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{3, 2}));
    EXPECT_EQ(r.formats[0], NHWC);
}

TEST(Reshape, RefusesBadDims) {
    auto host = hostFloat({1, 2, 3, 4}, ramp(24));
    // All four fail for 24 elements: 24 is not a multiple of 5, two -1 entries leave the size
    // ambiguous, five 0 entries copy past a rank-4 input, and 2*3*4*5 = 120 differs from 24.
    EXPECT_FALSE(test::runOp(reshapeOp({5, -1}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({-1, -1}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({0, 0, 0, 0, 0}), {host.get()}, {NCHW}).shapeOk);
    EXPECT_FALSE(test::runOp(reshapeOp({2, 3, 4, 5}), {host.get()}, {NCHW}).shapeOk);
}

TEST(ShapeOnly, FlattenSqueezeUnsqueezeExpandDims) {
    auto host = hostFloat({2, 1, 3, 1}, ramp(6));
    auto fl = new FlattenT;
    fl->axis = 1;
    fl->endAxis = -1;
    // Flattening from axis 1 to the last axis folds [2, 1, 3, 1] into [2, 1*3*1] = [2, 3]. The
    // packed input still reads back in order.
    auto f = test::runOp(makeOp(OpType_Flatten, OpParameter_Flatten, fl), {host.get()}, {C4});
    ASSERT_EQ(f.code, NO_ERROR);
    EXPECT_EQ(f.outputs[0]->shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(floats(f.outputs[0].get()), ramp(6));

    auto sq = new SqueezeParamT;
    // An empty squeezeDims drops every size-1 axis, which leaves [2, 3].
    auto s = test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sq), {host.get()}, {NHWC});
    ASSERT_EQ(s.code, NO_ERROR);
    EXPECT_EQ(s.outputs[0]->shape(), (std::vector<int>{2, 3}));
    auto sq3 = new SqueezeParamT;
    sq3->squeezeDims = {-1};
    // -1 counts from the end, so only the last size-1 axis goes.
    auto s3 = test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sq3), {host.get()}, {NCHW});
    EXPECT_EQ(s3.outputs[0]->shape(), (std::vector<int>{2, 1, 3}));
    auto sqBad = new SqueezeParamT;
    sqBad->squeezeDims = {2};
    // Axis 2 has extent 3, so squeezing it is refused at shape time.
    EXPECT_FALSE(test::runOp(makeOp(OpType_Squeeze, OpParameter_SqueezeParam, sqBad), {host.get()}, {NCHW}).shapeOk);

    auto small = hostFloat({2, 3}, ramp(6));
    auto un = new SqueezeParamT;
    un->squeezeDims = {0, 3};
    // Unsqueeze positions refer to the output, so inserting at 0 and 3 turns [2, 3] into [1, 2, 3,
    // 1].
    auto u = test::runOp(makeOp(OpType_Unsqueeze, OpParameter_SqueezeParam, un), {small.get()}, {NCHW});
    ASSERT_EQ(u.code, NO_ERROR);
    EXPECT_EQ(u.outputs[0]->shape(), (std::vector<int>{1, 2, 3, 1}));
    auto ex = new ExpandDimsT;
    ex->axis = -1;
    // ExpandDims with axis -1 appends a trailing size-1 axis.
    auto e = test::runOp(makeOp(OpType_ExpandDims, OpParameter_ExpandDims, ex), {small.get()}, {NCHW});
    EXPECT_EQ(e.outputs[0]->shape(), (std::vector<int>{2, 3, 1}));
}

} // namespace
