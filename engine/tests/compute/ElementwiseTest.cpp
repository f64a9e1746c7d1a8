// Four-lane element-wise loops against the one-value operations, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "compute/Elementwise.hpp"

using namespace MNN::compute;

namespace {

// Copies the float's bytes into an integer so that tests compare exact bit patterns: -0.0f then
// differs from 0.0f, and a NaN equals a NaN with the same bits, which == on floats would not
// allow.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Mixed signs, zeros of both signs, tiny and huge values, infinities and a NaN.
std::vector<float> mixed(size_t n, int seed) {
    // Eight entries, picked by (i / 11 + seed) % 8, so each seed cycles through all of them.
    const float special[] = {0.0f,          -0.0f, 1e-38f, -3e38f, std::numeric_limits<float>::infinity(),
                             std::nanf(""), 6.0f,  -6.0f};
    std::vector<float> v(n);
    // One element in every eleven, where (i + seed) % 11 == 3, takes a special value; the rest are
    // multiples of 1/7 in [-48/7, 48/7]. For example, i = 0 and seed = 1 give (11 % 97 - 48) / 7 =
    // -37/7.
    for (size_t i = 0; i < n; ++i)
        v[i] =
            (i + seed) % 11 == 3 ? special[(i / 11 + seed) % 8] : ((float)((i * 37 + seed * 11) % 97) - 48.0f) / 7.0f;
    return v;
}

// Scalar reference for each op; any value other than Add, Sub or Mul falls through to division.
float one(Arith op, float a, float b) {
    switch (op) {
        case Arith::Add:
            return a + b;
        case Arith::Sub:
            return a - b;
        case Arith::Mul:
            return a * b;
        default:
            return a / b;
    }
}

TEST(Elementwise, FullAndScalarMatchOneValueOperations) {
    const Arith ops[] = {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div};
    // These lengths cover empty input, lengths below, at and above multiples of four, and so
    // exercise both the four-lane body and the tail.
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(7), size_t(8), size_t(13), size_t(64)}) {
        const auto a = mixed(n, 1), b = mixed(n, 5);
        for (Arith op : ops) {
            SCOPED_TRACE("op " + std::to_string((int)op) + " n " + std::to_string(n));
            // One extra slot holds 42, so a write past n shows up in the check after each call.
            std::vector<float> out(n + 1, 42.0f);
            arithFull(op, a.data(), b.data(), out.data(), n);
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(bits(out[i]), bits(one(op, a[i], b[i]))) << i;
            EXPECT_EQ(out[n], 42.0f); // nothing past the end
            // With first set, the scalar is the left operand (s op a[i]); the signed zeros test
            // division by zero and zero signs from both sides.
            for (bool first : {false, true})
                for (float s : {2.5f, -0.0f, 0.0f}) {
                    arithScalar(op, a.data(), s, first, out.data(), n);
                    for (size_t i = 0; i < n; ++i)
                        EXPECT_EQ(bits(out[i]), bits(first ? one(op, s, a[i]) : one(op, a[i], s))) << i;
                    EXPECT_EQ(out[n], 42.0f);
                }
        }
    }
}

// One value per lane of each group of four (a channel block against per-channel values).
TEST(Elementwise, LanesMatchOneValueOperationsBitForBit) {
    // Includes -0.0f and a subnormal, so lane handling of signed zeros and tiny values is compared
    // bit for bit.
    const float c4[4] = {1.5f, -0.0f, 3e-39f, -7.25f};
    for (Arith op : {Arith::Add, Arith::Sub, Arith::Mul, Arith::Div})
        for (bool first : {false, true})
            for (size_t pixels : {size_t(1), size_t(6)}) {
                const auto a = mixed(pixels * 4, (int)op + 5);
                std::vector<float> out(pixels * 4 + 1, 42.0f);
                // Element i of each pixel pairs with c4[i % 4]; six pixels repeat the lane
                // pattern.
                arithLanes(op, a.data(), c4, first, out.data(), pixels);
                for (size_t i = 0; i < pixels * 4; ++i)
                    EXPECT_EQ(bits(out[i]), bits(first ? one(op, c4[i % 4], a[i]) : one(op, a[i], c4[i % 4]))) << i;
                EXPECT_EQ(out[pixels * 4], 42.0f);
            }
}

TEST(Elementwise, ArithmeticRunsInPlace) {
    auto a = mixed(19, 2);
    const auto b = mixed(19, 3), before = a;
    // Output aliases the first input.
    arithFull(Arith::Mul, a.data(), b.data(), a.data(), a.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(before[i] * b[i]));
}

TEST(Elementwise, ClampKeepsNaNAndBounds) {
    for (size_t n : {size_t(1), size_t(5), size_t(16), size_t(23)}) {
        const auto x = mixed(n, 4);
        std::vector<float> out(n);
        // A NaN must pass through as NaN rather than become a bound; infinities clamp to 0 or 6.
        clampFloats(x.data(), out.data(), n, 0.0f, 6.0f);
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
            } else {
                EXPECT_EQ(out[i], std::min(std::max(x[i], 0.0f), 6.0f)) << i;
            }
        }
    }
}

