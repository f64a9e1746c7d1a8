// Padding.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpTestUtil.hpp"

using namespace MNN;
using namespace optest;

namespace {

// A 1x3 row padded by two before and one after on the last axis, so each mode gives six values,
// checked against the mirror rules traced below.
TEST(Padding, ConstantReflectSymmetric) {
    auto host = hostFloat({1, 3}, {1, 2, 3});
    // Pads come as a (before, after) pair per axis, axis 0 first: {0, 0} leaves the batch axis
    // alone and {2, 1} widens the last axis from 3 to 6.
    auto pads = hostInt({4}, {0, 0, 2, 1});
    // Each run builds a fresh PadParamT with only the mode set, so the three modes share the same
    // input and pads tensors.
    auto run = [&](PadValueMode mode) {
        auto p = new PadParamT;
        p->mode = mode;
        return test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {NCHW, NCHW});
    };
    // No third input is passed, so the constant mode's border cells come out 0, as the expected
    // vector shows.
    auto c = run(PadValueMode_CONSTANT);
    ASSERT_EQ(c.code, NO_ERROR);
    EXPECT_EQ(floats(c.outputs[0].get()), (std::vector<float>{0, 0, 1, 2, 3, 0}));
    // Reflect mirrors without repeating the edge: source -2 maps to 2 (value 3), -1 to 1 (value
    // 2), and 3 maps to 2 * (3 - 1) - 3 = 1 (value 2).
    EXPECT_EQ(floats(run(PadValueMode_REFLECT).outputs[0].get()), (std::vector<float>{3, 2, 1, 2, 3, 2}));
    // Symmetric repeats the edge: -2 maps to -(-2) - 1 = 1 (value 2), -1 to 0 (value 1), and 3
    // maps to 2 * 3 - 1 - 3 = 2 (value 3).
    EXPECT_EQ(floats(run(PadValueMode_SYMMETRIC).outputs[0].get()), (std::vector<float>{2, 1, 1, 2, 3, 3}));
    // Three before on an axis of three: reflect would need source -3, mirrored to 3, which is past
    // the last index 2. The op is expected to refuse it, so reflect pads must stay at most side -
    // 1.
    auto big = hostInt({4}, {0, 0, 3, 0});
    auto p = new PadParamT;
    p->mode = PadValueMode_REFLECT;
    EXPECT_NE(test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), big.get()}, {NCHW, NCHW}).code,
              NO_ERROR);
}

// Five channels in the packed C4 layout fill one block of four lanes and one partial block. One
// row is added before and one column after, so shape 1x5x1x2 becomes 1x5x2x3.
TEST(Padding, PackedSpatialPadding) {
    auto host = hostFloat({1, 5, 1, 2}, ramp(10));
    auto pads = hostInt({8}, {0, 0, 0, 0, 1, 0, 0, 1});
    auto p = new PadParamT;
    // Formats list the input as C4 and the pads tensor as NCHW; the mode is left as constructed.
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {C4, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 5, 2, 3}));
    const auto got = floats(r.outputs[0].get());
    // Index 3 is channel 0, row 1, column 0, which holds input value 0 rather than padding; index
    // 4 is the next input value.
    EXPECT_EQ(got[3], 0.0f);
    EXPECT_EQ(got[4], 1.0f); // channel 0, row 1: 0, 1, pad
}

// Channels added to an NCHW tensor by the naive rule: in channel c at c + before, `value` elsewhere.
std::vector<float> channelPadded(const std::vector<float>& in, int n, int c, int plane, int before, int after,
                                 float value) {
    // The output channel count adds both pad counts, e.g. 3 + 3 + 0 = 6 for only_before_shift.
    const int oc = c + before + after;
    // Pre-filling with `value` makes the before and after channels correct without a second pass.
    // Only the real channels are overwritten below.
    std::vector<float> out((size_t)n * oc * plane, value);
    // Each input plane is copied whole to channel ch + before of its batch, e.g. input channel 0
    // lands at output channel 3 when before is 3.
    for (int b = 0; b < n; ++b)
        for (int ch = 0; ch < c; ++ch)
            std::copy(in.begin() + ((size_t)b * c + ch) * plane, in.begin() + ((size_t)b * c + ch + 1) * plane,
                      out.begin() + ((size_t)b * oc + ch + before) * plane);
    return out;
}

