// SliceTf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// A size of -1 runs to the end of its axis, here 3 - 0 = 3. Element (1, j, k) is 12 + 4j + k,
// which gives 13, 14, 17, 18, 21, 22 for k in 1 to 2.
TEST(SliceTf, CopiesTheBox) {
    std::vector<float> x(24);
    for (int i = 0; i < 24; ++i) x[i] = (float)i;
    auto host = hostFloat({2, 3, 4}, x);
    auto begin = hostInt({3}, {1, 0, 1});
    auto size = hostInt({3}, {1, -1, 2});
    auto r = test::runOp(makeOp(OpType_SliceTf), {host.get(), begin.get(), size.get()}, {NCHW, NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{13, 14, 17, 18, 21, 22}));
    // Begin 1 plus size 4 on the last axis reaches 5, past its length of 4, so the shape is
    // refused.
    auto bad = hostInt({3}, {1, 0, 4});
    EXPECT_FALSE(test::runOp(makeOp(OpType_SliceTf), {host.get(), begin.get(), bad.get()}, {NCHW, NCHW, NCHW}).shapeOk);
}

} // namespace
