// HS (hard swish) and ReLU6_CAFFE_MN (hard sigmoid).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "cpu/HardActivation.hpp"
#include "modelkit/Additions.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;

namespace {

// The host tensor uses TENSORFLOW dimensions for NHWC and CAFFE dimensions otherwise. On failure,
// the EXPECT records the error and an empty vector comes back, so the caller's size assertion
// stops the test.
std::vector<float> runActivation(OpType type, const std::vector<int>& shape, const std::vector<float>& values,
                                 MNN_DATA_FORMAT format, int threads) {
    auto op = makeOp(type);
    auto host = hostFloat(shape, values, format == MNN_DATA_FORMAT_NHWC ? Tensor::TENSORFLOW : Tensor::CAFFE);
    auto r = test::runOp(op, {host.get()}, {format}, 1, threads);
    EXPECT_EQ(r.code, NO_ERROR);
    if (r.code != NO_ERROR) return {};
    return floats(r.outputs[0].get());
}

} // namespace

// Pins the exact bits of sixthFloat. Every expectation below that multiplies by it relies on this
// precise float.
TEST(AdditionsActivation, SixthConstant) {
    EXPECT_EQ(bitsOf(kernels::sixthFloat()), 0x3E2AAAABu);
}

// The expected values follow x times (sixthFloat times clamp(x + 3, 0, 6)), and inputs of 3 or
// more come back unchanged. For example, x = 1 gives 1 * (c6 * 4).
TEST(AdditionsActivation, HardSwishValues) {
    const std::vector<float> in = {-4.0f, -3.0f, 0.0f, 1.0f, 3.0f, 5.0f, -1.5f, 2.0f};
    const auto out = runActivation(OpType_HS, {1, 8}, in, MNN_DATA_FORMAT_NCHW, 1);
    ASSERT_EQ(out.size(), in.size());
    // -4 and -3 give negative zero.
    EXPECT_EQ(bitsOf(out[0]), 0x80000000u);
    // For -3, the clamped term is 0, and -3 * 0 is negative zero.
    EXPECT_EQ(bitsOf(out[1]), 0x80000000u);
    // For 0, the result is 0 * (c6 * 3), which is positive zero.
    EXPECT_EQ(bitsOf(out[2]), 0u);
    EXPECT_EQ(out[3], kernels::sixthFloat() * 4.0f);
    EXPECT_FLOAT_EQ(out[3], 0.6666667f);
    EXPECT_EQ(out[4], 3.0f);
    EXPECT_EQ(out[5], 5.0f);
    const float c6 = kernels::sixthFloat();
    // The expectation repeats the product order: c6 times the clamped x + 3 first, then x. For
    // -1.5 this is -1.5 * (c6 * 1.5), which lets exact equality hold.
    EXPECT_EQ(out[6], -1.5f * (c6 * 1.5f));
    EXPECT_EQ(out[7], 2.0f * (c6 * 5.0f));
}

// The expected values follow sixthFloat times clamp(x + 3, 0, 6). Inputs at or below -3 give 0,
// and inputs at or above 3 give exactly 1.
TEST(AdditionsActivation, HardSigmoidValues) {
    const std::vector<float> in = {-4.0f, 0.0f, 3.0f, 5.0f, -3.0f, 1.0f};
    const auto out = runActivation(OpType_ReLU6_CAFFE_MN, {6}, in, MNN_DATA_FORMAT_NCHW, 1);
    ASSERT_EQ(out.size(), in.size());
    const float c6 = kernels::sixthFloat();
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 3.0f * c6);
    // 3 * c6 may differ from 0.5 in the last bits, so this check allows a few ULPs, while the line
    // above checks the exact product.
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 1.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[5], 4.0f * c6);
}

// quadSlice takes the quad count, the thread count and the thread index. It writes the half-open
// quad range [b, e) for that thread.
TEST(AdditionsActivation, QuadSplit) {
    // 10 floats on 4 threads: 2 quads, share 0, the last slice takes both.
    int b, e;
    for (int t = 0; t < 3; ++t) {
        kernels::quadSlice(2, 4, t, &b, &e);
        EXPECT_EQ(e - b, 0) << t;
    }
    kernels::quadSlice(2, 4, 3, &b, &e);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 2);
    // 9 quads on 4 threads: 2, 2, 2, 3.
    int covered = 0;
    for (int t = 0; t < 4; ++t) {
        kernels::quadSlice(9, 4, t, &b, &e);
        // Each slice starts where the previous one ended, so the ranges leave no gaps or overlaps.
        // The last slice, [6, 9), takes the remainder.
        EXPECT_EQ(b, covered);
        covered = e;
    }
    EXPECT_EQ(covered, 9);
}

// One activation run: the op type, the input shape, the layout it executes in, and the thread
// count.
struct ActCase {
    OpType type;
    std::vector<int> shape;
    MNN_DATA_FORMAT format;
    int threads;
};

class AdditionsActivationSplit : public ::testing::TestWithParam<ActCase> {};

