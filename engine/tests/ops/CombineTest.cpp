// Softmax, Eltwise, BinaryOp, Concat, Slice, SliceTf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Short aliases for the three layouts the cases run in; C4 is the packed layout that stores
// channels in groups of four lanes.
const MNN_DATA_FORMAT C4 = MNN_DATA_FORMAT_NC4HW4;
const MNN_DATA_FORMAT NCHW = MNN_DATA_FORMAT_NCHW;
const MNN_DATA_FORMAT NHWC = MNN_DATA_FORMAT_NHWC;

// Treats the tensor as row-major [outer, len, inner] around the axis and normalises each column in
// double; for shape {2,5,3,4} and axis 1, outer is 2, inner is 12, and element (o,a,i) sits at
// (o*5+a)*12+i. The axis must already be non-negative.
std::vector<float> softmaxRef(const std::vector<float>& x, const std::vector<int>& shape, int axis) {
    size_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    const int len = shape[axis];
    std::vector<float> y(x.size());
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            // Subtracting the column maximum before exp keeps the exponentials bounded by 1, so
            // large inputs cannot overflow the sum; m starts far below any test input so the first
            // element always replaces it.
            double m = -1e30, s = 0;
            for (int a = 0; a < len; ++a) m = std::max(m, (double)x[(o * len + a) * inner + i]);
            for (int a = 0; a < len; ++a) s += std::exp((double)x[(o * len + a) * inner + i] - m);
            for (int a = 0; a < len; ++a)
                y[(o * len + a) * inner + i] = (float)(std::exp((double)x[(o * len + a) * inner + i] - m) / s);
        }
    return y;
}

// One softmax case; axis may be negative, counting from the last dimension, and threads is passed
// straight to the runner.
struct SoftmaxCase {
    std::vector<int> shape;
    int axis;
    MNN_DATA_FORMAT format;
    int threads;
};

class SoftmaxTest : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxTest, MatchesReference) {
    const auto& c = GetParam();
    // A fixed seed makes every case draw the same inputs on every run.
    refops::Rng rng(3);
    size_t count = 1;
    for (int d : c.shape) count *= d;
    const auto x = rng.vec(count, 5.0f);
    auto p = new AxisT;
    p->axis = c.axis;
    auto op = makeOp(OpType_Softmax, OpParameter_Axis, p);
    auto host = hostFloat(c.shape, x);
    // The fourth argument is the output count, as the Slice cases below pass 3 and read three
    // outputs; the last is the thread count.
    auto r = test::runOp(op, {host.get()}, {c.format}, 1, c.threads);
    ASSERT_EQ(r.code, NO_ERROR);
    // The reference needs a non-negative axis, so -2 on a rank-4 shape becomes 2 here.
    const int axis = c.axis < 0 ? c.axis + (int)c.shape.size() : c.axis;
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), softmaxRef(x, c.shape, axis)), 1e-5);
}

// Covers packed and plain layouts, axes 0, 1 and 3, negative axes, a 1001-long row, and the later
// shapes large enough to be split across threads.
INSTANTIATE_TEST_SUITE_P(Axes, SoftmaxTest,
                         ::testing::Values(SoftmaxCase{{2, 5, 3, 4}, 1, C4, 2}, SoftmaxCase{{2, 5, 3, 4}, 1, NCHW, 1},
                                           SoftmaxCase{{2, 5, 3, 4}, 3, C4, 1}, SoftmaxCase{{2, 5, 3, 4}, -2, NCHW, 3},
                                           SoftmaxCase{{3, 10}, 1, C4, 1}, SoftmaxCase{{1, 1001}, 1, NCHW, 4},
                                           SoftmaxCase{{4, 7}, 0, NCHW, 1},
                                           // Large enough to slice over threads.
                                           SoftmaxCase{{2, 6, 64, 64}, 1, C4, 4}, SoftmaxCase{{1, 3, 100, 200}, 1, NCHW, 4},
                                           SoftmaxCase{{2, 2, 50, 60}, -1, C4, 3}),
                         ([](const ::testing::TestParamInfo<SoftmaxCase>& info) {
                             const auto& c = info.param;
                             // The name joins dims, axis, layout and threads so that cases sharing
                             // a shape still get distinct test names.
                             return caseName({dimsName(c.shape), "axis" + std::to_string(c.axis), formatName(c.format),
                                              "t" + std::to_string(c.threads)});
                         }));

