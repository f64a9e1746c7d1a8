// BinaryOp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Wraps a BinaryOpT carrying only the operation into an op.
OpT binaryOp(BinaryOpOperation t) {
    auto p = new BinaryOpT;
    p->opType = t;
    return makeOp(OpType_BinaryOp, OpParameter_BinaryOp, p);
}

// b aligns right to [1, 3, 1, 1]. Each channel holds 2*2 = 4 elements, so element i is in channel
// (i/4)%3 and gains 100*(channel+1). For example, i=5 gives 5+200.
TEST(BinaryOp, BroadcastsAcrossRanksAndLayouts) {
    // [2, 3, 2, 2] + [3, 1, 1] per channel, [2,3,2,2] * [1] scalar.
    std::vector<float> a(24);
    for (int i = 0; i < 24; ++i) a[i] = (float)i;
    auto ta = hostFloat({2, 3, 2, 2}, a);
    auto tb = hostFloat({3, 1, 1}, {100, 200, 300});
    for (MNN_DATA_FORMAT f : {C4, NCHW}) {
        auto r = test::runOp(binaryOp(BinaryOpOperation_ADD), {ta.get(), tb.get()}, {f, NCHW});
        ASSERT_EQ(r.code, NO_ERROR);
        ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{2, 3, 2, 2}));
        const auto got = floats(r.outputs[0].get());
        for (int i = 0; i < 24; ++i) EXPECT_EQ(got[i], a[i] + 100.0f * (1 + (i / 4) % 3)) << i;
    }
    auto s = hostFloat({1}, {2.0f});
    // The result format follows the packed second input, not the scalar. The last element is 23*2
    // = 46.
    auto r = test::runOp(binaryOp(BinaryOpOperation_MUL), {s.get(), ta.get()}, {NCHW, C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.formats[0], C4);
    EXPECT_EQ(floats(r.outputs[0].get())[23], 46.0f);
}

// [3, 1] minus [1, 4] gives out[i][j] = a[i] - b[j]. For example, 1-10 = -9 and 3-40 = -37.
TEST(BinaryOp, OuterProductBroadcast) {
    auto a = hostFloat({3, 1}, {1, 2, 3});
    auto b = hostFloat({1, 4}, {10, 20, 30, 40});
    auto r = test::runOp(binaryOp(BinaryOpOperation_SUB), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{3, 4}));
    EXPECT_EQ(floats(r.outputs[0].get()),
              (std::vector<float>{-9, -19, -29, -39, -8, -18, -28, -38, -7, -17, -27, -37}));
}

