// Element-wise programs over NC4HW4 blocks: merged steps compute what the steps apart compute, bit
// for bit, and steps whose values are still needed are left apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/Epilogue.hpp"

using namespace MNN::compute;
using Op = Epilogue::Op;

namespace {

Epilogue::Step step(Op op, int dst, int a, int b, size_t constants = 0, bool constFirst = false) {
    Epilogue::Step s;
    s.op = op;
    s.dst = (int8_t)dst;
    s.a = (int8_t)a;
    s.b = (int8_t)b;
    s.constants = constants;
    s.constFirst = constFirst;
    return s;
}

Epilogue::Step clamp(int r, float lo, float hi) {
    Epilogue::Step s = step(Op::Clamp, r, r, -1);
    s.lo = lo;
    s.hi = hi;
    return s;
}

struct ProgramCase {
    const char* name;
    std::vector<Epilogue::Step> steps; // constants: k0 at 0, k1 at 8, three at 16, six at 24
    int result;
    size_t mergedSteps;
};

std::vector<ProgramCase> cases() {
    return {
        {"affine", {step(Op::Mul, 0, 0, -1, 0), step(Op::Add, 0, 0, -1, 8)}, 0, 1},
        {"affine_constant_first", {step(Op::Mul, 0, 0, -1, 0, true), step(Op::Add, 0, 0, -1, 8, true)}, 0, 1},
        {"hard_swish_divide",
         {step(Op::Add, 1, 0, -1, 16), clamp(1, 0.f, 6.f), step(Op::Mul, 0, 0, 1), step(Op::Div, 0, 0, -1, 24)},
         0,
         1},
        {"hard_swish_into_scratch",
         {step(Op::Add, 1, 0, -1, 16), clamp(1, 0.f, 6.f), step(Op::Mul, 1, 1, 0), step(Op::Mul, 1, 1, -1, 0),
          step(Op::Mul, 0, 0, 1)},
         0,
         2},
        // The clamped value is read again afterwards: the four steps stay apart.
        {"clamped_value_read_later",
         {step(Op::Add, 1, 0, -1, 16), clamp(1, 0.f, 6.f), step(Op::Mul, 2, 0, 1), step(Op::Div, 2, 2, -1, 24),
          step(Op::Add, 0, 2, 1)},
         0,
         5},
        // The product goes elsewhere than the multiply's input: no affine step.
        {"product_kept", {step(Op::Mul, 1, 0, -1, 0), step(Op::Add, 1, 1, -1, 8), step(Op::Sub, 0, 1, 0)}, 0, 3},
        // c / x is not a division by a constant.
        {"constant_divided",
         {step(Op::Add, 1, 0, -1, 16), clamp(1, 0.f, 6.f), step(Op::Mul, 0, 0, 1), step(Op::Div, 0, 0, -1, 24, true)},
         0,
         4},
    };
}

// The program value by value (steps before merging only), pad lanes 0; tensor k's values in
// tensors[k], from the data's first pixel on.
std::vector<float> reference(const Epilogue& e, const std::vector<float>& data, int block,
                             const std::vector<std::vector<float>>& tensors = {}) {
    std::vector<float> out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const int lane = (int)(i % 4);
        float reg[Epilogue::kRegisters] = {data[i], 0.f, 0.f, 0.f};
        for (const auto& s : e.steps) {
            const float a = reg[s.a];
            const float k =
                s.b >= 0 || (s.tensor >= 0 && !s.scaled) ? 0.0f : e.values[s.constants + (size_t)block * 4 + lane];
            volatile float c = s.b >= 0 ? reg[s.b] : s.tensor < 0 ? k : tensors[s.tensor][i];
            if (s.tensor >= 0 && s.scaled) c = c * k;
            const float x = s.constFirst ? c : a, y = s.constFirst ? a : c;
            switch (s.op) {
                case Op::Add:
                    reg[s.dst] = x + y;
                    break;
                case Op::Sub:
                    reg[s.dst] = x - y;
                    break;
                case Op::Mul:
                    reg[s.dst] = x * y;
                    break;
                case Op::Div:
                    reg[s.dst] = x / y;
                    break;
                case Op::Max:
                    reg[s.dst] = std::max(x, y);
                    break;
                case Op::Clamp:
                    reg[s.dst] = std::min(std::max(a, s.lo), s.hi);
                    break;
                case Op::Slopes:
                    reg[s.dst] = std::max(a, 0.0f) + std::min(a, 0.0f) * c;
                    break;
                default:
                    ADD_FAILURE() << "merged step in a reference program";
            }
        }
        out[i] = block * 4 + lane < e.channels ? reg[e.result] : 0.0f;
    }
    return out;
}

