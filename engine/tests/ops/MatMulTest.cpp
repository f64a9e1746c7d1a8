// MatMul and BatchMatMul against a naive product: ranks 2 to 4, broadcast batches, transposes,
// constant or computed operands, 1 and 4 threads.
#include <gtest/gtest.h>

#include <string>

#include "OpTestUtil.hpp"
#include "core/TensorUtils.hpp"

using namespace MNN;
using namespace optest;

namespace {

// One operand pair and its flags; `a` and `b` are shapes as stored, so with `ta` the last two dims
// of `a` are K then M. `bias` is indexed by output column and needs N entries. Only MatMul
// receives it: `matmulOp` drops it for BatchMatMul.
struct MatMulCase {
    std::vector<int> a, b; // stored shapes
    bool ta, tb;
    bool constA, constB;
    bool batchOp; // BatchMatMul instead of MatMul
    std::vector<float> bias;
};

// Joins dims with "x", so {40, 120} gives "40x120"; an empty shape gives an empty string.
std::string shapeText(const std::vector<int>& s) {
    std::string t;
    for (int v : s) t += (t.empty() ? "" : "x") + std::to_string(v);
    return t;
}

// Naive product with broadcast batch dimensions, in double.
std::vector<float> reference(const MatMulCase& c, const std::vector<float>& a, const std::vector<float>& b,
                             std::vector<int>* outShape) {
    const int ra = (int)c.a.size(), rb = (int)c.b.size();
    // M and K come from the last two stored dims, swapped under `ta`: {29, 37} with `ta` gives M =
    // 37, K = 29.
    const int M = c.ta ? c.a[ra - 1] : c.a[ra - 2], K = c.ta ? c.a[ra - 2] : c.a[ra - 1];
    const int N = c.tb ? c.b[rb - 2] : c.b[rb - 1];
    // Batch dims are right-aligned and the shorter side is padded with 1. For a {3, 50, 20} and b
    // {20, 10}: br = 1, ea = {3}, eb = {1}.
    const int br = std::max(ra, rb) - 2;
    std::vector<int> ea(br, 1), eb(br, 1), eo(br);
    for (int i = 0; i < ra - 2; ++i) ea[br - (ra - 2) + i] = c.a[i];
    for (int i = 0; i < rb - 2; ++i) eb[br - (rb - 2) + i] = c.b[i];
    size_t total = 1;
    // Each output batch dim is the larger of the two, so a size-1 dim broadcasts. Compatibility is
    // not checked here; the cases keep dims equal or 1.
    for (int i = 0; i < br; ++i) total *= (eo[i] = std::max(ea[i], eb[i]));
    *outShape = eo;
    outShape->push_back(M);
    outShape->push_back(N);
    std::vector<float> out(total * M * N);
    // Walks every output batch. It splits `o` into per-dim indices, last dim first, and builds the
    // flat batch offsets of a and b, using index 0 wherever that operand's dim is 1.
    for (size_t o = 0; o < total; ++o) {
        size_t rest = o, ia = 0, ib = 0, sa = 1, sb = 1;
        // Trace for a {2, 1, 9, 6}, b {1, 3, 6, 70}, eo = {2, 3}, o = 4. At i = 1, idx = 1: ia +=
        // 0 and ib += 1, then sb = 3. At i = 0, idx = 1: ia += 1 and ib += 0. So both read batch
        // 1.
        for (int i = br - 1; i >= 0; --i) {
            const size_t idx = rest % eo[i];
            rest /= eo[i];
            ia += (ea[i] == 1 ? 0 : idx) * sa;
            ib += (eb[i] == 1 ? 0 : idx) * sb;
            sa *= ea[i];
            sb *= eb[i];
        }
        // A batch matrix of `a` spans M * K floats either way round, so the offset does not depend
        // on `ta`.
        const float* am = a.data() + ia * M * K;
        const float* bm = b.data() + ib * K * N;
        for (int m = 0; m < M; ++m)
            for (int n = 0; n < N; ++n) {
                // Starts each sum from the column's bias and accumulates in double, so the
                // reference adds almost no rounding of its own.
                double s = c.bias.empty() ? 0.0 : c.bias[n];
                for (int k = 0; k < K; ++k)
                    s += (double)(c.ta ? am[k * M + m] : am[m * K + k]) * (c.tb ? bm[n * K + k] : bm[k * N + n]);
                out[(o * M + m) * N + n] = (float)s;
            }
    }
    return out;
}

// Builds the op under test. `adjX` / `adjY` carry the transposes for BatchMatMul. The parameter
// object is handed to `makeOp`, which stores it in the op's `main` union.
OpT matmulOp(const MatMulCase& c) {
    if (c.batchOp) {
        auto p = new BatchMatMulParamT;
        p->adjX = c.ta;
        p->adjY = c.tb;
        return makeOp(OpType_BatchMatMul, OpParameter_BatchMatMulParam, p);
    }
    auto p = new MatMulT;
    p->transposeA = c.ta;
    p->transposeB = c.tb;
    p->bias = c.bias;
    return makeOp(OpType_MatMul, OpParameter_MatMul, p);
}

// Product of the dims: 1 for an empty shape, 0 if any dim is 0.
size_t countOf(const std::vector<int>& s) {
    size_t n = 1;
    for (int v : s) n *= v;
    return n;
}

// GoogleTest calls this to print a case in failure messages; the bias is not shown.
void PrintTo(const MatMulCase& c, std::ostream* os) {
    *os << shapeText(c.a) << (c.ta ? "T" : "") << " * " << shapeText(c.b) << (c.tb ? "T" : "")
        << (c.constA ? " constA" : "") << (c.constB ? " constB" : "") << (c.batchOp ? " BatchMatMul" : "");
}

// Parameters: the case and a thread count.
class MatMulTest : public ::testing::TestWithParam<std::tuple<MatMulCase, int>> {};

TEST_P(MatMulTest, MatchesNaiveProduct) {
    const auto& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    // Fixed seed, so every run feeds the same operands.
    refops::Rng rng(11);
    const auto a = rng.vec(countOf(c.a));
    const auto b = rng.vec(countOf(c.b));
    auto ha = hostFloat(c.a, a);
    auto hb = hostFloat(c.b, b);
    // Marks the operand's usage as CONSTANT, so the op sees a constant operand rather than a
    // computed one.
    if (c.constA) TensorUtils::getDescribe(ha.get())->usage = Tensor::InsideDescribe::CONSTANT;
    if (c.constB) TensorUtils::getDescribe(hb.get())->usage = Tensor::InsideDescribe::CONSTANT;
    const auto nchw = MNN_DATA_FORMAT_NCHW;
    auto r = test::runOp(matmulOp(c), {ha.get(), hb.get()}, {nchw, nchw}, 1, threads);
    ASSERT_EQ(r.code, NO_ERROR) << shapeText(c.a) << " * " << shapeText(c.b);
    std::vector<int> shape;
    const auto expected = reference(c, a, b, &shape);
    // The output shape must equal the broadcast batch dims followed by M and N.
    EXPECT_EQ(r.outputs[0]->shape(), shape);
    // Compared by relative difference against the double-accumulated reference.
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expected), 1e-5)
        << shapeText(c.a) << " * " << shapeText(c.b) << " ta " << c.ta << " tb " << c.tb;
}

