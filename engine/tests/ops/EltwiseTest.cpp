// Eltwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// One operator configuration: the Eltwise type, the coefficients (an empty list means inputs are
// used unscaled) and how many inputs of the shared shape are fed in.
struct EltCase {
    const char* name;
    EltwiseType type;
    std::vector<float> coeff;
    int inputs;
};

struct EltLayout {
    const char* name;
    std::vector<MNN::MNN_DATA_FORMAT> formats; // per input; the output takes input 0's
};

// Sizes: 7 channels (a pad lane in the last block), and enough values for four slices.
const std::vector<int> kEltShape = {2, 7, 31, 30};

// Parameterised by operator case, layout and thread count, so every case runs in every layout with
// both 1 and 4 threads.
class EltwiseTest : public ::testing::TestWithParam<std::tuple<EltCase, EltLayout, int>> {};

// Equal bits, or both NaN.
bool sameValue(float a, float b) {
    // Bitwise comparison tells -0.0 apart from 0.0. NaN payloads may differ between the op and the
    // reference, so any two NaNs count as equal.
    return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

TEST_P(EltwiseTest, MatchesFormula) {
    const EltCase& c = std::get<0>(GetParam());
    const EltLayout& layout = std::get<1>(GetParam());
    const int threads = std::get<2>(GetParam());
    size_t count = 1;
    // For kEltShape this gives 2 * 7 * 31 * 30 = 13020 values.
    for (int d : kEltShape) count *= (size_t)d;
    // A fixed seed keeps the inputs, and any failure index, the same on every run.
    refops::Rng rng(11);
    // NaN, infinities and signed zeros here and there.
    const float special[] = {NAN, INFINITY, -INFINITY, -0.0f, 0.0f, 1.0f};
    std::vector<std::vector<float>> xs;
    std::vector<std::unique_ptr<Tensor>> hosts;
    std::vector<Tensor*> ptrs;
    for (int i = 0; i < c.inputs; ++i) {
        xs.push_back(rng.vec(count));
        // Every 97th element from offset 3 * i is replaced with a special value, and the table
        // index is rotated by the input number. For example, input 0 puts NAN at k = 0, while
        // input 1 puts INFINITY at k = 3. Specials therefore meet ordinary values and each other
        // at different positions.
        for (size_t k = (size_t)i * 3; k < count; k += 97) xs.back()[k] = special[(k / 97 + i) % 6];
        hosts.push_back(hostFloat(kEltShape, xs.back()));
        ptrs.push_back(hosts.back().get());
    }
    auto p = new EltwiseT;
    p->type = c.type;
    p->coeff = c.coeff;
    // One format per input comes from the layout. A single output is requested, and the thread
    // count comes from the parameter.
    auto r = test::runOp(makeOp(OpType_Eltwise, OpParameter_Eltwise, p), ptrs, layout.formats, 1, threads);
    ASSERT_EQ(r.code, NO_ERROR);
    const auto got = floats(r.outputs[0].get());
    ASSERT_EQ(got.size(), count);
    for (size_t k = 0; k < got.size(); ++k) {
        // Each product rounded before the sum, as the op does.
        volatile float e = c.coeff.empty() ? xs[0][k] : xs[0][k] * c.coeff[0];
        for (int i = 1; i < c.inputs; ++i) {
            const float v = xs[i][k];
            volatile float term = c.coeff.empty() ? v : v * c.coeff[i];
            if (c.type == EltwiseType_SUM) e = e + term;
            // PROD, MAXIMUM and SUB combine the raw value v and ignore the coefficients. None of
            // the cases for these types sets any coefficients.
            if (c.type == EltwiseType_PROD) e = e * v;
            // std::max returns its first argument unless it is less than the second. So a NaN
            // already in e stays, and a NaN in a later input is passed over.
            if (c.type == EltwiseType_MAXIMUM) e = std::max((float)e, v);
            if (c.type == EltwiseType_SUB) e = e - v;
        }
        // Stops at the first mismatch and reports its index and both values.
        ASSERT_TRUE(sameValue(got[k], e)) << k << ": " << got[k] << " vs " << e;
    }
    // Pad lanes of a packed output are 0.
    if (r.formats[0] == C4) {
        const size_t plane = (size_t)kEltShape[2] * kEltShape[3];
        for (int b = 0; b < kEltShape[0]; ++b)
            for (size_t q = 0; q < plane; ++q) ASSERT_EQ(r.raw[0][((size_t)(b * 2 + 1) * plane + q) * 4 + 3], 0.0f);
    }
}

// In "mixed", input 1 is plain while inputs 0 and 2 are packed. The output follows input 0 and is
// packed.
const EltLayout kEltLayouts[] = {
    {"packed", {C4, C4, C4}},
    {"plain", {NCHW, NCHW, NCHW}},
    {"mixed", {C4, NCHW, C4}},
};

// Seven cases times three layouts times two thread counts gives 42 tests.
INSTANTIATE_TEST_SUITE_P(
    Types, EltwiseTest,
    ::testing::Combine(::testing::Values(EltCase{"sum2", EltwiseType_SUM, {}, 2},
                                         EltCase{"sum3", EltwiseType_SUM, {}, 3},
                                         EltCase{"sum_coeff", EltwiseType_SUM, {1.0f, -0.5f}, 2},
                                         EltCase{"sum_coeff3", EltwiseType_SUM, {0.5f, 2.0f, -1.0f}, 3},
                                         EltCase{"prod", EltwiseType_PROD, {}, 2},
                                         EltCase{"max3", EltwiseType_MAXIMUM, {}, 3},
                                         EltCase{"sub", EltwiseType_SUB, {}, 2}),
                       ::testing::ValuesIn(kEltLayouts), ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<EltCase, EltLayout, int>>& info) {
        // The names read like "sum_coeff3_mixed_t4".
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_t" +
               std::to_string(std::get<2>(info.param));
    });

// The first run fails because the last dimension is 2 in one input and 3 in the other. The second
// run passes the same tensor twice, so the shapes agree and only the three coefficients for two
// inputs are wrong.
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

} // namespace
