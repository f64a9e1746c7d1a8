// Convolution family against naive loops: random shapes, groups, dilation, pad modes, threads.
#include <gtest/gtest.h>

#include <cstring>

#include "OpTestUtil.hpp"
#include "cpu/CPUOpUtils.hpp"

using namespace MNN;
using namespace optest;

namespace {

// One parameterised case; the same fields feed both makeConv and the naive reference, so a case
// describes the engine op and its expected result at once. The aggregate order is name, type, n,
// ic, ih, iw, oc, kh, kw, sh, sw, dh, dw, mode, padY, padX, pads, group, relu, relu6, threads,
// inputFormat.
struct ConvCase {
    const char* name;
    OpType type;
    int n, ic, ih, iw, oc;
    int kh, kw, sh, sw, dh, dw;
    PadMode mode;
    int padY, padX;
    // Used only when it holds exactly four entries; with any other size, padY and padX apply to
    // both sides of each axis.
    std::vector<int> pads; // explicit top, left, bottom, right
    // For the two depthwise op types the test replaces this with oc when building the reference,
    // but makeConv still writes this value into the op.
    int group;
    bool relu, relu6;
    int threads;
    // The layout the input is handed to runOp in; the output is expected in NC4HW4 whatever this
    // is.
    MNN_DATA_FORMAT inputFormat;
};

// Output height or width from the same window rules the op uses. Forward example k5_stride2: in
// 17, ke 5, s 2, pads 2 and 2 give (17 + 4 - 5) / 2 + 1 = 9. Transposed example deconv_k4_s2_p1:
// in 5, s 2, ke 4, pads 1 and 1 give 4 * 2 + 4 - 2 = 10.
int outExtent(int in, int k, int s, int d, int pb, int pe, PadMode mode, bool transposed) {
    // Effective span of a dilated kernel: k 3 with d 2 covers 5 input pixels.
    const int ke = (k - 1) * d + 1;
    if (transposed) {
        if (mode == PadMode_SAME) return in * s;
        if (mode == PadMode_VALID) return (in - 1) * s + ke;
        return (in - 1) * s + ke - pb - pe;
    }
    // SAME gives the ceiling of in / s: in 15, s 2 gives 8.
    if (mode == PadMode_SAME) return (in + s - 1) / s;
    if (mode == PadMode_VALID) return (in - ke) / s + 1;
    return (in + pb + pe - ke) / s + 1;
}

// Leading (top or left) pad for the reference, which takes no trailing pad because oh and ow
// already fix where the output ends. CAFFE uses the given pad, VALID none, and SAME splits the
// total need with the smaller half in front. Example same_k7_s2: in 20, out 10, k 7, s 2 gives
// need 9 * 2 + 7 - 20 = 5, so the lead pad is 2 and the extra 3 fall at the end.
int leadPad(int in, int out, int k, int s, int d, int pb, PadMode mode, bool transposed) {
    const int ke = (k - 1) * d + 1;
    if (mode == PadMode_VALID) return 0;
    if (mode == PadMode_CAFFE) return pb;
    const int need = transposed ? (in - 1) * s + ke - out : (out - 1) * s + ke - in;
    // A negative need, where the window already fits, becomes zero.
    return need > 0 ? need / 2 : 0;
}

// Copies every window, padding, group and activation field of the case into a fresh
// Convolution2DT, with weights and biases stored as passed. Callers release the pointer into
// makeOp; one test passes empty weights and adds quantised data afterwards.
std::unique_ptr<Convolution2DT> makeConv(const ConvCase& c, const std::vector<float>& w, const std::vector<float>& b) {
    std::unique_ptr<Convolution2DT> conv(new Convolution2DT);
    conv->common.reset(new Convolution2DCommonT);
    auto& cm = *conv->common;
    cm.kernelY = c.kh;
    cm.kernelX = c.kw;
    cm.strideY = c.sh;
    cm.strideX = c.sw;
    cm.dilateY = c.dh;
    cm.dilateX = c.dw;
    cm.padMode = c.mode;
    cm.padY = c.padY;
    cm.padX = c.padX;
    cm.pads = c.pads;
    cm.group = c.group;
    cm.inputCount = c.ic;
    cm.outputCount = c.oc;
    cm.relu = c.relu;
    cm.relu6 = c.relu6;
    conv->weight = w;
    conv->bias = b;
    return conv;
}

class ConvolutionTest : public ::testing::TestWithParam<ConvCase> {};

// Draws a seeded input, weights and bias, computes the expected output with refops loops, then
// runs the engine op and checks its status, shape, layout and values.
TEST_P(ConvolutionTest, MatchesReference) {
    const ConvCase& c = GetParam();
    const bool transposed = c.type == OpType_Deconvolution || c.type == OpType_DeconvolutionDepthwise;
    const bool depthwise = c.type == OpType_ConvolutionDepthwise || c.type == OpType_DeconvolutionDepthwise;
    // Depthwise ops get one group per output channel, whatever group the case names.
    const int group = depthwise ? c.oc : c.group;
    // Pad order is top, left, bottom, right.
    int pads[4] = {c.padY, c.padX, c.padY, c.padX};
    if (c.pads.size() == 4) std::copy(c.pads.begin(), c.pads.end(), pads);
    const int oh = outExtent(c.ih, c.kh, c.sh, c.dh, pads[0], pads[2], c.mode, transposed);
    const int ow = outExtent(c.iw, c.kw, c.sw, c.dw, pads[1], pads[3], c.mode, transposed);
    // The seed depends on the channel counts, so cases get different data but each run is
    // repeatable.
    refops::Rng rng(1234 + c.ic * 7 + c.oc);
    const auto input = rng.vec((size_t)c.n * c.ic * c.ih * c.iw);
    // Forward weights are oc × ic/group × kh × kw, transposed ones ic × oc/group × kh × kw.
    // Example groups3_odd: 6 × (9 / 3) × 3 × 3 = 162; deconv_k4_s2_p1: 8 × 6 × 4 × 4 = 768.
    const size_t wcount =
        transposed ? (size_t)c.ic * (c.oc / group) * c.kh * c.kw : (size_t)c.oc * (c.ic / group) * c.kh * c.kw;
    const auto weight = rng.vec(wcount, 0.5f);
    const auto bias = rng.vec(c.oc, 0.5f);

    refops::Conv p;
    p.kh = c.kh;
    p.kw = c.kw;
    p.sh = c.sh;
    p.sw = c.sw;
    p.dh = c.dh;
    p.dw = c.dw;
    p.padTop = leadPad(c.ih, oh, c.kh, c.sh, c.dh, pads[0], c.mode, transposed);
    p.padLeft = leadPad(c.iw, ow, c.kw, c.sw, c.dw, pads[1], c.mode, transposed);
    p.group = group;
    p.relu = c.relu;
    // If both flags were set, the reference would apply only ReLU.
    p.relu6 = c.relu6 && !c.relu;
    const auto expect = transposed ? refops::deconv2d(input, c.n, c.ic, c.ih, c.iw, weight, bias, c.oc, oh, ow, p)
                                   : refops::conv2d(input, c.n, c.ic, c.ih, c.iw, weight, bias, c.oc, oh, ow, p);

    auto conv = makeConv(c, weight, bias);
    // The op takes over the parameter, so conv must not be used after this.
    auto op = makeOp(c.type, OpParameter_Convolution2D, conv.release());
    auto host = hostFloat({c.n, c.ic, c.ih, c.iw}, input);
    auto r = test::runOp(op, {host.get()}, {c.inputFormat}, 1, c.threads);
    ASSERT_EQ(r.code, NO_ERROR);
    // The shape is checked in NCHW order even though the data comes back in NC4HW4.
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{c.n, c.oc, oh, ow}));
    EXPECT_EQ(r.formats[0], MNN_DATA_FORMAT_NC4HW4);
    // Relative tolerance 1e-4 covers reordered float sums in tiled and threaded kernels.
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-4);
}