// Broadcasts against a naive reference: scalars on either side, per-channel and row operands,
// outer products, layouts, 1 and 4 threads, sizes that slice over the threads.
TEST(BinaryOp, BroadcastTableMatchesNaiveReference) {
    struct Case {
        std::vector<int> a, b;
        MNN_DATA_FORMAT fa, fb;
    };
    // An empty shape {} is a rank-0 scalar. The shapes include uneven sizes such as 13, 17 and
    // 121.
    const Case cases[] = {
        {{2, 13, 17, 19}, {1}, C4, NCHW},          {{1}, {2, 13, 17, 19}, NCHW, C4},
        {{2, 13, 17, 19}, {}, NCHW, NCHW},         {{1, 30, 40, 50}, {1, 30, 1, 1}, C4, NCHW},
        {{1, 30, 40, 50}, {30, 1, 1}, NCHW, NCHW}, {{1, 30, 40, 50}, {1, 1, 1, 50}, C4, NCHW},
        {{3, 1, 70}, {1, 64, 1}, NCHW, NCHW},      {{5, 1, 1, 9}, {1, 6, 7, 1}, NCHW, NCHW},
        {{1, 7, 1, 1}, {1, 7, 9, 11}, NCHW, C4},   {{1, 60, 121}, {1, 60, 1}, NCHW, NCHW},
        {{1, 60, 1}, {1, 60, 121}, NCHW, NCHW}, // one value per row
    };
    const BinaryOpOperation ops[] = {BinaryOpOperation_ADD, BinaryOpOperation_SUB, BinaryOpOperation_MUL,
                                     BinaryOpOperation_REALDIV, BinaryOpOperation_MAXIMUM};
    auto count = [](const std::vector<int>& s) {
        size_t n = 1;
        for (int v : s) n *= (size_t)v;
        return n;
    };
    refops::Rng rng(5);
    for (const Case& c : cases) {
        auto va = rng.vec(count(c.a));
        auto vb = rng.vec(count(c.b));
        // Zeros are replaced in the divisor operand so REALDIV never divides by zero.
        for (auto& v : vb) v = v == 0.0f ? 0.5f : v;
        auto ta = hostFloat(c.a, va);
        auto tb = hostFloat(c.b, vb);
        // The broadcast shape and each output element's operands, in row-major order.
        const int d = (int)std::max(c.a.size(), c.b.size());
        std::vector<int> ea(d, 1), eb(d, 1), eo(d);
        for (size_t i = 0; i < c.a.size(); ++i) ea[d - c.a.size() + i] = c.a[i];
        for (size_t i = 0; i < c.b.size(); ++i) eb[d - c.b.size() + i] = c.b[i];
        for (int i = 0; i < d; ++i) eo[i] = std::max(ea[i], eb[i]);
        const size_t n = count(eo);
        for (BinaryOpOperation op : ops)
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message()
                             << dimsName(c.a) << " op " << (int)op << " " << dimsName(c.b) << " threads " << threads);
                auto r = test::runOp(binaryOp(op), {ta.get(), tb.get()}, {c.fa, c.fb}, 1, threads);
                ASSERT_EQ(r.code, NO_ERROR);
                ASSERT_EQ(r.outputs[0]->shape(), eo);
                const auto got = floats(r.outputs[0].get());
                ASSERT_EQ(got.size(), n);
                for (size_t k = 0; k < n; ++k) {
                    // Splits k into coordinates from the last dimension. A size-1 dimension of an
                    // operand contributes 0, and sa/sb are strides in that operand's own row-major
                    // layout. For k=4485 in {3, 64, 70}, the coordinates are (1, 0, 5), so ia =
                    // 1*70+5 = 75 and ib = 0.
                    size_t rest = k, ia = 0, ib = 0, sa = 1, sb = 1;
                    for (int i = d - 1; i >= 0; --i) {
                        const size_t at = rest % (size_t)eo[i];
                        rest /= (size_t)eo[i];
                        ia += (ea[i] == 1 ? 0 : at) * sa;
                        ib += (eb[i] == 1 ? 0 : at) * sb;
                        sa *= (size_t)ea[i];
                        sb *= (size_t)eb[i];
                    }
                    const float x = va[ia], y = vb[ib];
                    const float e = op == BinaryOpOperation_ADD       ? x + y
                                    : op == BinaryOpOperation_SUB     ? x - y
                                    : op == BinaryOpOperation_MUL     ? x * y
                                    : op == BinaryOpOperation_REALDIV ? x / y
                                                                      : std::max(x, y);
                    // The tolerance is relative, with a floor of 1e-5 for values below 1.
                    ASSERT_NEAR(got[k], e, 1e-5f * std::max(1.0f, std::fabs(e))) << k;
                }
            }
    }
}

struct BinCase {
    const char* name;
    BinaryOpOperation op;
    // Results are checked element by element on these fixed operands.
    std::vector<float> expect; // for a = {-7, 3, 2.5, 8}, b = {2, -2, 2.5, 3}
};

class BinaryFloatTest : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinaryFloatTest, Values) {
    const auto& c = GetParam();
    auto a = hostFloat({4}, {-7, 3, 2.5f, 8});
    auto b = hostFloat({4}, {2, -2, 2.5f, 3});
    auto r = test::runOp(binaryOp(c.op), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    std::vector<float> got;
    // Comparison ops produce int32 outputs, so they are converted to float to share the expected
    // lists.
    if (r.outputs[0]->getType().code == halide_type_int) {
        for (int v : ints(r.outputs[0].get())) got.push_back((float)v);
    } else {
        got = floats(r.outputs[0].get());
    }
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expect[i], 1e-5) << i;
}

