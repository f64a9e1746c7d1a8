// Permute and Transpose.
#include <gtest/gtest.h>

#include <algorithm>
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

// Runs Permute (and Transpose with the permutation as an input) and checks every output element
// against the index mapping.
void checkPermute(const std::vector<int>& shape, const std::vector<int>& permIn, MNN_DATA_FORMAT format) {
    size_t count = 1;
    for (int d : shape) count *= d;
    const auto x = ramp(count);
    auto host = hostFloat(shape, x);
    auto p = new PermuteT;
    p->dims = permIn;
    auto r = test::runOp(makeOp(OpType_Permute, OpParameter_Permute, p), {host.get()}, {format});
    ASSERT_EQ(r.code, NO_ERROR);
    const int rank = (int)shape.size();
    std::vector<int> perm = permIn, outShape(rank);
    for (int& v : perm) v = v < 0 ? v + rank : v;
    for (int i = 0; i < rank; ++i) outShape[i] = shape[perm[i]];
    ASSERT_EQ(r.outputs[0]->shape(), outShape);
    const auto got = floats(r.outputs[0].get());
    std::vector<int> idx(rank, 0);
    for (size_t k = 0; k < count; ++k) {
        // Output index idx maps to input index with in[perm[i]] = idx[i].
        std::vector<int> in(rank);
        for (int i = 0; i < rank; ++i) in[perm[i]] = idx[i];
        size_t off = 0;
        for (int i = 0; i < rank; ++i) off = off * shape[i] + in[i];
        ASSERT_EQ(got[k], x[off]) << k;
        for (int i = rank - 1; i >= 0; --i) {
            if (++idx[i] < outShape[i]) break;
            idx[i] = 0;
        }
    }
    // Transpose with the permutation as an input gives the same values.
    auto permTensor = hostInt({rank}, permIn);
    auto t = test::runOp(makeOp(OpType_Transpose), {host.get(), permTensor.get()}, {format, NCHW});
    ASSERT_EQ(t.code, NO_ERROR);
    EXPECT_EQ(floats(t.outputs[0].get()), got);
}

class PermuteTest : public ::testing::TestWithParam<PermCase> {};

TEST_P(PermuteTest, MatchesIndexMapping) {
    const auto& c = GetParam();
    checkPermute(c.shape, c.perm, c.format);
}

// Every order of 1- to 4-D shapes: sides not multiples of four around the 4x4 tiles, axes of one
// element among them, merged axes, plain and packed inputs.
TEST(Permute, EveryOrderMatchesIndexMapping) {
    const std::vector<std::vector<int>> shapes = {{7},          {5, 9},       {1, 6},       {3, 1, 10},   {4, 8, 6},
                                                  {2, 3, 5, 7}, {1, 9, 6, 5}, {3, 1, 4, 1}, {2, 4, 8, 12}};
    for (const auto& shape : shapes) {
        std::vector<int> perm(shape.size());
        for (size_t i = 0; i < perm.size(); ++i) perm[i] = (int)i;
        do {
            for (MNN_DATA_FORMAT format : {NCHW, C4}) {
                if (format == C4 && shape.size() < 2) continue;
                SCOPED_TRACE(dimsName(shape) + " " + dimsName(perm) + " " + formatName(format));
                checkPermute(shape, perm, format);
            }
        } while (std::next_permutation(perm.begin(), perm.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Perms, PermuteTest,
    ::testing::Values(PermCase{{1, 6, 4, 3}, {0, 2, 3, 1}, C4}, PermCase{{2, 3, 4, 5}, {3, 1, 0, 2}, NCHW},
                      PermCase{{2, 5, 3}, {2, 0, 1}, NCHW}, PermCase{{1, 5, 2, 2}, {0, 1, 3, 2}, C4},
                      // Negative axes.
                      PermCase{{3, 6, 5}, {-1, 0, -2}, NCHW}),
    ([](const ::testing::TestParamInfo<PermCase>& info) {
        std::string perm;
        for (int v : info.param.perm) perm += std::to_string(v);
        return caseName({dimsName(info.param.shape), "perm" + perm, formatName(info.param.format)});
    }));

} // namespace
