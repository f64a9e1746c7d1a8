// Interp on 3-D and 5-D tensors (nearest, linear) and area resizing of 3-D to 5-D tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "cpu/CPUInterpND.hpp"
#include "compute/InterpND.hpp"
#include "modelkit/Additions.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;

namespace {

// Consecutive values from start. For example, iota(3, -4) is {-4, -3, -2}.
std::vector<float> iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// An empty shape gives 1.
size_t countOf(const std::vector<int>& shape) {
    size_t n = 1;
    for (int d : shape) n *= (size_t)d;
    return n;
}

OpT interpOp(const modelkit::InterpSpec& s) {
    return makeOp(OpType_Interp, OpParameter_Interp, modelkit::makeInterp(s));
}

// shape and values are filled only when the run succeeds.
struct Run {
    ErrorCode code = NO_ERROR;
    std::vector<int> shape;
    std::vector<float> values;
};

// The input is packed by default, on one thread. Anything printed, such as the input dump or
// refusal messages, is captured and discarded. Values are read back in plain order.
Run runInterp(const modelkit::InterpSpec& s, const std::vector<int>& shape, const std::vector<float>& values,
              int threads = 1, MNN_DATA_FORMAT format = MNN_DATA_FORMAT_NC4HW4) {
    auto op = interpOp(s);
    auto host = hostFloat(shape, values);
    Run run;
    test::OpRunResult r;
    test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {format}, 1, threads); });
    run.code = r.code;
    if (r.code == NO_ERROR) {
        run.shape = r.outputs[0]->shape();
        run.values = floats(r.outputs[0].get());
    }
    return run;
}

// Resize types 1, 2 and 4 are used below as nearest, linear and area. A size of 0 leaves that size
// unset, so the output comes from the scales, as the shape cases show.
modelkit::InterpSpec spec(int type, int ow = 0, int oh = 0, int od = 0) {
    modelkit::InterpSpec s;
    s.resizeType = type;
    s.outputWidth = ow;
    s.outputHeight = oh;
    s.outputDepth = od;
    return s;
}

// Mean of the box of output (d, h, w) with integer bounds, for checking the area kernel.
float areaRef(const std::vector<float>& in, const int* I, const int* O, int d, int h, int w) {
    auto lo = [](int i, int o, int j) { return (int)((long long)i * j / o); };
    auto hi = [](int i, int o, int j) { return (int)std::min<long long>(i, ((long long)i * (j + 1) + o - 1) / o); };
    double sum = 0;
    int count = 0;
    for (int z = lo(I[0], O[0], d); z < hi(I[0], O[0], d); ++z)
        for (int y = lo(I[1], O[1], h); y < hi(I[1], O[1], h); ++y)
            for (int x = lo(I[2], O[2], w); x < hi(I[2], O[2], w); ++x) {
                sum += in[((size_t)z * I[1] + y) * I[2] + x];
                ++count;
            }
    return (float)(sum / count);
}

} // namespace

// Area