// Test names come from each case's name field, so every name must be unique and valid as a gtest
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvolutionTest,
    // clang-format off
    ::testing::Values(
        ConvCase{"k1_odd", OpType_Convolution, 1, 3, 7, 9, 5, 1, 1, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {}, 1, false, false, 1, C4},
        ConvCase{"k3_pad1_relu", OpType_Convolution, 2, 5, 11, 10, 7, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 1, 1, {}, 1, true, false, 4, C4},
        ConvCase{"k5_stride2", OpType_Convolution, 1, 6, 17, 13, 9, 5, 5, 2, 2, 1, 1, PadMode_CAFFE, 2, 2, {}, 1, false, false, 2, C4},
        ConvCase{"k3_dilate2", OpType_Convolution, 1, 4, 12, 12, 8, 3, 3, 1, 1, 2, 2, PadMode_CAFFE, 2, 2, {}, 1, false, true, 1, C4},
        ConvCase{"groups3_odd", OpType_Convolution, 1, 9, 8, 8, 6, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 1, 1, {}, 3, false, false, 3, C4},
        ConvCase{"groups2_aligned", OpType_Convolution, 1, 8, 6, 7, 16, 3, 3, 2, 1, 1, 1, PadMode_CAFFE, 1, 0, {}, 2, true, false, 2, C4},
        ConvCase{"same_stride2", OpType_Convolution, 1, 3, 15, 16, 10, 3, 3, 2, 2, 1, 1, PadMode_SAME, 0, 0, {}, 1, false, true, 4, C4},
        ConvCase{"same_k7_s2", OpType_Convolution, 1, 3, 20, 21, 5, 7, 7, 2, 2, 1, 1, PadMode_SAME, 0, 0, {}, 1, true, false, 1, C4},
        ConvCase{"valid_k3", OpType_Convolution, 2, 5, 9, 8, 3, 3, 3, 2, 2, 1, 1, PadMode_VALID, 0, 0, {}, 1, false, false, 1, C4},
        ConvCase{"explicit_pads", OpType_Convolution, 1, 4, 8, 9, 5, 3, 2, 1, 2, 1, 1, PadMode_CAFFE, 0, 0, {1, 0, 2, 1}, 1, false, false, 1, C4},
        ConvCase{"kernel_1x3_stride_2x1", OpType_Convolution, 1, 20, 16, 16, 6, 1, 3, 2, 1, 1, 1, PadMode_CAFFE, 0, 1, {}, 1, false, false, 2, C4},
        ConvCase{"nchw_input", OpType_Convolution, 1, 3, 10, 10, 4, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 1, 1, {}, 1, false, false, 1, NCHW},
        // 1x1 with only trailing pads (ONNX): the border rows and columns hold the activated bias
        ConvCase{"k1_end_pad_relu", OpType_Convolution, 1, 8, 3, 2, 6, 1, 1, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {0, 0, 1, 0}, 1, true, false, 1, C4},
        ConvCase{"k1_end_pads_relu6_threads", OpType_Convolution, 2, 16, 9, 11, 20, 1, 1, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {0, 0, 2, 1}, 1, false, true, 4, C4},
        ConvCase{"k1_rgb_end_pads_relu", OpType_Convolution, 1, 3, 5, 20, 7, 1, 1, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {0, 0, 1, 2}, 1, true, false, 4, C4},
        ConvCase{"fc_as_1x1", OpType_Convolution, 3, 77, 1, 1, 10, 1, 1, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {}, 1, false, false, 2, C4},
        ConvCase{"large_tile", OpType_Convolution, 1, 16, 24, 24, 24, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 1, 1, {}, 1, true, false, 4, C4},
        ConvCase{"dw_k3_s2_relu6", OpType_ConvolutionDepthwise, 1, 16, 15, 15, 16, 3, 3, 2, 2, 1, 1, PadMode_CAFFE, 1, 1, {}, 16, false, true, 2, C4},
        ConvCase{"dw_odd_dilate2", OpType_ConvolutionDepthwise, 2, 7, 9, 10, 7, 3, 3, 1, 1, 2, 2, PadMode_CAFFE, 2, 2, {}, 7, false, false, 1, C4},
        ConvCase{"dw_same_k5", OpType_ConvolutionDepthwise, 1, 5, 11, 11, 5, 5, 5, 2, 2, 1, 1, PadMode_SAME, 0, 0, {}, 5, true, false, 4, C4},
        // small maps: padded copies of the rows, every pixel at once
        ConvCase{"dw_small_k5", OpType_ConvolutionDepthwise, 2, 10, 6, 6, 10, 5, 5, 1, 1, 1, 1, PadMode_SAME, 0, 0, {}, 10, false, false, 4, C4},
        ConvCase{"dw_small_uneven_pads", OpType_ConvolutionDepthwise, 1, 7, 5, 4, 7, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {2, 0, 1, 2}, 7, false, true, 2, C4},
        ConvCase{"group_eq_channels", OpType_Convolution, 1, 6, 8, 8, 6, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 1, 1, {}, 6, false, false, 1, C4},
        ConvCase{"deconv_k4_s2_p1", OpType_Deconvolution, 1, 8, 5, 6, 6, 4, 4, 2, 2, 1, 1, PadMode_CAFFE, 1, 1, {}, 1, false, false, 2, C4},
        ConvCase{"deconv_odd_k3", OpType_Deconvolution, 2, 5, 4, 7, 3, 3, 3, 1, 1, 1, 1, PadMode_CAFFE, 0, 0, {}, 1, true, false, 1, C4},
        ConvCase{"deconv_dilate2_s2", OpType_Deconvolution, 1, 3, 5, 5, 5, 3, 3, 2, 2, 2, 2, PadMode_CAFFE, 1, 1, {}, 1, false, false, 1, C4},
        ConvCase{"deconv_groups", OpType_Deconvolution, 1, 6, 4, 4, 9, 3, 3, 2, 2, 1, 1, PadMode_CAFFE, 1, 1, {}, 3, false, false, 3, C4},
        ConvCase{"deconv_same", OpType_Deconvolution, 1, 4, 5, 6, 4, 3, 3, 2, 2, 1, 1, PadMode_SAME, 0, 0, {}, 1, false, false, 1, C4},
        ConvCase{"deconv_valid", OpType_Deconvolution, 1, 4, 5, 6, 4, 5, 5, 2, 2, 1, 1, PadMode_VALID, 0, 0, {}, 1, false, true, 1, C4},
        ConvCase{"deconv_dw", OpType_DeconvolutionDepthwise, 1, 7, 6, 5, 7, 4, 4, 2, 2, 1, 1, PadMode_CAFFE, 1, 1, {}, 7, false, false, 2, C4}),
    // clang-format on
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