// Each case runs with 1 and with 4 threads.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MatMulTest,
    ::testing::Combine(::testing::Values(
                           // 2-D, constant and computed B, sizes off the tiles, M / N / K of 1.
                           MatMulCase{{40, 120}, {120, 360}, false, false, false, true, false, {}},
                           MatMulCase{{40, 120}, {120, 6625}, false, false, false, true, false, {}},
                           MatMulCase{{37, 29}, {29, 53}, false, false, false, false, false, {}},
                           MatMulCase{{1, 7}, {7, 1}, false, false, false, false, false, {}},
                           MatMulCase{{5, 1}, {1, 9}, false, false, false, true, false, {}},
                           MatMulCase{{1, 300}, {300, 17}, false, false, false, true, false, {}},
                           MatMulCase{{100, 33}, {33, 1}, false, false, false, false, false, {}},
                           // Transposes, constant A.
                           MatMulCase{{29, 37}, {29, 53}, true, false, false, false, false, {}},
                           MatMulCase{{37, 29}, {53, 29}, false, true, false, true, false, {}},
                           MatMulCase{{29, 37}, {53, 29}, true, true, true, false, false, {}},
                           MatMulCase{{29, 37}, {53, 29}, true, true, false, false, false, {}},
                           // Bias from the parameter.
                           MatMulCase{{13, 21},
                                      {21, 19},
                                      false,
                                      false,
                                      false,
                                      true,
                                      false,
                                      {1, -2, 3, 0.5f, 0, 0, 7, 1, 1, 1, 2, 2, 2, 3, 3, 3, -1, -1, 9}},
                           // Batched: attention-like, 3-D, broadcast batch dimensions, constant batched B.
                           MatMulCase{{1, 8, 40, 15}, {1, 8, 15, 40}, false, false, false, false, false, {}},
                           MatMulCase{{1, 8, 40, 40}, {1, 8, 40, 15}, false, false, false, false, false, {}},
                           MatMulCase{{3, 50, 20}, {20, 10}, false, false, false, true, false, {}},
                           MatMulCase{{1, 40, 120}, {120, 240}, false, false, false, true, false, {}},
                           MatMulCase{{2, 1, 9, 6}, {1, 3, 6, 70}, false, false, false, false, false, {}},
                           MatMulCase{{2, 1, 6, 9}, {3, 70, 6}, true, true, false, true, false, {}},
                           MatMulCase{{4, 7, 5}, {4, 5, 6}, false, false, true, true, false, {}},
                           MatMulCase{{2, 5, 7}, {2, 6, 5}, true, true, false, false, true, {}},
                           MatMulCase{{3, 61, 8}, {1, 8, 33}, false, false, false, false, true, {}}),
                       ::testing::Values(1, 4)),
    ([](const ::testing::TestParamInfo<std::tuple<MatMulCase, int>>& info) {
        const auto& c = std::get<0>(info.param);
        // Builds the test name from the op kind, both stored shapes and the flags that are set.
        std::vector<std::string> words = {c.batchOp ? "Batch" : "MatMul", "a" + dimsName(c.a), "b" + dimsName(c.b)};
        if (c.ta) words.push_back("ta");
        if (c.tb) words.push_back("tb");
        if (c.constA) words.push_back("constA");
        if (c.constB) words.push_back("constB");
        if (!c.bias.empty()) words.push_back("bias");
        words.push_back("t" + std::to_string(std::get<1>(info.param)));
        // The case index keeps names unique even when two cases would produce the same words.
        return caseName(words) + "_" + std::to_string(info.index);
    }));

TEST(MatMulShape, RefusesOperandsThatDoNotFit) {
    // Pairs the op must refuse: K of 4 against 5, a rank-1 `a`, batch dims 2 and 3 (neither is 1),
    // and a zero dim.
    const std::vector<std::pair<std::vector<int>, std::vector<int>>> bad = {
        {{3, 4}, {5, 6}}, {{4}, {4, 2}}, {{2, 3, 4}, {3, 4, 5}}, {{2, 0, 4}, {4, 5}}};
    for (const auto& s : bad) {
        MatMulCase c{s.first, s.second, false, false, false, false, false, {}};
        // All-ones inputs, since only the returned code is checked.
        auto ha = hostFloat(c.a, std::vector<float>(countOf(c.a), 1.0f));
        auto hb = hostFloat(c.b, std::vector<float>(countOf(c.b), 1.0f));
        auto r = test::runOp(matmulOp(c), {ha.get(), hb.get()}, {MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NCHW}, 1, 1);
        EXPECT_NE(r.code, NO_ERROR) << shapeText(c.a) << " * " << shapeText(c.b);
    }
}

} // namespace