TEST(AdditionsInterpArea, PartExamples) {
    // Width 2 and height 1 from rows {1, 2, 3, 4} and {5, 6, 7, 8}. The first box is 1, 2, 5, 6
    // with mean 3.5, and the second is 3, 4, 7, 8 with mean 5.5.
    auto r = runInterp(spec(4, 2, 1), {1, 1, 2, 4}, iota(8));
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.shape, (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(r.values, (std::vector<float>{3.5f, 5.5f}));

    // 3 to 2: box 0 covers [0, 2), giving 1.5, and box 1 covers [1, 3), giving 2.5. The middle
    // input is shared.
    r = runInterp(spec(4, 2), {1, 1, 3}, {1, 2, 3});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.shape, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(r.values, (std::vector<float>{1.5f, 2.5f}));
}

// Each pair is (input size, output size). For every output index, areaRange must return a
// non-empty box inside the input.
TEST(AdditionsInterpArea, RangesStayInsideTheInput) {
    const int cases[][2] = {{3, 7}, {7, 7}, {7, 3}, {1, 5}, {5, 1}, {10, 3}, {3, 10}, {1000, 999}};
    for (const auto& c : cases) {
        int prevEnd = 0;
        for (int j = 0; j < c[1]; ++j) {
            int b, e;
            compute::areaRange(c[0], c[1], j, &b, &e);
            EXPECT_GE(b, 0);
            EXPECT_LE(e, c[0]);
            EXPECT_LT(b, e);
            // Overlap is allowed, as in 3 to 2, but a box may not start past the end of the
            // previous box.
            EXPECT_LE(b, prevEnd); // boxes cover the input without gaps
            prevEnd = e;
        }
        EXPECT_EQ(prevEnd, c[0]);
    }
}

// For 3 to 7, the boxes are [0,1), [0,1), [0,2), [1,2), [1,3), [2,3) and [2,3). This gives 1, 1,
// 1.5, 2, 2.5, 3, 3.
TEST(AdditionsInterpArea, UpscaleAndIdentity) {
    auto r = runInterp(spec(4, 7), {1, 1, 3}, {1, 2, 3});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, (std::vector<float>{1, 1, 1.5f, 2, 2.5f, 3, 3}));

    const auto in = std::vector<float>{0.1f, -2.0f, 3.5f, 7.25f, 1e-3f, 42.0f, -0.5f};
    // When the size stays the same, each box is a single element, so the values must come back
    // exactly.
    r = runInterp(spec(4, 7), {1, 1, 7}, in);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, in);

    // Identity on 4-D and 5-D, several channels (packed pad lanes) and batches.
    const auto in4 = iota(2 * 5 * 3 * 4, -7.0f);
    // Width 4 and height 3 match the input. Five channels leave pad lanes, and there are two
    // batches on two threads.
    r = runInterp(spec(4, 4, 3), {2, 5, 3, 4}, in4, 2);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, in4);
    const auto in5 = iota(1 * 3 * 2 * 3 * 4, 0.5f);
    // Width 4, height 3 and depth 2 match {1, 3, 2, 3, 4}.
    r = runInterp(spec(4, 4, 3, 2), {1, 3, 2, 3, 4}, in5, 3);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, in5);
}

// Input and output shapes of equal rank (3 to 5) and a thread count. Batch and channels are kept.
struct AreaCase {
    std::vector<int> in, out;
    int threads;
};

class AdditionsInterpAreaGrid : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AdditionsInterpAreaGrid, MatchesBoxMeans) {
    const auto& c = GetParam();
    const int d = (int)c.in.size();
    // Width is the last axis. Height is the second to last from 4-D up, and depth is axis 2 only
    // for 5-D.
    auto s = spec(4, c.out[d - 1], d >= 4 ? c.out[d - 2] : 0, d == 5 ? c.out[2] : 0);
    std::vector<float> in(countOf(c.in));
    // Sine values vary from element to element, so any wrong box changes the mean.
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * (float)i) * 5.0f;
    auto r = runInterp(s, c.in, in, c.threads);
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.shape, c.out);
    // The spatial sizes are right-aligned into depth, height and width, and missing axes are set
    // to 1. For example, {2, 3, 10} gives I = {1, 1, 10}.
    int I[3] = {1, 1, 1}, O[3] = {1, 1, 1};
    for (int a = 0; a < d - 2; ++a) {
        I[3 - (d - 2) + a] = c.in[2 + a];
        O[3 - (d - 2) + a] = c.out[2 + a];
    }
    // Each batch and channel plane is resized on its own. The output is read in plain order, so
    // plane p starts at p * op.
    const int planes = c.in[0] * c.in[1];
    const size_t ip = (size_t)I[0] * I[1] * I[2], op = (size_t)O[0] * O[1] * O[2];
    for (int p = 0; p < planes; ++p) {
        std::vector<float> plane(in.begin() + p * ip, in.begin() + (p + 1) * ip);
        for (int z = 0; z < O[0]; ++z)
            for (int y = 0; y < O[1]; ++y)
                for (int x = 0; x < O[2]; ++x)
                    EXPECT_NEAR(r.values[p * op + ((size_t)z * O[1] + y) * O[2] + x], areaRef(plane, I, O, z, y, x),
                                1e-4)
                        << p << " " << z << " " << y << " " << x;
    }
}

