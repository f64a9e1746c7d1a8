// Eltwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

struct EltCase {
    const char* name;
    EltwiseType type;
    std::vector<float> coeff;
    int inputs;
};

class EltwiseTest : public ::testing::TestWithParam<EltCase> {};

TEST_P(EltwiseTest, MatchesFormula) {
    const auto& c = GetParam();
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
    auto r = test::runOp(makeOp(OpType_Eltwise, OpParameter_Eltwise, p), ptrs, {C4, NCHW, C4});
    ASSERT_EQ(r.code, NO_ERROR);
    const auto got = floats(r.outputs[0].get());
    for (size_t k = 0; k < got.size(); ++k) {
        float e = c.coeff.empty() ? xs[0][k] : xs[0][k] * c.coeff[0];
        for (int i = 1; i < c.inputs; ++i) {
            const float v = xs[i][k];
            if (c.type == EltwiseType_SUM) e += c.coeff.empty() ? v : v * c.coeff[i];
            if (c.type == EltwiseType_PROD) e *= v;
            if (c.type == EltwiseType_MAXIMUM) e = std::max(e, v);
            if (c.type == EltwiseType_SUB) e -= v;
        }
        ASSERT_NEAR(got[k], e, 1e-6) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EltwiseTest,
                         ::testing::Values(EltCase{"sum2", EltwiseType_SUM, {}, 2},
                                           EltCase{"sum3", EltwiseType_SUM, {}, 3},
                                           EltCase{"sum_coeff", EltwiseType_SUM, {1.0f, -0.5f}, 2},
                                           EltCase{"sum_coeff3", EltwiseType_SUM, {0.5f, 2.0f, -1.0f}, 3},
                                           EltCase{"prod", EltwiseType_PROD, {}, 2},
                                           EltCase{"max3", EltwiseType_MAXIMUM, {}, 3},
                                           EltCase{"sub", EltwiseType_SUB, {}, 2}),
                         [](const ::testing::TestParamInfo<EltCase>& info) { return std::string(info.param.name); });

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
