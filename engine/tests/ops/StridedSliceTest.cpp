// StridedSlice.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// The masks are bit sets, where bit k refers to entry k of begin, end and strides. outShape and
// expect are the whole expected output.
struct SliceCase {
    const char* name;
    std::vector<int> shape, begin, end, strides;
    int beginMask, endMask, shrinkMask, newAxisMask, ellipsisMask;
    std::vector<int> outShape;
    std::vector<float> expect;
};

class StridedSliceTest : public ::testing::TestWithParam<SliceCase> {};

// The input values follow ramp(count), and every case's expectations read as flat input indices.
TEST_P(StridedSliceTest, Values) {
    const auto& c = GetParam();
    size_t count = 1;
    for (int d : c.shape) count *= d;
    auto host = hostFloat(c.shape, ramp(count));
    // Begin, end and strides must be the same length n, and each goes in as its own int tensor.
    const int n = (int)c.begin.size();
    auto b = hostInt({n}, c.begin);
    auto e = hostInt({n}, c.end);
    auto s = hostInt({n}, c.strides);
    auto p = new StridedSliceParamT;
    p->beginMask = c.beginMask;
    p->endMask = c.endMask;
    p->shrinkAxisMask = c.shrinkMask;
    p->newAxisMask = c.newAxisMask;
    p->ellipsisMask = c.ellipsisMask;
    auto r = test::runOp(makeOp(OpType_StridedSlice, OpParameter_StridedSliceParam, p),
                         {host.get(), b.get(), e.get(), s.get()}, {NCHW, NCHW, NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), c.outShape);
    EXPECT_EQ(floats(r.outputs[0].get()), c.expect);
}

// Case traces. In reverse, begin -1 is index 4, and endMask runs the stride -1 through index 0,
// giving 5 elements. Without the mask, end 0 is exclusive and leaves 4. In masks, axis 0 is taken
// whole and axis 1 keeps column 3. In new_axis, a leading dimension of 1 is inserted. In ellipsis,
// the ellipsis covers axes 0 and 1, and the last axis keeps indices 1 to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StridedSliceTest,
    ::testing::Values(SliceCase{"shrink_first", {4}, {0}, {1}, {1}, 0, 0, 1, 0, 0, {}, {0}},
                      SliceCase{"step2", {2, 6}, {0, 1}, {2, 6}, {1, 2}, 0, 0, 0, 0, 0, {2, 3}, {1, 3, 5, 7, 9, 11}},
                      SliceCase{"reverse", {5}, {-1}, {0}, {-1}, 0, 1, 0, 0, 0, {5}, {4, 3, 2, 1, 0}},
                      SliceCase{"reverse_to_end", {5}, {-1}, {0}, {-1}, 0, 0, 0, 0, 0, {4}, {4, 3, 2, 1}},
                      SliceCase{"negative_bounds", {6}, {-4}, {-1}, {1}, 0, 0, 0, 0, 0, {3}, {2, 3, 4}},
                      SliceCase{"masks", {3, 4}, {2, 3}, {0, 4}, {1, 1}, 1, 1, 0, 0, 0, {3, 1}, {3, 7, 11}},
                      SliceCase{"empty", {3, 4}, {2, 3}, {0, 1}, {1, 1}, 0, 0, 0, 0, 0, {0, 0}, {}},
                      SliceCase{"new_axis", {2, 2}, {0, 0, 1}, {0, 2, 2}, {1, 1, 1}, 0, 0, 0, 1, 0, {1, 2, 1}, {1, 3}},
                      SliceCase{"ellipsis",
                                {2, 3, 4},
                                {0, 1},
                                {0, 3},
                                {1, 1},
                                0,
                                0,
                                0,
                                0,
                                1,
                                {2, 3, 2},
                                {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

} // namespace