// Makes a binary16 bit pattern by moving the exponent from bias 127 to bias 15 and keeping the top
// 10 mantissa bits without rounding. An exponent that lands at 0 or below gives signed zero.
// Example 0.5f: exponent 126 becomes 14 and the mantissa is 0, giving 0x3800.
uint16_t floatToHalfTruncate(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    // The sign moves from bit 31 to bit 15.
    const uint32_t sign = (b >> 16) & 0x8000;
    const int exp = (int)((b >> 23) & 0xFF) - 127 + 15;
    if (exp <= 0) return (uint16_t)sign;
    // Bits 13 to 22 of the float are the top 10 of its 23 mantissa bits.
    return (uint16_t)(sign | (exp << 10) | ((b >> 13) & 0x3FF));
}

// Weights reach the op only as two-byte halves in the quantisation buffer. The reference uses the
// floats truncated the same way, so any mismatch beyond rounding comes from decoding.
TEST(ConvolutionWeights, HalfFloatWeightsInIdstBlock) {
    refops::Rng rng(99);
    const int ic = 5, oc = 6, k = 3;
    const auto input = rng.vec((size_t)ic * 8 * 8);
    auto weight = rng.vec((size_t)oc * ic * k * k, 0.5f);
    std::vector<int8_t> buffer;
    for (float& w : weight) {
        const uint16_t h = floatToHalfTruncate(w);
        // Each half is stored low byte first.
        buffer.push_back((int8_t)(h & 0xFF));
        buffer.push_back((int8_t)(h >> 8));
        // The stored half holds the float with its low 13 mantissa bits cleared.
        uint32_t bits;
        std::memcpy(&bits, &w, 4);
        bits &= 0xFFFFE000u;
        std::memcpy(&w, &bits, 4);
    }
    const auto bias = rng.vec(oc);
    // A SAME 3x3 window at stride 1 keeps the 8x8 size, so the reference below uses a lead pad of
    // 1: need = 7 + 3 - 8 = 2, and half of that is 1.
    ConvCase c{"half", OpType_Convolution, 1, ic, 8,  8, oc,   k,     k, 1, 1, 1,
               1,      PadMode_SAME,       0, 0,  {}, 1, true, false, 1, C4};
    // The weight vector is empty, so the quantisation buffer is the only weight source.
    auto conv = makeConv(c, {}, bias);
    conv->quanParameter.reset(new IDSTQuanT);
    conv->quanParameter->type = 3;
    conv->quanParameter->buffer = buffer;
    auto op = makeOp(OpType_Convolution, OpParameter_Convolution2D, conv.release());
    auto host = hostFloat({1, ic, 8, 8}, input);
    auto r = test::runOp(op, {host.get()});
    ASSERT_EQ(r.code, NO_ERROR);
    refops::Conv p;
    p.kh = p.kw = k;
    p.padTop = p.padLeft = 1;
    p.relu = true;
    const auto expect = refops::conv2d(input, 1, ic, 8, 8, weight, bias, oc, 8, 8, p);
    // The tighter bound fits because both sides use the same truncated weights.
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), expect), 1e-5);
}