// An empty coeff means no scaling; inputs is how many equal-shaped operands are fed in.
struct EltCase {
    const char* name;
    EltwiseType type;
    std::vector<float> coeff;
    int inputs;
};

class EltwiseTest : public ::testing::TestWithParam<EltCase> {};

TEST_P(EltwiseTest, MatchesFormula) {
    const auto& c = GetParam();
    // 1*6*3*5 is 90 elements, matching rng.vec(90); 6 channels is not a multiple of 4, so the
    // packed layout carries pad lanes.
    const std::vector<int> shape = {1, 6, 3, 5};
    refops::Rng rng(11);
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int i = 0; i < c.inputs; ++i) {
        xs.push_back(rng.vec(90));
        hosts.push_back(hostFloat(shape, xs.back()));
        ptrs.push_back(hosts.back().get());
    }
    auto p = new EltwiseT;
    p->type = c.type;
    p->coeff = c.coeff;
    // Layouts are given per input position, mixing packed and plain operands so the op must
    // reconcile them.
    auto r = test::runOp(makeOp(OpType_Eltwise, OpParameter_Eltwise, p), ptrs, {C4, NCHW, C4});
    ASSERT_EQ(r.code, NO_ERROR);
    const auto got = floats(r.outputs[0].get());
    for (size_t k = 0; k < got.size(); ++k) {
        // Coefficients only ever scale in the SUM reference; with sum_coeff the expected value is
        // x0*1.0 + x1*(-0.5).
        float e = c.coeff.empty() ? xs[0][k] : xs[0][k] * c.coeff[0];
        for (int i = 1; i < c.inputs; ++i) {
            const float v = xs[i][k];
            if (c.type == EltwiseType_SUM) e += c.coeff.empty() ? v : v * c.coeff[i];
            if (c.type == EltwiseType_PROD) e *= v;
            if (c.type == EltwiseType_MAXIMUM) e = std::max(e, v);
            if (c.type == EltwiseType_SUB) e -= v;
        }
        // Absolute tolerance of 1e-6 for each element, with the index reported on failure.
        ASSERT_NEAR(got[k], e, 1e-6) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EltwiseTest,
                         ::testing::Values(EltCase{"sum2", EltwiseType_SUM, {}, 2}, EltCase{"sum3", EltwiseType_SUM, {}, 3},
                                           EltCase{"sum_coeff", EltwiseType_SUM, {1.0f, -0.5f}, 2},
                                           EltCase{"sum_coeff3", EltwiseType_SUM, {0.5f, 2.0f, -1.0f}, 3},
                                           EltCase{"prod", EltwiseType_PROD, {}, 2},
                                           EltCase{"max3", EltwiseType_MAXIMUM, {}, 3},
                                           EltCase{"sub", EltwiseType_SUB, {}, 2}),
                         [](const ::testing::TestParamInfo<EltCase>& info) { return std::string(info.param.name); });

// The first call mixes 8- and 12-element shapes; the second gives three coefficients for two
// inputs. Both must fail with an error code.
TEST(Eltwise, RefusesShapeMismatchAndWrongCoefficientCount) {
    auto a = hostFloat({1, 2, 2, 2}, std::vector<float>(8, 1.0f));
    auto b = hostFloat({1, 2, 2, 3}, std::vector<float>(12, 1.0f));
    auto p = new EltwiseT;
    p->type = EltwiseType_SUM;
    EXPECT_NE(test::runOp(makeOp(OpType_Eltwise, OpParameter_Eltwise, p), {a.get(), b.get()}).code, NO_ERROR);
    auto q = new EltwiseT;
    q->type = EltwiseType_SUM;
    q->coeff = {1.0f, 2.0f, 3.0f};
    EXPECT_NE(test::runOp(makeOp(OpType_Eltwise, OpParameter_Eltwise, q), {a.get(), a.get()}).code, NO_ERROR);
}

// Builds a BinaryOp of the given operation so tests differ only in the operation type.
OpT binaryOp(BinaryOpOperation t) {
    auto p = new BinaryOpT;
    p->opType = t;
    return makeOp(OpType_BinaryOp, OpParameter_BinaryOp, p);
}

