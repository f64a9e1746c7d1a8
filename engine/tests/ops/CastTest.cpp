// Cast.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Float to int truncates toward zero (1.7 gives 1, -2.5 gives -2), and values beyond the int32
// range clamp to INT_MAX or INT_MIN.
TEST(Cast, FloatToIntClampsAndIntToFloat) {
    auto host = hostFloat({4}, {1.7f, -2.5f, 3e10f, -3e10f});
    auto p = new CastParamT;
    p->srcT = DataType_DT_FLOAT;
    p->dstT = DataType_DT_INT32;
    auto r = test::runOp(makeOp(OpType_Cast, OpParameter_CastParam, p), {host.get()}, {NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(ints(r.outputs[0].get()), (std::vector<int32_t>{1, -2, 2147483647, -2147483647 - 1}));
    auto i = hostInt({2}, {7, -3});
    auto q = new CastParamT;
    // Only dstT is set here, and the int32 input still converts exactly to float.
    q->dstT = DataType_DT_FLOAT;
    auto f = test::runOp(makeOp(OpType_Cast, OpParameter_CastParam, q), {i.get()}, {NCHW});
    EXPECT_EQ(floats(f.outputs[0].get()), (std::vector<float>{7, -3}));
}

} // namespace