// The bulk decoder gives halfToFloat()'s bits for every binary16 value, whichever block of eight
// (with or without an infinity or a NaN) and remainder it falls in.
TEST(ConvolutionWeights, HalvesDecodeEveryValue) {
    // Every 16-bit pattern in order, low byte first, so value i sits at byte 2 × i.
    std::vector<uint8_t> bytes;
    for (uint32_t h = 0; h < 0x10000; ++h) {
        bytes.push_back((uint8_t)(h & 0xFF));
        bytes.push_back((uint8_t)(h >> 8));
    }
    // Starting 3 values in shifts where each block of eight begins and leaves 65533 = 8 × 8191 + 5
    // values, so the remainder path runs as well as the full blocks.
    for (size_t skip : {0, 3}) {
        const size_t count = 0x10000 - skip;
        std::vector<float> got(count);
        kernels::halvesToFloats(bytes.data() + 2 * skip, count, got.data());
        for (size_t i = 0; i < count; ++i) {
            const float want = kernels::halfToFloat((uint16_t)(i + skip));
            // Bit patterns are compared, not float values, because NaN never equals itself and -0
            // equals +0.
            ASSERT_EQ(0, std::memcmp(&got[i], &want, sizeof(float))) << "half " << i + skip;
        }
    }
}

// One malformed convolution: weight and bias counts, the channel count of the input tensor, and
// the group.
struct BadConv {
    const char* name;
    size_t weights;
    size_t biases;
    int inputChannels;
    int group;
};