// Each channel of a holds 4 elements, so element i lies in channel (i/4)%3 and gains 100 times
// (channel+1); element 5 is channel 1 and expects 205.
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
    // A rank-1 scalar first and the packed tensor second; the output takes the packed layout and
    // element 23 expects 2*23 = 46.
    auto s = hostFloat({1}, {2.0f});
    auto r = test::runOp(binaryOp(BinaryOpOperation_MUL), {s.get(), ta.get()}, {NCHW, C4});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.formats[0], C4);
    EXPECT_EQ(floats(r.outputs[0].get())[23], 46.0f);
}

TEST(BinaryOp, OuterProductBroadcast) {
    auto a = hostFloat({3, 1}, {1, 2, 3});
    auto b = hostFloat({1, 4}, {10, 20, 30, 40});
    // [3,1] minus [1,4] broadcasts to [3,4] with entry (r,c) = a[r] - b[c], so the first row is
    // 1-10 through 1-40.
    auto r = test::runOp(binaryOp(BinaryOpOperation_SUB), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{3, 4}));
    EXPECT_EQ(floats(r.outputs[0].get()),
              (std::vector<float>{-9, -19, -29, -39, -8, -18, -28, -38, -7, -17, -27, -37}));
}

// Broadcasts against a naive reference: scalars on either side, per-channel and row operands,
// outer products, layouts, 1 and 4 threads, sizes that slice over the threads.
TEST(BinaryOp, BroadcastTableMatchesNaiveReference) {
    // One broadcast pair: the two operand shapes and the layout each operand is supplied in.
    struct Case {
        std::vector<int> a, b;
        MNN_DATA_FORMAT fa, fb;
    };
    // The empty shape is a rank-0 scalar, and count returns 1 for it because the product over no
    // dimensions is 1.
    const Case cases[] = {
        {{2, 13, 17, 19}, {1}, C4, NCHW},         {{1}, {2, 13, 17, 19}, NCHW, C4},
        {{2, 13, 17, 19}, {}, NCHW, NCHW},        {{1, 30, 40, 50}, {1, 30, 1, 1}, C4, NCHW},
        {{1, 30, 40, 50}, {30, 1, 1}, NCHW, NCHW}, {{1, 30, 40, 50}, {1, 1, 1, 50}, C4, NCHW},
        {{3, 1, 70}, {1, 64, 1}, NCHW, NCHW},     {{5, 1, 1, 9}, {1, 6, 7, 1}, NCHW, NCHW},
        {{1, 7, 1, 1}, {1, 7, 9, 11}, NCHW, C4},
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
        // Zeros in b become 0.5 so the REALDIV reference never divides by zero.
        for (auto& v : vb) v = v == 0.0f ? 0.5f : v;
        auto ta = hostFloat(c.a, va);
        auto tb = hostFloat(c.b, vb);
        // The broadcast shape and each output element's operands, in row-major order.
        const int d = (int)std::max(c.a.size(), c.b.size());
        // Shapes are right-aligned and padded on the left with 1s; {3,1,70} against {1,64,1} gives
        // an output of {3,64,70}.
        std::vector<int> ea(d, 1), eb(d, 1), eo(d);
        for (size_t i = 0; i < c.a.size(); ++i) ea[d - c.a.size() + i] = c.a[i];
        for (size_t i = 0; i < c.b.size(); ++i) eb[d - c.b.size() + i] = c.b[i];
        for (int i = 0; i < d; ++i) eo[i] = std::max(ea[i], eb[i]);
        const size_t n = count(eo);
        for (BinaryOpOperation op : ops)
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << dimsName(c.a) << " op " << (int)op << " " << dimsName(c.b)
                                                << " threads " << threads);
                auto r = test::runOp(binaryOp(op), {ta.get(), tb.get()}, {c.fa, c.fb}, 1, threads);
                ASSERT_EQ(r.code, NO_ERROR);
                ASSERT_EQ(r.outputs[0]->shape(), eo);
                const auto got = floats(r.outputs[0].get());
                ASSERT_EQ(got.size(), n);
                for (size_t k = 0; k < n; ++k) {
                    // Peels coordinates of flat index k from the last axis outward; an operand
                    // axis of size 1 adds nothing, and each operand keeps its own stride. For k =
                    // 4485 in {3,64,70}, the coordinates are (1,0,5), so ia = 75 and ib = 0.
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
                    const float e = op == BinaryOpOperation_ADD   ? x + y
                                    : op == BinaryOpOperation_SUB ? x - y
                                    : op == BinaryOpOperation_MUL ? x * y
                                    : op == BinaryOpOperation_REALDIV ? x / y
                                                                       : std::max(x, y);
                    // The tolerance is relative for results above 1 in magnitude and an absolute
                    // 1e-5 below that, because quotients can grow large.
                    ASSERT_NEAR(got[k], e, 1e-5f * std::max(1.0f, std::fabs(e))) << k;
                }
            }
    }
}

