// Reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

TEST(Reduction, MeanSumMaxWithAndWithoutKeepDims) {
    auto host = hostFloat({2, 3}, {1, 2, 3, 4, 5, 6});
    // Each run gets a fresh ReductionParamT; `dims` lists the axes to reduce.
    auto run = [&](ReductionType t, std::vector<int> dims, bool keep) {
        auto p = new ReductionParamT;
        p->operation = t;
        p->dim = std::move(dims);
        p->keepDims = keep;
        return test::runOp(makeOp(OpType_Reduction, OpParameter_ReductionParam, p), {host.get()}, {NCHW});
    };
    // Mean over axis 1: (1 + 2 + 3) / 3 = 2 and (4 + 5 + 6) / 3 = 5; that axis is dropped without
    // keepDims.
    auto mean = run(ReductionType_MEAN, {1}, false);
    ASSERT_EQ(mean.code, NO_ERROR);
    EXPECT_EQ(mean.outputs[0]->shape(), (std::vector<int>{2}));
    EXPECT_EQ(floats(mean.outputs[0].get()), (std::vector<float>{2, 5}));
    // Sum over axis 0 keeps it as size 1: 1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9.
    auto sum = run(ReductionType_SUM, {0}, true);
    EXPECT_EQ(sum.outputs[0]->shape(), (std::vector<int>{1, 3}));
    EXPECT_EQ(floats(sum.outputs[0].get()), (std::vector<float>{5, 7, 9}));
    // An empty axis list reduces every axis, leaving the single maximum 6.
    auto mx = run(ReductionType_MAXIMUM, {}, false);
    EXPECT_EQ(floats(mx.outputs[0].get()), (std::vector<float>{6}));
    // Axis -1 counts from the end, so the last axis: 1 * 2 * 3 = 6 and 4 * 5 * 6 = 120.
    auto prod = run(ReductionType_PROD, {-1}, false);
    EXPECT_EQ(floats(prod.outputs[0].get()), (std::vector<float>{6, 120}));
}

} // namespace