// The cases cover upscale, downscale, mixed directions per axis, and a 5-D input collapsed to a
// single value.
INSTANTIATE_TEST_SUITE_P(Cases, AdditionsInterpAreaGrid,
                         ::testing::Values(AreaCase{{1, 1, 3}, {1, 1, 7}, 1}, AreaCase{{2, 3, 10}, {2, 3, 4}, 2},
                                           AreaCase{{1, 5, 7, 9}, {1, 5, 3, 4}, 4},
                                           AreaCase{{2, 2, 3, 5}, {2, 2, 7, 2}, 1},
                                           AreaCase{{1, 2, 4, 6, 5}, {1, 2, 3, 2, 7}, 3},
                                           AreaCase{{1, 1, 2, 2, 2}, {1, 1, 1, 1, 1}, 1}),
                         ([](const ::testing::TestParamInfo<AreaCase>& info) {
                             return caseName({dimsName(info.param.in), "to", dimsName(info.param.out),
                                              "t" + std::to_string(info.param.threads)});
                         }));

// Linear

TEST(AdditionsInterpLinear, ThreeDimensionalWithoutAlignCorners) {
    // Linear 2 to 4 without align corners gives the source coordinate (j + 0.5) * 2 / 4 - 0.5. For
    // j = 1, this is 0.25, so the result is 10 * 0.25 = 2.5. For j = 0, it is -0.25, which clamps
    // to the first value.
    auto r = runInterp(spec(2, 4), {1, 1, 2}, {0, 10});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, (std::vector<float>{0.0f, 2.5f, 7.5f, 10.0f}));
    // For j = 3, the coordinate is 1.25. Both indices are held at the last input, 1, so the
    // fraction 0.25 has no effect on the value.
    const auto c = compute::linearSourceCoord(2, 4, 3, 0.0f, false);
    EXPECT_EQ(c.i0, 1);
    EXPECT_EQ(c.i1, 1);
    EXPECT_EQ(c.f, 0.25f);
}

// With align corners, the step is (2 - 1) / (4 - 1). The expectations repeat the float products 10
// * third and 10 * (third * 2), so exact equality holds.
TEST(AdditionsInterpLinear, ThreeDimensionalWithAlignCorners) {
    auto s = spec(2, 4);
    s.alignCorners = true;
    auto r = runInterp(s, {1, 1, 2}, {0, 10});
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.values.size(), 4u);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(r.values[0], 0.0f);
    EXPECT_EQ(r.values[1], 10.0f * third);
    EXPECT_EQ(r.values[2], 10.0f * (third * 2.0f));
    EXPECT_EQ(r.values[3], 10.0f);
}

// The environment variable is unset after each use, so it cannot leak into later tests.
TEST(AdditionsInterpLinear, InputDumpOnlyWhenAsked) {
    auto op = interpOp(spec(2, 4));
    auto host = hostFloat({1, 1, 2}, {0, 10});
    unsetenv(kInterpDumpEnv);
    auto quiet = test_support::captureStdout([&] { EXPECT_EQ(test::runOp(op, {host.get()}).code, NO_ERROR); });
    EXPECT_EQ(quiet, "");
    setenv(kInterpDumpEnv, "1", 1);
    auto dump = test_support::captureStdout([&] { EXPECT_EQ(test::runOp(op, {host.get()}).code, NO_ERROR); });
    unsetenv(kInterpDumpEnv);
    // Each input value is printed followed by a tab.
    EXPECT_EQ(dump, "0\t10\t");
    // Five-dimensional inputs are never dumped.
    setenv(kInterpDumpEnv, "1", 1);
    auto op5 = interpOp(spec(2, 2, 2, 2));
    auto host5 = hostFloat({1, 1, 1, 1, 1}, {3});
    auto none = test_support::captureStdout([&] { EXPECT_EQ(test::runOp(op5, {host5.get()}).code, NO_ERROR); });
    unsetenv(kInterpDumpEnv);
    EXPECT_EQ(none, "");
}

