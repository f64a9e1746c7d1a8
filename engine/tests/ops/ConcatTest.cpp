// Concat, and Concat followed by Slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Concat and Slice on packed tensors with channel counts that are not multiples of 4.
struct AxisCase {
    // Dimension of the 4-D NCHW shape along which the three inputs are joined and then split
    // again; format is the data layout given to every input and to the concat output.
    int axis;
    MNN_DATA_FORMAT format;
};

class ConcatSliceTest : public ::testing::TestWithParam<AxisCase> {};

// Every input starts as {2, 3, 4, 5}, and its extent along the axis is replaced by 3, 6 and 1. The
// concat therefore has 10 along the axis, and slicing it at 3 and 9 must give back each input
// exactly.
TEST_P(ConcatSliceTest, ConcatThenSliceRoundTrips) {
    const auto& c = GetParam();
    std::vector<std::vector<int>> shapes = {{2, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}};
    const int sizes[3] = {3, 6, 1};
    // For example, axis 1 gives the shapes {2, 3, 4, 5}, {2, 6, 4, 5} and {2, 1, 4, 5}.
    for (int i = 0; i < 3; ++i) shapes[i][c.axis] = sizes[i];
    refops::Rng rng(8);
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int i = 0; i < 3; ++i) {
        size_t count = 1;
        for (int d : shapes[i]) count *= d;
        xs.push_back(rng.vec(count));
        hosts.push_back(hostFloat(shapes[i], xs[i]));
        ptrs.push_back(hosts.back().get());
    }
    auto ax = new AxisT;
    ax->axis = c.axis;
    auto cat = test::runOp(makeOp(OpType_Concat, OpParameter_Axis, ax), ptrs, {c.format, c.format, c.format});
    ASSERT_EQ(cat.code, NO_ERROR);
    std::vector<int> outShape = shapes[0];
    // 3 + 6 + 1 = 10.
    outShape[c.axis] = 10;
    ASSERT_EQ(cat.outputs[0]->shape(), outShape);
    // Reference concat in NCHW order.
    const auto got = floats(cat.outputs[0].get());
    // outer is the product of the dimensions before the axis and inner the product of those after
    // it. For each outer index, each input in turn contributes one run of sizes[i] * inner values.
    // For example, at axis 2, outer = 2 * 3 = 6 and inner = 5, so input 0 adds runs of 15 values.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < c.axis; ++i) outer *= outShape[i];
    for (int i = c.axis + 1; i < 4; ++i) inner *= outShape[i];
    std::vector<float> expect;
    for (size_t o = 0; o < outer; ++o)
        for (int i = 0; i < 3; ++i)
            expect.insert(expect.end(), xs[i].begin() + o * sizes[i] * inner,
                          xs[i].begin() + (o + 1) * sizes[i] * inner);
    EXPECT_EQ(got, expect);

    auto sp = new SliceT;
    sp->axis = c.axis;
    // Points 3 and 9 cut the 10 entries along the axis into 3, 6 and 1, the same as sizes.
    sp->slicePoints = {3, 9};
    auto slice = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {cat.outputs[0].get()}, {c.format}, 3);
    ASSERT_EQ(slice.code, NO_ERROR);
    // Each slice output must equal its input bit for bit; the streamed index names the slice that
    // fails.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(floats(slice.outputs[i].get()), xs[i]) << i;
}

// Each case is named from its axis and its format name.
INSTANTIATE_TEST_SUITE_P(Axes, ConcatSliceTest,
                         ::testing::Values(AxisCase{1, C4}, AxisCase{1, NCHW}, AxisCase{2, C4}, AxisCase{3, C4},
                                           AxisCase{0, C4}, AxisCase{3, NCHW}),
                         ([](const ::testing::TestParamInfo<AxisCase>& info) {
                             return caseName({"axis" + std::to_string(info.param.axis), formatName(info.param.format)});
                         }));

// Packed channel concat of whole 4-lane blocks (the last input may end in pad lanes), copied as
// blocks over 4 threads.
TEST(Concat, PackedBlocksOnFourThreads) {
    // 8 + 4 + 3 = 15 output channels, each over a 40 x 41 plane.
    const std::vector<int> channels = {8, 4, 3};
    refops::Rng rng(21);
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int c : channels) {
        xs.push_back(rng.vec((size_t)2 * c * 40 * 41));
        hosts.push_back(hostFloat({2, c, 40, 41}, xs.back()));
        ptrs.push_back(hosts.back().get());
    }
    auto ax = new AxisT;
    ax->axis = 1;
    auto cat = test::runOp(makeOp(OpType_Concat, OpParameter_Axis, ax), ptrs, {C4, C4, C4}, 1, 4);
    ASSERT_EQ(cat.code, NO_ERROR);
    ASSERT_EQ(cat.outputs[0]->shape(), (std::vector<int>{2, 15, 40, 41}));
    // In NCHW order, each batch holds every input's channels * 40 * 41 values, one input after
    // another.
    std::vector<float> expect;
    for (int b = 0; b < 2; ++b)
        for (size_t i = 0; i < channels.size(); ++i) {
            const size_t n = (size_t)channels[i] * 40 * 41;
            expect.insert(expect.end(), xs[i].begin() + b * n, xs[i].begin() + (b + 1) * n);
        }
    EXPECT_EQ(floats(cat.outputs[0].get()), expect);
}

} // namespace