// Softmax's pieces: the largest value and the shifted exponentials with their sum, over lengths
// with and without a four-lane tail, against std::exp.
TEST(Elementwise, MaxAndShiftedExponentials) {
    for (size_t n : {size_t(1), size_t(3), size_t(8), size_t(13), size_t(6625)}) {
        std::vector<float> x(n);
        // Values come from a scrambled index into roughly [-27, 27]. For example, i = 0 gives (13
        // - 1001) / 37, about -26.7.
        for (size_t i = 0; i < n; ++i) x[i] = ((float)((i * 7919 + 13) % 2003) - 1001.0f) / 37.0f;
        const float m = *std::max_element(x.begin(), x.end());
        EXPECT_EQ(maxOf(x.data(), n), m) << n;
        std::vector<float> e(n);
        const float sum = expShiftedSum(x.data(), e.data(), n, m);
        double ref = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const float want = std::exp(x[i] - m);
            ref += want;
            // Relative tolerance, plus a tiny absolute floor for results near underflow.
            EXPECT_NEAR(e[i], want, 3e-7f * want + 1e-37f) << n << " " << i;
        }
        // The sum is checked against a double-precision accumulation with relative slack, because
        // the float summation order may differ.
        EXPECT_NEAR(sum, ref, 1e-5 * ref) << n;
        // In place, and exp(0) is 1 exactly.
        auto inPlace = x;
        expShiftedSum(inPlace.data(), inPlace.data(), n, m);
        EXPECT_EQ(inPlace, e);
        // The maximum is shifted to exactly zero, so its exponential must be exactly 1.
        EXPECT_EQ(e[std::max_element(x.begin(), x.end()) - x.begin()], 1.0f);
    }
    const float deep[5] = {-200.0f, -90.0f, -87.0f, -10.0f, 0.0f};
    float out[5];
    // With no shift, the inputs reach results that are subnormal or zero; the 2e-38 absolute slack
    // covers them.
    expShiftedSum(deep, out, 5, 0.0f);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], std::exp(deep[i]), 3e-7f * std::exp(deep[i]) + 2e-38f) << i;
}

// Distance in units in the last place between two finite floats or equal infinities.
int64_t ulps(float a, float b) {
    // Maps bit patterns onto an ordered integer line. Positive floats keep their bits, and
    // negatives become 0x80000000 - bits, so both zeros map to 0 and neighbouring floats differ by
    // 1. For example, the smallest negative and positive subnormals map to -1 and 1, giving a
    // distance of 2.
    auto key = [](float v) {
        const int64_t b = (int64_t)bits(v);
        return b >= 0x80000000LL ? 0x80000000LL - b : b;
    };
    return std::llabs(key(a) - key(b));
}

// The exponential, sigmoid and tanh loops over a sweep of the float range and the edge values,
// against the one-value library functions, every length's tail included.
TEST(Elementwise, ExpSigmoidTanhFollowTheLibraryFunctions) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x;
    // Two sweeps: a coarse one over [-110, 110] and a denser one over [-1, 1].
    for (float v = -110.0f; v <= 110.0f; v += 0.0137f) x.push_back(v);
    for (float v = -1.0f; v <= 1.0f; v += 0.00071f) x.push_back(v);
    const float edges[] = {0.0f,   -0.0f,   1e-30f,  -1e-30f,       1e-45f,        88.72f,  88.73f,
                           89.5f,  -87.33f, -87.34f, -103.27f,      -103.98f,      -104.5f, -200.0f,
                           300.0f, 0.625f,  -0.625f, 0.62499f,      9.1f,          -9.1f,   3e38f,
                           -3e38f, inf,     -inf,    std::nanf(""), -std::nanf("")};
    x.insert(x.end(), std::begin(edges), std::end(edges));
    struct Fn {
        const char* name;
        void (*vec)(const float*, float*, size_t);
        float (*one)(float);
        int64_t ulps;
    };
    // Each loop is allowed the listed ulps distance from the scalar formula: 2 for exp, 4 for
    // sigmoid, 3 for tanh.
    const Fn fns[] = {
        {"exp", expFloats, [](float v) { return std::exp(v); }, 2},
        {"sigmoid", sigmoidFloats, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }, 4},
        {"tanh", tanhFloats, [](float v) { return std::tanh(v); }, 3},
    };
    for (const Fn& f : fns) {
        SCOPED_TRACE(f.name);
        // Short lengths read the last n inputs, which are edge values such as infinities and NaNs,
        // so each length's tail meets them.
        for (size_t n : {x.size(), size_t(1), size_t(3), size_t(6)}) {
            std::vector<float> out(n + 1, 42.0f);
            const float* in = x.data() + (x.size() - n);
            f.vec(in, out.data(), n);
            EXPECT_EQ(out[n], 42.0f);
            for (size_t i = 0; i < n; ++i) {
                const float want = f.one(in[i]);
                // A NaN only has to be NaN. Infinities and zeros must match exactly, sign
                // included, and all other results must be within the ulps bound.
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(out[i])) << in[i];
                } else if (std::isinf(want) || want == 0.0f) {
                    EXPECT_EQ(bits(out[i]), bits(want)) << in[i];
                } else {
                    EXPECT_LE(ulps(out[i], want), f.ulps) << in[i] << " " << out[i] << " " << want;
                }
            }
        }
        // In place gives the same.
        std::vector<float> a(x.size()), b = x;
        f.vec(x.data(), a.data(), x.size());
        f.vec(b.data(), b.data(), b.size());
        // memcmp makes the in-place and out-of-place results match byte for byte, including NaN
        // payloads.
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
    }
}

} // namespace
