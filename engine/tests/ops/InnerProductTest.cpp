// InnerProduct.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// The input is flattened from axis 1, so each of the 3 rows has k = 5 * 2 * 2 = 20 values feeding
// 7 outputs.
TEST(InnerProduct, MatchesMatrixProduct) {
    const int n = 3, c = 5, h = 2, w = 2, out = 7, k = c * h * w;
    refops::Rng rng(4);
    const auto x = rng.vec((size_t)n * k);
    const auto wt = rng.vec((size_t)out * k);
    const auto bias = rng.vec(out);
    // The same weights are given once as out rows of k values, and once transposed to k rows of
    // out values. Both runs must match the same reference.
    for (bool transpose : {false, true}) {
        auto p = new InnerProductT;
        p->outputCount = out;
        p->axis = 1;
        p->biasTerm = 1;
        p->transpose = transpose;
        p->bias = bias;
        if (!transpose) {
            p->weight = wt;
        } else {
            p->weight.resize(wt.size());
            // Moves wt[j][i] to p->weight[i][j]. For example, j = 1 and i = 0 goes from index 20
            // to index 1.
            for (int j = 0; j < out; ++j)
                for (int i = 0; i < k; ++i) p->weight[(size_t)i * out + j] = wt[(size_t)j * k + i];
        }
        auto host = hostFloat({n, c, h, w}, x);
        // Packed input on two threads.
        auto r = test::runOp(makeOp(OpType_InnerProduct, OpParameter_InnerProduct, p), {host.get()}, {C4}, 1, 2);
        ASSERT_EQ(r.code, NO_ERROR);
        // The spatial axes are collapsed, so the output is {3, 7}.
        ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, out}));
        std::vector<float> expect((size_t)n * out);
        for (int b = 0; b < n; ++b)
            for (int j = 0; j < out; ++j) {
                // The reference accumulates in double, and the comparison allows a relative
                // difference of 1e-5.
                double acc = bias[j];
                for (int i = 0; i < k; ++i) acc += (double)x[(size_t)b * k + i] * wt[(size_t)j * k + i];
                expect[(size_t)b * out + j] = (float)acc;
            }
        EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
    }
}

} // namespace