struct BinCase {
    const char* name;
    BinaryOpOperation op;
    // Expected values for these inputs, written as floats even for operations whose output type is
    // integer.
    std::vector<float> expect;  // for a = {-7, 3, 2.5, 8}, b = {2, -2, 2.5, 3}
};

class BinaryFloatTest : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinaryFloatTest, Values) {
    const auto& c = GetParam();
    auto a = hostFloat({4}, {-7, 3, 2.5f, 8});
    auto b = hostFloat({4}, {2, -2, 2.5f, 3});
    auto r = test::runOp(binaryOp(c.op), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    std::vector<float> got;
    // Comparison operations may return int32 tensors, so those results are widened to float before
    // the shared check.
    if (r.outputs[0]->getType().code == halide_type_int) {
        for (int v : ints(r.outputs[0].get())) got.push_back((float)v);
    } else {
        got = floats(r.outputs[0].get());
    }
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expect[i], 1e-5) << i;
}

// Floor semantics round toward negative infinity: -7 floordiv 2 is -4, -7 floormod 2 is 1, and 3
// floormod -2 is -1, so the remainder takes the divisor's sign.
INSTANTIATE_TEST_SUITE_P(
    Ops, BinaryFloatTest,
    ::testing::Values(BinCase{"add", BinaryOpOperation_ADD, {-5, 1, 5, 11}},
                      BinCase{"div", BinaryOpOperation_REALDIV, {-3.5f, -1.5f, 1, 8.0f / 3}},
                      BinCase{"max", BinaryOpOperation_MAXIMUM, {2, 3, 2.5f, 8}},
                      BinCase{"min", BinaryOpOperation_MINIMUM, {-7, -2, 2.5f, 3}},
                      BinCase{"pow", BinaryOpOperation_POW, {49, 1.0f / 9, std::pow(2.5f, 2.5f), 512}},
                      BinCase{"floordiv", BinaryOpOperation_FLOORDIV, {-4, -2, 1, 2}},
                      BinCase{"floormod", BinaryOpOperation_FLOORMOD, {1, -1, 0, 2}},
                      BinCase{"sqdiff", BinaryOpOperation_SquaredDifference, {81, 25, 0, 25}},
                      BinCase{"greater", BinaryOpOperation_GREATER, {0, 1, 0, 1}},
                      BinCase{"less_equal", BinaryOpOperation_LESS_EQUAL, {1, 0, 1, 0}},
                      BinCase{"equal", BinaryOpOperation_EQUAL, {0, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

// Int32 addition is expected to wrap: INT_MAX+1 gives INT_MIN and INT_MIN+(-1) gives INT_MAX.
// FLOORDIV of -7 by 2 expects -4.
TEST(BinaryOp, Int32ArithmeticWrapsAndDividesSafely) {
    auto a = hostInt({4}, {2147483647, -7, 7, -2147483647 - 1});
    auto b = hostInt({4}, {1, 2, 0, -1});
    auto add = test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(add.code, NO_ERROR);
    EXPECT_EQ(ints(add.outputs[0].get()), (std::vector<int32_t>{-2147483647 - 1, -5, 7, 2147483647}));
    auto fdiv = test::runOp(binaryOp(BinaryOpOperation_FLOORDIV), {a.get(), b.get()}, {NCHW, NCHW});
    ASSERT_EQ(fdiv.code, NO_ERROR);
    EXPECT_EQ(ints(fdiv.outputs[0].get())[1], -4);
    EXPECT_EQ(ints(fdiv.outputs[0].get())[2], 0);  // division by zero gives 0, not a trap
    // LESS returns 0 or 1 per element: only -7<2 and INT_MIN<-1 hold.
    auto cmp = test::runOp(binaryOp(BinaryOpOperation_LESS), {a.get(), b.get()}, {NCHW, NCHW});
    EXPECT_EQ(ints(cmp.outputs[0].get()), (std::vector<int32_t>{0, 1, 0, 1}));
}

TEST(BinaryOp, RefusesIncompatibleShapesAndMixedTypes) {
    auto a = hostFloat({2, 3}, std::vector<float>(6, 1.0f));
    auto b = hostFloat({2, 4}, std::vector<float>(8, 1.0f));
    // Last dimensions 3 and 4 cannot broadcast, so shape inference must reject the pair; the
    // float/int pair below must instead fail with an error code.
    EXPECT_FALSE(test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), b.get()}, {NCHW, NCHW}).shapeOk);
    auto i = hostInt({2, 3}, std::vector<int32_t>(6, 1));
    EXPECT_NE(test::runOp(binaryOp(BinaryOpOperation_ADD), {a.get(), i.get()}, {NCHW, NCHW}).code, NO_ERROR);
}

// Concat and Slice on packed tensors with channel counts that are not multiples of 4.
struct AxisCase {
    int axis;
    MNN_DATA_FORMAT format;
};

// Each case picks the concat axis and one layout shared by all three inputs.
class ConcatSliceTest : public ::testing::TestWithParam<AxisCase> {};

TEST_P(ConcatSliceTest, ConcatThenSliceRoundTrips) {
    const auto& c = GetParam();
    std::vector<std::vector<int>> shapes = {{2, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}};
    const int sizes[3] = {3, 6, 1};
    // Along the chosen axis the inputs have sizes 3, 6 and 1, totalling 10; on axis 1 with C4 none
    // of these fill whole 4-lane blocks.
    for (int i = 0; i < 3; ++i) shapes[i][c.axis] = sizes[i];
    refops::Rng rng(8);
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int i = 0; i < 3; ++i) {
        size_t count = 1;
        for (int d : shapes[i]) count *= d;
        xs.push_back(rng.vec(count));
        hosts.push_back(hostFloat(shapes[i], xs[i]));
        ptrs.push_back(hosts.back().get());
    }
    auto ax = new AxisT;
    ax->axis = c.axis;
    auto cat = test::runOp(makeOp(OpType_Concat, OpParameter_Axis, ax), ptrs, {c.format, c.format, c.format});
    ASSERT_EQ(cat.code, NO_ERROR);
    std::vector<int> outShape = shapes[0];
    outShape[c.axis] = 10;
    ASSERT_EQ(cat.outputs[0]->shape(), outShape);
    // Reference concat in NCHW order.
    const auto got = floats(cat.outputs[0].get());
    // In row-major order concat interleaves contiguous blocks: for each outer index, each input
    // contributes sizes[i]*inner floats. With axis 1, outer is 2 and inner is 20, so input 1 adds
    // 120 floats per batch.
    size_t outer = 1, inner = 1;
    for (int i = 0; i < c.axis; ++i) outer *= outShape[i];
    for (int i = c.axis + 1; i < 4; ++i) inner *= outShape[i];
    std::vector<float> expect;
    for (size_t o = 0; o < outer; ++o)
        for (int i = 0; i < 3; ++i)
            expect.insert(expect.end(), xs[i].begin() + o * sizes[i] * inner, xs[i].begin() + (o + 1) * sizes[i] * inner);
    EXPECT_EQ(got, expect);

    auto sp = new SliceT;
    sp->axis = c.axis;
    // Points 3 and 9 cut the 10-long axis into [0,3), [3,9) and [9,10), recovering the original
    // three inputs exactly.
    sp->slicePoints = {3, 9};
    // The concat output is sliced directly, in the same layout, into three outputs.
    auto slice = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {cat.outputs[0].get()}, {c.format}, 3);
    ASSERT_EQ(slice.code, NO_ERROR);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(floats(slice.outputs[i].get()), xs[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Axes, ConcatSliceTest,
                         ::testing::Values(AxisCase{1, C4}, AxisCase{1, NCHW}, AxisCase{2, C4}, AxisCase{3, C4},
                                           AxisCase{0, C4}, AxisCase{3, NCHW}),
                         ([](const ::testing::TestParamInfo<AxisCase>& info) {
                             return caseName({"axis" + std::to_string(info.param.axis), formatName(info.param.format)});
                         }));

// Packed channel concat of whole 4-lane blocks (the last input may end in pad lanes), copied as
// blocks over 4 threads.
TEST(Concat, PackedBlocksOnFourThreads) {
    // 8 and 4 channels are whole 4-lane blocks and 3 ends in a pad lane; they concatenate to 15
    // channels.
    const std::vector<int> channels = {8, 4, 3};
    refops::Rng rng(21);
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int c : channels) {
        // 40*41 spatial elements per channel give the four threads a large enough amount of work
        // to divide.
        xs.push_back(rng.vec((size_t)2 * c * 40 * 41));
        hosts.push_back(hostFloat({2, c, 40, 41}, xs.back()));
        ptrs.push_back(hosts.back().get());
    }
    auto ax = new AxisT;
    ax->axis = 1;
    auto cat = test::runOp(makeOp(OpType_Concat, OpParameter_Axis, ax), ptrs, {C4, C4, C4}, 1, 4);
    ASSERT_EQ(cat.code, NO_ERROR);
    ASSERT_EQ(cat.outputs[0]->shape(), (std::vector<int>{2, 15, 40, 41}));
    std::vector<float> expect;
    // Per batch, each input's whole channel range follows the previous one, so the expected data
    // is each input's batch slice in turn.
    for (int b = 0; b < 2; ++b)
        for (size_t i = 0; i < channels.size(); ++i) {
            const size_t n = (size_t)channels[i] * 40 * 41;
            expect.insert(expect.end(), xs[i].begin() + b * n, xs[i].begin() + (b + 1) * n);
        }
    EXPECT_EQ(floats(cat.outputs[0].get()), expect);
}