// A case pads only the channel axis. The name feeds the generated test name.
struct ChannelPadCase {
    const char* name;
    int channels, before, after;
    bool value; // a constant input of 1.5, else zeros
};

// Parameters are the case, the layout of the input tensor and the thread count.
class PaddingChannels : public ::testing::TestWithParam<std::tuple<ChannelPadCase, MNN::MNN_DATA_FORMAT, int>> {};

// Packed tensors take block copies (whole blocks, or lanes moved when `before` is not a multiple
// of 4); plain ones the general rule. Both give the naive values, and packed pad lanes stay 0.
TEST_P(PaddingChannels, MatchNaiveRule) {
    const ChannelPadCase& c = std::get<0>(GetParam());
    const MNN::MNN_DATA_FORMAT format = std::get<1>(GetParam());
    const int threads = std::get<2>(GetParam());
    const int n = 2, h = 57, w = 55, plane = h * w; // enough for four slices
    // The seed depends on the channel count, so cases get different but reproducible data.
    refops::Rng rng(7 + c.channels);
    const auto values = rng.vec((size_t)n * c.channels * plane);
    auto host = hostFloat({n, c.channels, h, w}, values);
    // Only entries 2 and 3 (axis 1) are nonzero, so height and width keep their sizes.
    auto pads = hostInt({8}, {0, 0, c.before, c.after, 0, 0, 0, 0});
    auto constant = hostFloat({1}, {1.5f});
    std::vector<Tensor*> inputs = {host.get(), pads.get()};
    // With the third input the fill is 1.5; without it the expected fill is 0, matching the value
    // passed to channelPadded below.
    if (c.value) inputs.push_back(constant.get());
    auto p = new PadParamT;
    // The formats list has one entry per input: the tested layout for the data and NCHW for the
    // pads and constant tensors.
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), inputs, {format, NCHW, NCHW}, 1, threads);
    ASSERT_EQ(r.code, NO_ERROR);
    // Example: shift_before gives 7 + 2 + 3 = 12 output channels.
    const int oc = c.channels + c.before + c.after;
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{n, oc, h, w}));
    const auto want = channelPadded(values, n, c.channels, plane, c.before, c.after, c.value ? 1.5f : 0.0f);
    const auto got = floats(r.outputs[0].get());
    ASSERT_EQ(got.size(), want.size());
    // Bit patterns are compared because padding only copies or fills, so even the sign of zero
    // must match.
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(bitsOf(got[k]), bitsOf(want[k])) << k;
    // Only a packed output whose channel count leaves a partial last block has spare lanes.
    // shift_one_value (4 + 1 = 5) checks lanes 1 to 3, and only_before_shift (3 + 3 = 6) checks
    // lanes 2 and 3; the other cases give multiples of 4 and skip this.
    if (format == C4 && oc % 4 != 0) {
        // The block count rounds up: 5 channels take (5 + 3) / 4 = 2 blocks.
        const int blocks = (oc + 3) / 4;
        for (int b = 0; b < n; ++b)
            for (int q = 0; q < plane; ++q)
                for (int l = oc % 4; l < 4; ++l)
                    ASSERT_EQ(r.raw[0][(((size_t)b * blocks + blocks - 1) * plane + q) * 4 + l], 0.0f);
    }
}

// clang-format off
const ChannelPadCase kChannelPads[] = {
    {"whole_blocks_after",  8, 0, 8, false},
    {"append_to_five",      5, 0, 3, false},
    {"blocks_before",       6, 4, 2, true},
    {"shift_before",        7, 2, 3, false},
    {"shift_one_value",     4, 1, 0, true},
    {"only_before_shift",   3, 3, 0, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(
    Cases, PaddingChannels,
    ::testing::Combine(::testing::ValuesIn(kChannelPads), ::testing::Values(C4, NCHW), ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<ChannelPadCase, MNN::MNN_DATA_FORMAT, int>>& info) {
        // The test name joins the case name, the format name and "t" plus the thread count.
        return std::string(std::get<0>(info.param).name) + "_" + formatName(std::get<1>(info.param)) + "_t" +
               std::to_string(std::get<2>(info.param));
    });

// Channels and rows padded together take the general rule on a packed tensor.
TEST(Padding, PackedChannelsAndRows) {
    // One channel is added before and one row before: 1x3x2x2 becomes 1x4x3x2.
    auto host = hostFloat({1, 3, 2, 2}, ramp(12));
    auto pads = hostInt({8}, {0, 0, 1, 0, 1, 0, 0, 0});
    auto p = new PadParamT;
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {host.get(), pads.get()}, {C4, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    ASSERT_EQ(r.outputs[0]->shape(), (std::vector<int>{1, 4, 3, 2}));
    const auto got = floats(r.outputs[0].get());
    // Channel 0 and row 0 of every channel are padding; channel 1 holds input channel 0.
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 8), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0}));
    // Offsets 8 to 11 come after the 6 pad cells of channel 0 and the 2 of channel 1's added top
    // row. They are input channel 0's four values.
    EXPECT_EQ(std::vector<float>(got.begin() + 8, got.begin() + 12), (std::vector<float>{0, 1, 2, 3}));
}