// Each axis gets its own source coordinate. The reference weights the eight corner values by the
// product of the per-axis fractions, in double.
TEST(AdditionsInterpLinear, FiveDimensionalMatchesTrilinear) {
    const std::vector<int> in = {1, 3, 2, 3, 4}, out = {1, 3, 3, 5, 7};
    std::vector<float> values(countOf(in));
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(0.41f * (float)i) * 3.0f;
    for (bool align : {false, true}) {
        auto s = spec(2, out[4], out[3], out[2]);
        s.alignCorners = align;
        auto r = runInterp(s, in, values, 2);
        ASSERT_EQ(r.code, NO_ERROR);
        ASSERT_EQ(r.shape, out);
        size_t at = 0;
        for (int p = 0; p < 3; ++p) {
            // Each channel plane holds 2 * 3 * 4 = 24 values.
            const float* src = values.data() + (size_t)p * 2 * 3 * 4;
            for (int z = 0; z < out[2]; ++z)
                for (int y = 0; y < out[3]; ++y)
                    for (int x = 0; x < out[4]; ++x, ++at) {
                        const auto cz = compute::linearSourceCoord(in[2], out[2], z, 0, align);
                        const auto cy = compute::linearSourceCoord(in[3], out[3], y, 0, align);
                        const auto cx = compute::linearSourceCoord(in[4], out[4], x, 0, align);
                        auto v = [&](int a, int b, int c) { return (double)src[(a * 3 + b) * 4 + c]; };
                        double expect = 0;
                        for (int dz = 0; dz < 2; ++dz)
                            for (int dy = 0; dy < 2; ++dy)
                                for (int dx = 0; dx < 2; ++dx) {
                                    const double w =
                                        (dz ? cz.f : 1 - cz.f) * (dy ? cy.f : 1 - cy.f) * (dx ? cx.f : 1 - cx.f);
                                    expect += w * v(dz ? cz.i1 : cz.i0, dy ? cy.i1 : cy.i0, dx ? cx.i1 : cx.i0);
                                }
                        EXPECT_NEAR(r.values[at], expect, 1e-4) << align << " " << at;
                    }
        }
    }
    // Same size on every axis returns the input.
    auto r = runInterp(spec(2, 4, 3, 2), in, values);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, values);
}

// Nearest

TEST(AdditionsInterpNearest, ThreeDimensionalIndexRules) {
    // 3 to 6 takes floor(j * 3 / 6), which is 0, 0, 1, 1, 2, 2. 3 to 4 takes floor(j * 0.75),
    // which is 0, 0, 1, 2.
    auto r = runInterp(spec(1, 6), {1, 1, 3}, {10, 20, 30});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, (std::vector<float>{10, 10, 20, 20, 30, 30}));
    r = runInterp(spec(1, 4), {1, 1, 3}, {10, 20, 30});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values, (std::vector<float>{10, 10, 20, 30}));
    // The model's width scale: output 6 from width 4 and scale 1.5, step 1 / 1.5.
    modelkit::InterpSpec s = spec(1);
    s.widthScale = 1.5f;
    r = runInterp(s, {1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.shape, (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(r.values, (std::vector<float>{1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8}));
    EXPECT_EQ(compute::nearestSourceIndex(3, 100, 99, 0.01f), 2); // clamped to the last index
}

// Every axis doubles or stays, so each output takes the input at half its coordinate. Each of the
// 6 planes holds 12 inputs.
TEST(AdditionsInterpNearest, FiveDimensionalDoublingAndDownscale) {
    const std::vector<int> in = {2, 3, 2, 2, 3};
    const auto values = iota(countOf(in));
    auto r = runInterp(spec(1, 6, 4, 4), in, values, 4);
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.shape, (std::vector<int>{2, 3, 4, 4, 6}));
    size_t at = 0;
    for (int p = 0; p < 6; ++p)
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 6; ++x, ++at)
                    EXPECT_EQ(r.values[at], values[(size_t)p * 12 + (z / 2) * 6 + (y / 2) * 3 + x / 2]) << at;
    // 3 -> 2 on width uses floor(1.5 j), the scales of the model play no part.
    auto s = spec(1, 2, 2, 2);
    s.widthScale = 9.0f;
    r = runInterp(s, in, values);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.values[0], values[0]);
    EXPECT_EQ(r.values[1], values[1]);
}

