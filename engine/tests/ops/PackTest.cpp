// Pack.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Stacking two scalars (shape {}) on axis 0 gives shape {2}. Axis -1 on 2x2 inputs puts the new
// axis last, so the values interleave: out[i][j][k] is input k at (i, j).
TEST(Pack, StacksScalarsAndVectors) {
    auto a = hostInt({}, {1});
    auto b = hostInt({}, {-1});
    auto p = new PackParamT;
    p->axis = 0;
    // Neither this call nor the later `runOp` calls pass a thread count.
    auto r = test::runOp(makeOp(OpType_Pack, OpParameter_PackParam, p), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{2}));
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, -1}));
    auto x = hostFloat({2, 2}, {1, 2, 3, 4});
    auto y = hostFloat({2, 2}, {5, 6, 7, 8});
    auto q = new PackParamT;
    q->axis = -1;
    auto s = test::runOp(makeOp(OpType_Pack, OpParameter_PackParam, q), {x.get(), y.get()}, {NCHW, NCHW});
    ASSERT_EQ(s.code, NO_ERROR);
    EXPECT_EQ(s.outputs[0]->shape(), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(floats(s.outputs[0].get()), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
}

// With a zero dim, the new axis 1 still appears in the shape {1, 2, 4, 0, 3}.
TEST(Pack, EmptyPackedInputsGiveAnEmptyOutput) {
    // Nothing to copy, and the packed inputs read as row-major have no memory at all.
    auto x = hostFloat({1, 4, 0, 3}, {});
    // An empty value vector matches the element count of 0, so nothing is copied.
    auto y = hostFloat({1, 4, 0, 3}, {});
    auto p = new PackParamT;
    p->axis = 1;
    // The inputs run in the packed C4 layout.
    auto r = test::runOp(makeOp(OpType_Pack, OpParameter_PackParam, p), {x.get(), y.get()}, {C4, C4});
    ASSERT_EQ(r.code, NO_ERROR);
    // Only the shape is checked, since the output holds no elements.
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 2, 4, 0, 3}));
}

} // namespace