TEST(Epilogue, MergedStepsComputeTheSameAsStepsApart) {
    const int channels = 6; // the second block has two pad lanes
    const size_t count = 150;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Epilogue apart;
        apart.channels = channels;
        apart.addConstants([](int ch) { return 0.5f + 0.25f * ch; });
        apart.addConstants([](int ch) { return -1.0f + 0.375f * ch; });
        apart.addConstants([](int) { return 3.0f; });
        apart.addConstants([](int) { return 6.0f; });
        apart.steps = c.steps;
        apart.result = c.result;
        ASSERT_TRUE(apart.valid());
        Epilogue merged = apart;
        merged.merge();
        ASSERT_TRUE(merged.valid());
        EXPECT_EQ(merged.steps.size(), c.mergedSteps);
        for (int block = 0; block < 2; ++block) {
            std::vector<float> data(count * 4);
            for (size_t i = 0; i < data.size(); ++i) data[i] = ((float)((i * 37) % 101) - 50.0f) / 7.0f;
            std::vector<float> a = data, m = data;
            apart.apply(a.data(), count, block);
            merged.apply(m.data(), count, block);
            EXPECT_EQ(std::memcmp(a.data(), m.data(), a.size() * sizeof(float)), 0);
            EXPECT_EQ(a, reference(apart, data, block));
            for (size_t i = 0; block == 1 && i < count; ++i) {
                EXPECT_EQ(m[i * 4 + 2], 0.0f);
                EXPECT_EQ(m[i * 4 + 3], 0.0f);
            }
        }
    }
}

// Values the in-register and step-by-step runs must agree on too.
const float kSpecial[] = {NAN, INFINITY, -INFINITY, -0.0f, 0.0f, 3.0f, -3.0f, 1e30f, -1e-30f};

// Seven channels (the second block has one pad lane) and constants k0 at 0, k1 at 8, three at 16,
// six at 24 and zeros at *zero.
Epilogue sevenChannels(size_t* zero) {
    Epilogue e;
    e.channels = 7;
    e.addConstants([](int ch) { return 0.5f + 0.25f * ch; });
    e.addConstants([](int ch) { return -1.0f + 0.375f * ch; });
    e.addConstants([](int) { return 3.0f; });
    e.addConstants([](int) { return 6.0f; });
    *zero = e.addConstants([](int) { return 0.0f; });
    return e;
}