// Every output must match the scalar kernel bit for bit. This includes elements at the tail that
// do not fill a whole quad, and elements at the split between threads.
TEST_P(AdditionsActivationSplit, EveryElementComputed) {
    const auto& c = GetParam();
    size_t n = 1;
    for (int d : c.shape) n *= (size_t)d;
    std::vector<float> in(n);
    // The ramp starts at -5, so the lower clamp at -3 is always crossed. The longer shapes also
    // pass the upper clamp.
    for (size_t i = 0; i < n; ++i) in[i] = -5.0f + 0.37f * (float)i;
    const auto out = runActivation(c.type, c.shape, in, c.format, c.threads);
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const float expect = c.type == OpType_HS ? kernels::hardSwish(in[i]) : kernels::hardSigmoid(in[i]);
        EXPECT_EQ(bitsOf(out[i]), bitsOf(expect)) << i;
    }
}

// The shapes leave tails: 10 values on 4 threads, and 105 values on 3 threads. They also cover
// packed layouts with 5 channels (pad lanes) and 6 channels, plus an NHWC case.
INSTANTIATE_TEST_SUITE_P(Cases, AdditionsActivationSplit,
                         ::testing::Values(ActCase{OpType_HS, {10}, MNN_DATA_FORMAT_NCHW, 4},
                                           ActCase{OpType_ReLU6_CAFFE_MN, {10}, MNN_DATA_FORMAT_NCHW, 4},
                                           ActCase{OpType_HS, {1, 3, 5, 7}, MNN_DATA_FORMAT_NCHW, 3},
                                           ActCase{OpType_ReLU6_CAFFE_MN, {2, 5, 3, 3}, MNN_DATA_FORMAT_NC4HW4, 4},
                                           ActCase{OpType_HS, {2, 6, 3, 3}, MNN_DATA_FORMAT_NC4HW4, 2},
                                           ActCase{OpType_ReLU6_CAFFE_MN, {1, 2, 2, 3}, MNN_DATA_FORMAT_NHWC, 4}),
                         ([](const ::testing::TestParamInfo<ActCase>& info) {
                             const auto& c = info.param;
                             return caseName({c.type == OpType_HS ? "HardSwish" : "HardSigmoid", dimsName(c.shape),
                                              formatName(c.format), "t" + std::to_string(c.threads)});
                         }));

// This runs the execution by hand rather than through runOp, so the packed output buffer can be
// read directly, pad lanes included.
TEST(AdditionsActivation, PackedPadLanesStayZero) {
    // Hard sigmoid of 0 is 0.5: the lanes past the last channel must not take it.
    auto op = makeOp(OpType_ReLU6_CAFFE_MN);
    // Five channels over a 1x2 plane, all set to 1.
    auto host = hostFloat({1, 5, 1, 2}, std::vector<float>(10, 1.0f));
    test::PackedOp p(op);
    CPUBackend backend(1);
    std::unique_ptr<Tensor> in(new Tensor(4)), out(new Tensor(4));
    TensorUtils::copyShape(host.get(), in.get());
    TensorUtils::setFormat(in.get(), MNN_DATA_FORMAT_NC4HW4);
    ASSERT_TRUE(backend.onAcquireBuffer(in.get(), Backend::STATIC));
    // Packs the plain host data into the NC4HW4 tensor that the execution reads.
    ASSERT_TRUE(TensorUtils::convertLayout(host.get(), in.get()));
    // The output shape has to be computed before the output buffer can be acquired, and onResize
    // must come before onExecute.
    ASSERT_TRUE(SizeComputer::computeOutputSize(p.get(), {in.get()}, {out.get()}));
    ASSERT_TRUE(backend.onAcquireBuffer(out.get(), Backend::STATIC));
    std::unique_ptr<Execution> e(backend.onCreate({in.get()}, {out.get()}, p.get()));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->onResize({in.get()}, {out.get()}), NO_ERROR);
    ASSERT_EQ(e->onExecute({in.get()}, {out.get()}), NO_ERROR);
    // Block 0 holds channels 0 to 3 for both pixels, which is 8 floats, so block 1 starts at index
    // 8.
    const float* raw = out->host<float>();
    // Block 1 holds channel 4 in lane 0 and pad lanes 1..3.
    for (int pix = 0; pix < 2; ++pix) {
        EXPECT_EQ(raw[8 + pix * 4], kernels::hardSigmoid(1.0f));
        for (int k = 1; k < 4; ++k) EXPECT_EQ(raw[8 + pix * 4 + k], 0.0f);
    }
}

// Int32 input to hard swish must give an error code. Anything printed while it is refused is
// captured, so it does not reach the test log.
TEST(AdditionsActivation, NonFloatInputIsRefused) {
    auto op = makeOp(OpType_HS);
    auto host = hostInt({4}, {1, 2, 3, 4});
    std::string out;
    test::OpRunResult r;
    out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    EXPECT_NE(r.code, NO_ERROR);
}
