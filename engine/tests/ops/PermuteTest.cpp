// Permute and Transpose.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

struct PermCase {
    std::vector<int> shape, perm;
    MNN_DATA_FORMAT format;
};

class PermuteTest : public ::testing::TestWithParam<PermCase> {};

TEST_P(PermuteTest, MatchesIndexMapping) {
    const auto& c = GetParam();
    size_t count = 1;
    for (int d : c.shape) count *= d;
    const auto x = ramp(count);
    auto host = hostFloat(c.shape, x);
    auto p = new PermuteT;
    p->dims = c.perm;
    auto r = test::runOp(makeOp(OpType_Permute, OpParameter_Permute, p), {host.get()}, {c.format});
    ASSERT_EQ(r.code, NO_ERROR);
    const int rank = (int)c.shape.size();
    std::vector<int> outShape(rank);
    for (int i = 0; i < rank; ++i) outShape[i] = c.shape[c.perm[i]];
    ASSERT_EQ(r.outputs[0]->shape(), outShape);
    const auto got = floats(r.outputs[0].get());
    std::vector<int> idx(rank, 0);
    for (size_t k = 0; k < count; ++k) {
        // Output index idx maps to input index with in[perm[i]] = idx[i].
        std::vector<int> in(rank);
        for (int i = 0; i < rank; ++i) in[c.perm[i]] = idx[i];
        size_t off = 0;
        for (int i = 0; i < rank; ++i) off = off * c.shape[i] + in[i];
        ASSERT_EQ(got[k], x[off]) << k;
        for (int i = rank - 1; i >= 0; --i) {
            if (++idx[i] < outShape[i]) break;
            idx[i] = 0;
        }
    }
    // Transpose with the permutation as an input gives the same values.
    auto perm = hostInt({rank}, c.perm);
    auto t = test::runOp(makeOp(OpType_Transpose), {host.get(), perm.get()}, {c.format, NCHW});
    ASSERT_EQ(t.code, NO_ERROR);
    EXPECT_EQ(floats(t.outputs[0].get()), got);
}

INSTANTIATE_TEST_SUITE_P(
    Perms, PermuteTest,
    ::testing::Values(PermCase{{1, 6, 4, 3}, {0, 2, 3, 1}, C4}, PermCase{{2, 3, 4, 5}, {3, 1, 0, 2}, NCHW},
                      PermCase{{2, 5, 3}, {2, 0, 1}, NCHW}, PermCase{{1, 5, 2, 2}, {0, 1, 3, 2}, C4}),
    ([](const ::testing::TestParamInfo<PermCase>& info) {
        std::string perm;
        for (int v : info.param.perm) perm += std::to_string(v);
        return caseName({dimsName(info.param.shape), "perm" + perm, formatName(info.param.format)});
    }));

} // namespace