class ConvolutionRefusal : public ::testing::TestWithParam<BadConv> {};

// The base case is a 4-to-4 3x3 convolution, for which 4 × 4 × 3 × 3 = 144 weights and 4 biases
// are the valid counts.
TEST_P(ConvolutionRefusal, CreatesNothing) {
    const BadConv& b = GetParam();
    ConvCase c{"bad", OpType_Convolution, 1, 4, 6,  6,       4,     3,     3, 1, 1, 1,
               1,     PadMode_CAFFE,      1, 1, {}, b.group, false, false, 1, C4};
    auto conv = makeConv(c, std::vector<float>(b.weights, 0.1f), std::vector<float>(b.biases, 0.0f));
    // The declared input count is cleared, so each refusal rests on the weight, bias, channel and
    // group values of the case alone.
    conv->common->inputCount = 0;
    auto op = makeOp(OpType_Convolution, OpParameter_Convolution2D, conv.release());
    auto host = hostFloat({1, b.inputChannels, 6, 6}, std::vector<float>((size_t)b.inputChannels * 36, 1.0f));
    auto r = test::runOp(op, {host.get()});
    // A refusal must come when the execution is made, not as a later failure of an execution that
    // was created.
    EXPECT_FALSE(r.created);
    EXPECT_NE(r.code, NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvolutionRefusal,
                         ::testing::Values(BadConv{"no_weights", 0, 4, 4, 1},         // benchmark model
                                           BadConv{"short_bias", 144, 2, 4, 1},       // 4 outputs, 2 biases
                                           BadConv{"channel_mismatch", 144, 4, 3, 1}, // weights for 4 inputs
                                           BadConv{"bad_group", 144, 4, 4, 3}),       // 4 channels, 3 groups
                         [](const ::testing::TestParamInfo<BadConv>& info) { return std::string(info.param.name); });

// The 144 weights fit 4 input channels, but the input has 5 (180 = 5 × 36).
TEST(ConvolutionResize, RefusesInputChannelChangeAfterCreation) {
    // The shape rule accepts any input, the execution refuses a channel count that does not fit.
    ConvCase c{"resize", OpType_Convolution, 1, 4, 6,  6, 4,     3,     3, 1, 1, 1,
               1,        PadMode_CAFFE,      1, 1, {}, 1, false, false, 1, C4};
    auto conv = makeConv(c, std::vector<float>(144, 0.1f), std::vector<float>(4, 0.0f));
    auto op = makeOp(OpType_Convolution, OpParameter_Convolution2D, conv.release());
    auto host = hostFloat({1, 5, 6, 6}, std::vector<float>(180, 1.0f));
    auto r = test::runOp(op, {host.get()});
    EXPECT_NE(r.code, NO_ERROR);
}

} // namespace