// Borders by the naive rule: every output element's input index per axis, mirrored or the value.
std::vector<float> paddedNaive(const std::vector<float>& in, const std::vector<int>& dims, const std::vector<int>& pads,
                               PadValueMode mode, float value) {
    // Works for any rank; `pads` must hold 2 * rank entries in (before, after) order per axis.
    const size_t rank = dims.size();
    std::vector<int> out(rank);
    size_t n = 1;
    // Each output side is dims + before + after, e.g. 5 + 2 + 4 = 11; n is their product.
    for (size_t i = 0; i < rank; ++i) n *= (size_t)(out[i] = dims[i] + pads[2 * i] + pads[2 * i + 1]);
    // Pre-filling with `value` gives the constant-mode border, since those elements are skipped
    // below.
    std::vector<float> res(n, value);
    // `idx` is the output multi-index for element k, advanced like an odometer at the end of each
    // step.
    std::vector<int> idx(rank, 0);
    for (size_t k = 0; k < n; ++k) {
        size_t off = 0;
        bool inside = true;
        for (size_t i = 0; i < rank; ++i) {
            // s is the source coordinate on axis i; it is out of range exactly when idx[i] falls
            // in a border.
            int s = idx[i] - pads[2 * i];
            if (s < 0 || s >= dims[i]) {
                // In constant mode one axis outside the input is enough to make the whole element
                // a border; s is still mirrored, but the value is never read.
                if (mode == PadValueMode_CONSTANT) inside = false;
                // Each side is mirrored once. Reflect skips the edge (-1 maps to 1, dims maps to
                // dims - 2); symmetric repeats it (-1 maps to 0, dims maps to dims - 1). Pads must
                // stay within dims - 1 (reflect) or dims (symmetric).
                s = mode == PadValueMode_REFLECT ? (s < 0 ? -s : 2 * (dims[i] - 1) - s)
                                                 : (s < 0 ? -s - 1 : 2 * dims[i] - 1 - s);
            }
            // Row-major offset into the input built axis by axis.
            off = off * (size_t)dims[i] + (size_t)s;
        }
        if (inside) res[k] = in[off];
        // Odometer step with the last axis fastest, so k walks the output in row-major order.
        for (size_t i = rank; i-- > 0;) {
            if (++idx[i] < out[i]) break;
            idx[i] = 0;
        }
    }
    return res;
}

// A general pad case of any axes; `pads` holds two entries per axis of `dims`.
struct PadCase {
    const char* name;
    std::vector<int> dims, pads;
    PadValueMode mode;
    bool value; // a constant input of -2.5
};

class PaddingRuns : public ::testing::TestWithParam<std::tuple<PadCase, MNN::MNN_DATA_FORMAT, int>> {};

// The general rule copies runs and fills or mirrors the borders around them: the naive values on
// plain and packed tensors, at 1 and 4 threads.
TEST_P(PaddingRuns, MatchNaiveRule) {
    const PadCase& c = std::get<0>(GetParam());
    const MNN::MNN_DATA_FORMAT format = std::get<1>(GetParam());
    const int threads = std::get<2>(GetParam());
    size_t count = 1;
    for (int d : c.dims) count *= (size_t)d;
    // The seed comes from the element count, so each shape gets its own reproducible data.
    refops::Rng rng(11 + (int)count);
    const auto values = rng.vec(count);
    auto host = hostFloat(c.dims, values);
    // The pads tensor is one-dimensional with 2 * rank entries.
    auto pads = hostInt({(int)c.pads.size()}, c.pads);
    auto constant = hostFloat({1}, {-2.5f});
    std::vector<Tensor*> inputs = {host.get(), pads.get()};
    if (c.value) inputs.push_back(constant.get());
    auto p = new PadParamT;
    p->mode = c.mode;
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), inputs, {format, NCHW, NCHW}, 1, threads);
    ASSERT_EQ(r.code, NO_ERROR);
    // The naive rule's fill matches the optional constant input: -2.5 when passed, else 0.
    const auto want = paddedNaive(values, c.dims, c.pads, c.mode, c.value ? -2.5f : 0.0f);
    const auto got = floats(r.outputs[0].get());
    ASSERT_EQ(got.size(), want.size());
    // Copies and fills must be exact, so bits are compared rather than a tolerance.
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(bitsOf(got[k]), bitsOf(want[k])) << k;
}