// Programs whose every step rewrites the data with constants run on pixels held in registers; the
// same program with one more step into a scratch register runs step by step over the tile. Both
// give the same bits on every tile length (16-pixel steps, 8, 4, 2 and a last pixel), on NaN,
// infinities and signed zeros too, and the value-by-value results on finite data.
TEST(Epilogue, InPlaceProgramsMatchTheStepByStepRun) {
    const std::vector<std::vector<Epilogue::Step>> programs = {
        {step(Op::Mul, 0, 0, -1, 0), step(Op::Add, 0, 0, -1, 8), step(Op::Add, 0, 0, -1, 16), clamp(0, 0.f, 6.f),
         step(Op::Mul, 0, 0, -1, 0), step(Op::Add, 0, 0, -1, 8)},
        {step(Op::Sub, 0, 0, -1, 8), step(Op::Sub, 0, 0, -1, 0, true), step(Op::Div, 0, 0, -1, 24),
         step(Op::Div, 0, 0, -1, 16, true), clamp(0, -1.f, 1.f)},
        {step(Op::Slopes, 0, 0, -1, 0), step(Op::Add, 0, 0, -1, 8, true), step(Op::Mul, 0, 0, -1, 16, true)},
        {step(Op::Mul, 0, 0, -1, 8), step(Op::Add, 0, 0, -1, 0), step(Op::Add, 1, 0, -1, 16), clamp(1, 0.f, 6.f),
         step(Op::Mul, 0, 0, 1), step(Op::Mul, 0, 0, -1, 8)},
    };
    int index = 0;
    for (const auto& steps : programs) {
        ++index;
        size_t zero = 0;
        Epilogue e = sevenChannels(&zero);
        e.steps = steps;
        const Epilogue apart = e;
        e.merge();
        Epilogue stepwise = e;
        stepwise.steps.push_back(step(Op::Add, 2, 0, -1, zero));
        ASSERT_TRUE(e.valid());
        ASSERT_TRUE(stepwise.valid());
        for (size_t count : {1, 2, 3, 5, 7, 8, 12, 15, 16, 17, 30, 33, 150}) {
            for (int block = 0; block < 2; ++block) {
                SCOPED_TRACE(testing::Message() << "program " << index << " count " << count << " block " << block);
                std::vector<float> data(count * 4);
                for (size_t i = 0; i < data.size(); ++i) data[i] = ((float)((i * 37) % 101) - 50.0f) / 7.0f;
                const std::vector<float> finite = data;
                for (size_t i = 0; i < data.size(); i += 5) data[i] = kSpecial[(i / 5) % 9];
                for (const std::vector<float>* in : {&finite, static_cast<const std::vector<float>*>(&data)}) {
                    std::vector<float> a = *in, b = *in;
                    e.apply(a.data(), count, block);
                    stepwise.apply(b.data(), count, block);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
                    if (in == &finite) {
                        EXPECT_EQ(a, reference(apart, finite, block));
                    }
                }
            }
        }
    }
}

Epilogue::Step tensorStep(Op op, int dst, int a, int tensor, bool first, int scale = -1) {
    Epilogue::Step s = step(op, dst, a, -1, scale < 0 ? 0 : (size_t)scale, first);
    s.tensor = (int8_t)tensor;
    s.scaled = scale >= 0;
    return s;
}

// Steps that read other tensors at the tile's place (a sum with a block's input, then a PReLU;
// scaled sums; differences, products and maxima either way round): the in-register program and
// the step-by-step run give the same bits on every tile length and on NaN, infinities and signed
// zeros, and the value-by-value results; the tile may start anywhere in the data's buffer.
TEST(Epilogue, TensorStepsMatchTheStepByStepRun) {
    const std::vector<std::vector<Epilogue::Step>> programs = {
        {tensorStep(Op::Add, 0, 0, 0, false), step(Op::Slopes, 0, 0, -1, 0)},
        {step(Op::Mul, 0, 0, -1, 8), tensorStep(Op::Add, 0, 0, 0, true, 16), tensorStep(Op::Add, 0, 0, 1, false, 0)},
        {tensorStep(Op::Sub, 0, 0, 1, true), tensorStep(Op::Mul, 0, 0, 0, false), tensorStep(Op::Max, 0, 0, 1, false)},
        {tensorStep(Op::Max, 0, 0, 0, true), tensorStep(Op::Sub, 0, 0, 1, false), clamp(0, -2.f, 2.f)},
    };
    const size_t start = 3; // pixels of the buffer before the tile
    int index = 0;
    for (const auto& steps : programs) {
        ++index;
        size_t zero = 0;
        Epilogue e = sevenChannels(&zero);
        e.steps = steps;
        e.tensors = {nullptr, nullptr};
        Epilogue stepwise = e;
        stepwise.steps.push_back(step(Op::Add, 2, 0, -1, zero));
        ASSERT_TRUE(e.valid());
        ASSERT_TRUE(stepwise.valid());
        for (size_t count : {1, 2, 3, 5, 8, 15, 16, 17, 33}) {
            for (int block = 0; block < 2; ++block) {
                SCOPED_TRACE(testing::Message() << "program " << index << " count " << count << " block " << block);
                const size_t floats = (start + count) * 4;
                std::vector<std::vector<float>> t(2, std::vector<float>(floats));
                std::vector<float> data(floats);
                for (size_t i = 0; i < floats; ++i) {
                    data[i] = ((float)((i * 37) % 101) - 50.0f) / 7.0f;
                    t[0][i] = ((float)((i * 53) % 89) - 44.0f) / 9.0f;
                    t[1][i] = ((float)((i * 29) % 71) - 35.0f) / 5.0f;
                }
                const std::vector<float> finite = data;
                const std::vector<std::vector<float>> finiteT = t;
                for (size_t i = 0; i < floats; i += 7) t[i % 2][i] = kSpecial[(i / 7) % 9];
                for (size_t i = 1; i < floats; i += 5) data[i] = kSpecial[(i / 5) % 9];
                const std::vector<float> wild = data;
                for (bool special : {false, true}) {
                    std::vector<float> a = special ? wild : finite, b = a;
                    const auto& tt = special ? t : finiteT;
                    e.tensors = {tt[0].data(), tt[1].data()};
                    stepwise.tensors = e.tensors;
                    e.origin = a.data();
                    stepwise.origin = b.data();
                    e.apply(a.data() + start * 4, count, block);
                    stepwise.apply(b.data() + start * 4, count, block);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
                    if (!special) {
                        const std::vector<float> tile(finite.begin() + start * 4, finite.end());
                        const std::vector<std::vector<float>> tileT = {
                            std::vector<float>(finiteT[0].begin() + start * 4, finiteT[0].end()),
                            std::vector<float>(finiteT[1].begin() + start * 4, finiteT[1].end())};
                        EXPECT_EQ(std::vector<float>(a.begin() + start * 4, a.end()), reference(e, tile, block, tileT));
                    }
                }
            }
        }
    }
}