// Output shapes

TEST(AdditionsInterpShape, OutputSizes) {
    struct Case {
        modelkit::InterpSpec s;
        std::vector<int> in, out; // empty out: the shape is refused
    };
    // Builds a linear spec from width, height and depth scales, with optional sizes.
    auto scaled = [](float w, float h, float d, int ow = 0, int oh = 0, int od = 0) {
        auto s = spec(2, ow, oh, od);
        s.widthScale = w;
        s.heightScale = h;
        s.depthScale = d;
        return s;
    };
    // When only some sizes are given, all axes come from the scales. For example, depth 4 * 0.5 =
    // 2, height 4 * 3 = 12 and width 4 * 2 = 8. A scaled size is truncated: 3 * 1.6 = 4.8 becomes
    // 4, and 3 * 2.5 = 7.5 becomes 7. Zero or negative sizes, a missing depth scale, and ranks
    // other than 3 to 5 are refused.
    const Case cases[] = {
        {scaled(2.0f, 3.0f, 0.5f, 5, 6, 7), {1, 2, 4, 4, 4}, {1, 2, 7, 6, 5}},  // sizes win over scales
        {scaled(2.0f, 3.0f, 0.5f, 5, 6, 0), {1, 2, 4, 4, 4}, {1, 2, 2, 12, 8}}, // two sizes: all from scales
        {scaled(1.6f, 1.0f, 2.0f), {1, 1, 3, 3, 3}, {1, 1, 6, 3, 4}},           // truncated
        {scaled(2.0f, 2.0f, 0.0f), {1, 1, 3, 3, 3}, {}},                        // no depth scale
        {scaled(2.5f, 0, 0), {2, 3, 3}, {2, 3, 7}},
        {scaled(0.0f, 0, 0, 9), {2, 3, 3}, {2, 3, 9}},
        {scaled(0.2f, 0, 0), {1, 1, 3}, {}}, // zero width
        {scaled(1.0f, 0, 0, -2), {1, 1, 3}, {}},
        {scaled(1.0f, 1.0f, 1.0f), {1, 1, 2, 2, 2, 2}, {}},
        {scaled(1.0f, 1.0f, 1.0f), {1, 2}, {}},
    };
    // Only the size computation runs. A device tensor without host memory is enough.
    for (const auto& c : cases) {
        auto op = interpOp(c.s);
        test::PackedOp packed(op);
        std::unique_ptr<Tensor> in(Tensor::createDevice<float>(c.in, Tensor::CAFFE));
        TensorUtils::setFormat(in.get(), MNN_DATA_FORMAT_NC4HW4);
        std::unique_ptr<Tensor> out(new Tensor(4));
        bool ok = false;
        test_support::captureStdout(
            [&] { ok = SizeComputer::computeOutputSize(packed.get(), {in.get()}, {out.get()}); });
        if (c.out.empty()) {
            EXPECT_FALSE(ok) << c.in.size();
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(out->shape(), c.out);
        EXPECT_EQ(TensorUtils::getFormat(out.get()), MNN_DATA_FORMAT_NC4HW4);
    }
}

// Refusals

TEST(AdditionsInterpRefusal, UnsupportedTypesAndInputs) {
    // Type 5, type 0 and cubic on 3-D are refused. Plain NCHW or NHWC input is also refused for
    // the 3-D, 5-D and area paths here.
    struct Case {
        const char* name;
        int type;
        std::vector<int> shape;
        MNN_DATA_FORMAT format;
        ErrorCode code;
    };
    const Case cases[] = {
        {"type5_3d", 5, {1, 1, 3}, MNN_DATA_FORMAT_NC4HW4, NOT_SUPPORT},
        {"type5_4d", 5, {1, 1, 3, 3}, MNN_DATA_FORMAT_NC4HW4, NOT_SUPPORT},
        {"type5_5d", 5, {1, 1, 3, 3, 3}, MNN_DATA_FORMAT_NC4HW4, NOT_SUPPORT},
        {"type0_3d", 0, {1, 1, 3}, MNN_DATA_FORMAT_NC4HW4, NOT_SUPPORT},
        {"cubic_3d", 3, {1, 1, 3}, MNN_DATA_FORMAT_NC4HW4, NOT_SUPPORT},
        {"nearest_nchw", 1, {1, 2, 3}, MNN_DATA_FORMAT_NCHW, NOT_SUPPORT},
        {"linear_nchw5", 2, {1, 2, 3, 3, 3}, MNN_DATA_FORMAT_NCHW, NOT_SUPPORT},
        {"area_nchw", 4, {1, 2, 3, 3}, MNN_DATA_FORMAT_NCHW, NOT_SUPPORT},
        {"area_nhwc", 4, {1, 3, 3, 2}, MNN_DATA_FORMAT_NHWC, NOT_SUPPORT},
    };
    for (const auto& c : cases) {
        const int d = (int)c.shape.size();
        // Every spatial axis that is present gets a size of 2.
        auto s = spec(c.type, 2, d >= 4 ? 2 : 0, d == 5 ? 2 : 0);
        auto r = runInterp(s, c.shape, std::vector<float>(countOf(c.shape), 1.0f), 1, c.format);
        EXPECT_EQ(r.code, c.code) << c.name;
    }
}

// Session: the temporaries come from the dynamic pool and the next op reuses the memory.

TEST(AdditionsInterpSession, ChainedNDOpsInSession) {
    modelkit::NetBuilder b;
    b.addInput("in", {1, 3, 6}, MNN_DATA_FORMAT_NC4HW4);
    modelkit::addInterp(b, "area", "in", "a", spec(4, 3));
    modelkit::addInterp(b, "near", "a", "n", spec(1, 6));
    modelkit::addHardSwish(b, "hs", "n", "out");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    for (int threads : {1, 2}) {
        ScheduleConfig config;
        config.numThread = threads;
        auto session = net->createSession(config);
        ASSERT_NE(session, nullptr);
        auto input = net->getSessionInput(session, "in");
        // A CAFFE host tensor; copyFromHostTensor converts it into the session's packed layout.
        Tensor hostIn(input, Tensor::CAFFE);
        const auto values = iota(18, -4.0f);
        std::copy(values.begin(), values.end(), hostIn.host<float>());
        ASSERT_TRUE(input->copyFromHostTensor(&hostIn));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        auto output = net->getSessionOutput(session, "out");
        ASSERT_EQ(output->shape(), (std::vector<int>{1, 3, 6}));
        Tensor hostOut(output, Tensor::CAFFE);
        ASSERT_TRUE(output->copyToHostTensor(&hostOut));
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < 6; ++x) {
                // Area box j covers inputs 2j and 2j + 1, and nearest output x reads x / 2. For
                // example, x = 3 is the mean of inputs 2 and 3 in its channel.
                const float mean = (values[c * 6 + (x / 2) * 2] + values[c * 6 + (x / 2) * 2 + 1]) / 2.0f;
                EXPECT_EQ(hostOut.host<float>()[c * 6 + x], kernels::hardSwish(mean)) << c << " " << x;
            }
        // Released before the next thread count creates a new session.
        net->releaseSession(session);
    }
}