namespace {

// Builds a 4-channel 5x5 convolution with a k × k kernel and pad k / 2, runs shape inference and
// asks the CPU backend for an execution directly, then returns that execution's name. It returns
// "shape failed" or "not created" when one of those steps gives nothing.
std::string executionName(int k, int group) {
    const int c = 4;
    ConvCase cc{"name", OpType_Convolution, 1,     c,     5,  5,     c,     k,     k, 1, 1, 1,
                1,      PadMode_CAFFE,      k / 2, k / 2, {}, group, false, false, 1, C4};
    // With group 4 this is 4 × 1 × 3 × 3 = 36 weights.
    auto conv = makeConv(cc, std::vector<float>((size_t)c * (c / group) * k * k, 0.1f), std::vector<float>(c, 0.0f));
    auto op = makeOp(OpType_Convolution, OpParameter_Convolution2D, conv.release());
    test::PackedOp packed(op);
    CPUBackend backend(1);
    std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, c, 5, 5}, Tensor::CAFFE_C4));
    std::unique_ptr<Tensor> out(new Tensor(4));
    std::vector<Tensor*> ins = {in.get()}, outs = {out.get()};
    // Output shapes must exist before onCreate, which reads them.
    if (!SizeComputer::computeOutputSize(packed.get(), ins, outs)) return "shape failed";
    std::unique_ptr<Execution> e(backend.onCreate(ins, outs, packed.get()));
    return e ? e->name() : "not created";
}

TEST(ConvolutionNames, PointwiseAndTiled) {
    EXPECT_EQ(executionName(1, 1), "Convolution1x1Strassen");
    EXPECT_EQ(executionName(3, 1), "ConvTiledExecOpt");         // small output: no Winograd
    EXPECT_EQ(executionName(3, 2), "ConvolutionTiledExecutor"); // grouped
    EXPECT_EQ(executionName(3, 4), "NULL");                     // depthwise
}

} // namespace

namespace {

// A window applied to both axes of a 1-channel 4x4 input.
struct HostileWindow {
    const char* name;
    int k, stride, dilate, pad;
    PadMode mode;
};

class ConvolutionHostile : public ::testing::TestWithParam<HostileWindow> {};

TEST_P(ConvolutionHostile, RefusedWithoutCrash) {
    const auto& h = GetParam();
    ConvCase c{"hostile", OpType_Convolution, 1,      1,     4,     4,  1, h.k,   h.k,   h.stride, h.stride,
               h.dilate,  h.dilate,           h.mode, h.pad, h.pad, {}, 1, false, false, 1,        C4};
    // A weight count comes from the kernel only for 1 to 63; negative_kernel gets 1 weight instead
    // of a negative or huge size.
    const size_t kk = h.k > 0 && h.k < 64 ? (size_t)h.k * h.k : 1;
    auto conv = makeConv(c, std::vector<float>(kk, 1.0f), {0.0f});
    auto op = makeOp(OpType_Convolution, OpParameter_Convolution2D, conv.release());
    auto host = hostFloat({1, 1, 4, 4}, std::vector<float>(16, 1.0f));
    EXPECT_NE(test::runOp(op, {host.get()}).code, NO_ERROR);
}

// Dilation 2^30 with k 3 gives a span of 2 × 2^30 + 1, past the int range, and pad 2^30 on both
// sides gives 4 + 2^31 - 1. Pad -5 gives (4 - 10 - 1) + 1 = -6 rows, and stride 0 would divide by
// zero. Each of these must produce an error, not a crash.
INSTANTIATE_TEST_SUITE_P(Cases, ConvolutionHostile,
                         ::testing::Values(HostileWindow{"zero_stride", 3, 0, 1, 1, PadMode_CAFFE},
                                           HostileWindow{"negative_kernel", -3, 1, 1, 0, PadMode_CAFFE},
                                           HostileWindow{"huge_dilation_same", 3, 1, 1 << 30, 0, PadMode_SAME},
                                           HostileWindow{"huge_pad", 1, 1, 1, 1 << 30, PadMode_CAFFE},
                                           HostileWindow{"negative_pad", 1, 1, 1, -5, PadMode_CAFFE},
                                           HostileWindow{"huge_stride_valid", 1, 1 << 30, 1, 0, PadMode_VALID}),
                         [](const ::testing::TestParamInfo<HostileWindow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