// FLOORDIV rounds toward negative infinity, so -7/2 gives -4 and 3/-2 gives -2. FLOORMOD takes the
// divisor's sign: -7 - 2*(-4) = 1 and 3 - (-2)*(-2) = -1.
INSTANTIATE_TEST_SUITE_P(Ops, BinaryFloatTest,
                         ::testing::Values(BinCase{"add", BinaryOpOperation_ADD, {-5, 1, 5, 11}},
                                           BinCase{"div", BinaryOpOperation_REALDIV, {-3.5f, -1.5f, 1, 8.0f / 3}},
                                           BinCase{"max", BinaryOpOperation_MAXIMUM, {2, 3, 2.5f, 8}},
                                           BinCase{"min", BinaryOpOperation_MINIMUM, {-7, -2, 2.5f, 3}},
                                           BinCase{
                                               "pow", BinaryOpOperation_POW, {49, 1.0f / 9, std::pow(2.5f, 2.5f), 512}},
                                           BinCase{"floordiv", BinaryOpOperation_FLOORDIV, {-4, -2, 1, 2}},
                                           BinCase{"floormod", BinaryOpOperation_FLOORMOD, {1, -1, 0, 2}},
                                           BinCase{"sqdiff", BinaryOpOperation_SquaredDifference, {81, 25, 0, 25}},
                                           BinCase{"greater", BinaryOpOperation_GREATER, {0, 1, 0, 1}},
                                           BinCase{"less_equal", BinaryOpOperation_LESS_EQUAL, {1, 0, 1, 0}},
                                           BinCase{"equal", BinaryOpOperation_EQUAL, {0, 0, 1, 0}}),
                         [](const ::testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

// The expected value is the double square rounded to float. So -0 and -inf square to +0 and +inf,
// 1e-30 underflows to 0 and 3e20 overflows to inf. The results are compared through bitsOf rather
// than as floats.
TEST(BinaryOp, PowerOfTwoIsTheSquareOfEveryValue) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> x = {-7, 3, 2.5f, 1e-30f, -0.0f, 3e20f, -inf, 1.1f, 0.3f};
    auto a = hostFloat({1, 9}, x);
    auto two = hostFloat({1}, {2.0f});
    for (int threads : {1, 4}) {
        auto r = test::runOp(binaryOp(BinaryOpOperation_POW), {a.get(), two.get()}, {NCHW, NCHW}, 1, threads);
        ASSERT_EQ(r.code, NO_ERROR);
        const auto got = floats(r.outputs[0].get());
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(bitsOf(got[i]), bitsOf((float)std::pow((double)x[i], 2.0))) << i;
    }
}

// The additions wrap: INT_MAX+1 gives INT_MIN and INT_MIN+(-1) gives INT_MAX. FLOORDIV of -7 by 2
// floors to -4 instead of truncating to -3.
TEST(BinaryOp, Int32ArithmeticWrapsAndDividesSafely) {
    auto a = hostInt({4}, {2147483647, -7, 7, -2147483647 - 1});
    auto b = hostInt({4}, {1, 2, 0, -1});
    auto add = test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(add.code, NO_ERROR);
    EXPECT_EQ(ints(add.outputs[0].get()), (std::vector<int32_t>{-2147483647 - 1, -5, 7, 2147483647}));
    auto fdiv = test::runOp(binaryOp(BinaryOpOperation_FLOORDIV), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(fdiv.code, NO_ERROR);
    EXPECT_EQ(ints(fdiv.outputs[0].get())[1], -4);
    EXPECT_EQ(ints(fdiv.outputs[0].get())[2], 0); // division by zero gives 0, not a trap
    auto cmp = test::runOp(binaryOp(BinaryOpOperation_LESS), {a.get(), b.get()}, {NCHW, NCHW});
    EXPECT_EQ(ints(cmp.outputs[0].get()), (std::vector<int32_t>{0, 1, 0, 1}));
}

// The trailing dimensions 3 and 4 differ and neither is 1, so shape computation fails. A float
// operand paired with an int32 one makes the run fail.
TEST(BinaryOp, RefusesIncompatibleShapesAndMixedTypes) {
    auto a = hostFloat({2, 3}, std::vector<float>(6, 1.0f));
    auto b = hostFloat({2, 4}, std::vector<float>(8, 1.0f));
    EXPECT_FALSE(test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), b.get()}, {NCHW, NCHW}).shapeOk);
    auto i = hostInt({2, 3}, std::vector<int32_t>(6, 1));
    EXPECT_NE(test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), i.get()}, {NCHW, NCHW}).code, NO_ERROR);
}

} // namespace