// clang-format off
const PadCase kPadCases[] = {
    {"last_axis",          {2, 3, 5, 7},     {0, 0, 0, 0, 0, 0, 2, 3},   PadValueMode_CONSTANT,  true},
    {"middle_axis",        {2, 3, 5, 7},     {0, 0, 0, 0, 1, 2, 0, 0},   PadValueMode_CONSTANT,  false},
    {"batch_and_rows",     {2, 3, 5, 7},     {1, 1, 0, 0, 2, 0, 0, 0},   PadValueMode_CONSTANT,  true},
    {"every_axis",         {2, 3, 5, 7},     {1, 0, 2, 1, 0, 3, 1, 1},   PadValueMode_CONSTANT,  true},
    {"channels_and_cols",  {2, 6, 5, 7},     {0, 0, 2, 1, 0, 0, 1, 0},   PadValueMode_CONSTANT,  true},
    {"plane_large",        {1, 6, 61, 67},   {0, 0, 0, 0, 3, 2, 1, 4},   PadValueMode_CONSTANT,  false},
    {"reflect_rows_cols",  {2, 3, 5, 7},     {0, 0, 0, 0, 2, 4, 3, 6},   PadValueMode_REFLECT,   false},
    {"reflect_channels",   {2, 4, 5, 3},     {0, 1, 3, 2, 0, 0, 0, 0},   PadValueMode_REFLECT,   false},
    {"symmetric_all",      {2, 3, 5, 7},     {2, 1, 3, 2, 5, 4, 7, 1},   PadValueMode_SYMMETRIC, false},
    {"symmetric_last",     {1, 5, 9, 8},     {0, 0, 0, 0, 0, 0, 8, 8},   PadValueMode_SYMMETRIC, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PaddingRuns,
                         ::testing::Combine(::testing::ValuesIn(kPadCases), ::testing::Values(C4, NCHW),
                                            ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<PadCase, MNN::MNN_DATA_FORMAT, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    formatName(std::get<1>(info.param)) + "_t" +
                                    std::to_string(std::get<2>(info.param));
                         });

// Other ranks and element types: a 2-D int32 tensor and a 5-D float one.
TEST(Padding, IntegersAndFiveAxes) {
    // A 2x3 int32 matrix with one row before and two columns after gives 3x5.
    auto ints = hostInt({2, 3}, {1, 2, 3, 4, 5, 6});
    auto pads = hostInt({4}, {1, 0, 0, 2});
    auto p = new PadParamT;
    auto r = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, p), {ints.get(), pads.get()}, {NCHW, NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    // Row 0 is all pad; each input row is followed by two zero columns.
    EXPECT_EQ(optest::ints(r.outputs[0].get()), (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
    // 2x1x3x2x4 holds 48 values. Pads add one after on axis 0, one on each side of axis 2 and (2,
    // 1) on axis 4, giving 3x1x5x2x7. All pads are within symmetric's limit of the axis size.
    const std::vector<int> dims{2, 1, 3, 2, 4}, five{0, 1, 0, 0, 1, 1, 0, 0, 2, 1};
    const auto values = ramp(48);
    auto host = hostFloat(dims, values);
    auto fivePads = hostInt({10}, five);
    auto s = new PadParamT;
    s->mode = PadValueMode_SYMMETRIC;
    auto q = test::runOp(makeOp(OpType_Padding, OpParameter_PadParam, s), {host.get(), fivePads.get()}, {NCHW, NCHW});
    ASSERT_EQ(q.code, NO_ERROR);
    // Vector equality is exact, which holds since symmetric padding only copies values.
    EXPECT_EQ(floats(q.outputs[0].get()), paddedNaive(values, dims, five, PadValueMode_SYMMETRIC, 0.0f));
}

} // namespace