// One case by hand: x * clamp(x + 3, 0, 6) / 6, then 2x - 1 per channel.
TEST(Epilogue, HardSwishThenAffineByHand) {
    Epilogue e;
    e.channels = 4;
    const size_t three = e.addConstants([](int) { return 3.0f; });
    const size_t six = e.addConstants([](int) { return 6.0f; });
    const size_t two = e.addConstants([](int) { return 2.0f; });
    const size_t minusOne = e.addConstants([](int) { return -1.0f; });
    e.steps = {step(Op::Add, 1, 0, -1, three), clamp(1, 0.f, 6.f),           step(Op::Mul, 0, 0, 1),
               step(Op::Div, 0, 0, -1, six),   step(Op::Mul, 0, 0, -1, two), step(Op::Add, 0, 0, -1, minusOne)};
    e.merge();
    ASSERT_EQ(e.steps.size(), 2u);
    std::vector<float> v = {-4.0f, -1.5f, 0.0f, 1.0f, 2.5f, 3.0f, 4.0f, 10.0f};
    e.apply(v.data(), 2, 0);
    const float in[] = {-4.0f, -1.5f, 0.0f, 1.0f, 2.5f, 3.0f, 4.0f, 10.0f};
    for (int i = 0; i < 8; ++i) {
        const float h = in[i] * std::fmin(std::fmax(in[i] + 3.0f, 0.0f), 6.0f) / 6.0f;
        EXPECT_FLOAT_EQ(v[i], h * 2.0f - 1.0f) << i;
    }
}

// Registers and constants out of range make the program invalid.
TEST(Epilogue, OutOfRangeProgramsAreInvalid) {
    Epilogue e;
    e.channels = 5;
    e.addConstants([](int) { return 1.0f; });
    e.steps = {step(Op::Add, 0, 0, -1, 0)};
    EXPECT_TRUE(e.valid());
    e.steps = {step(Op::Add, 0, 0, -1, 4)};
    EXPECT_FALSE(e.valid());
    e.steps = {step(Op::Add, Epilogue::kRegisters, 0, -1, 0)};
    EXPECT_FALSE(e.valid());
    e.steps = {step(Op::Mul, 0, 0, Epilogue::kRegisters)};
    EXPECT_FALSE(e.valid());
    e.steps = {step(Op::Add, 0, 0, -1, 0)};
    e.steps[0].tensor = 0;
    EXPECT_FALSE(e.valid());
    e.tensors = {nullptr};
    EXPECT_TRUE(e.valid());
    e.steps[0].op = Op::Slopes;
    EXPECT_FALSE(e.valid());
    e.steps.clear();
    e.result = -1;
    EXPECT_FALSE(e.valid());
}

} // namespace