// With the TensorFlow source type, slicePoints are sizes rather than cut points, and -1 takes
// whatever remains: 6-1-2 leaves 3, so the columns split as [0], [1,3] and [4,5] in each row.
TEST(Slice, TensorflowSizesAndEqualSplit) {
    std::vector<float> x(12);
    for (int i = 0; i < 12; ++i) x[i] = (float)i;
    auto host = hostFloat({2, 6}, x);
    auto sp = new SliceT;
    sp->axis = 1;
    sp->slicePoints = {1, -1, 2};
    sp->sourceType = NetSource_TENSORFLOW;
    auto r = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {host.get()}, {NCHW}, 3);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{0, 6}));
    EXPECT_EQ(floats(r.outputs[1].get()), (std::vector<float>{1, 2, 3, 7, 8, 9}));
    EXPECT_EQ(floats(r.outputs[2].get()), (std::vector<float>{4, 5, 10, 11}));
    // With no slice points, the axis of 6 is split equally across the 2 requested outputs, and -1
    // selects the last axis; the second output holds columns 3 to 5.
    auto eq = new SliceT;
    eq->axis = -1;
    auto e = test::runOp(makeOp(OpType_Slice, OpParameter_Slice, eq), {host.get()}, {NCHW}, 2);
    ASSERT_EQ(e.code, NO_ERROR);
    EXPECT_EQ(floats(e.outputs[1].get()), (std::vector<float>{3, 4, 5, 9, 10, 11}));
}

// A cut point of 5 lies past the 4 channels, so shape inference must fail.
TEST(Slice, RefusesPointsBeyondTheAxis) {
    auto host = hostFloat({1, 4, 2, 2}, std::vector<float>(16, 1.0f));
    auto sp = new SliceT;
    sp->axis = 1;
    sp->slicePoints = {5};
    EXPECT_FALSE(test::runOp(makeOp(OpType_Slice, OpParameter_Slice, sp), {host.get()}, {C4}, 2).shapeOk);
}

// Element (b,h,w) holds b*12+h*4+w. Begin {1,0,1} with size {1,-1,2} takes batch 1, all 3 rows
// because -1 runs to the end, and columns 1 to 2, giving 13, 14, 17, 18, 21, 22.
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
    // A size of 4 from begin 1 runs past the last dimension of 4, so shape inference must reject
    // it.
    auto bad = hostInt({3}, {1, 0, 4});
    EXPECT_FALSE(test::runOp(makeOp(OpType_SliceTf), {host.get(), begin.get(), bad.get()}, {NCHW, NCHW, NCHW}).shapeOk);
}

}  // namespace
