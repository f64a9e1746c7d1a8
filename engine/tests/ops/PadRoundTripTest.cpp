// A layout conversion to plain NCHW, a channel Pad and the conversion back (as MNN's converter
// stores a channel Pad) run as one channel pad on the packed data on runs without callbacks: the
// same values as the ops run apart, and plain tensors someone else sees keep the ops apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "ConvTestNet.hpp"
#include "OpTestUtil.hpp"
#include "core/Session.hpp"
#include "modelkit/FaceNets.hpp"

using namespace MNN;
using namespace optest;

namespace {

// Who else sees a plain tensor of the round trip.
enum class Seen { Nobody, PlainReadByAnotherOp, PaddedSaved, PaddedIsOutput };

struct RoundTripCase {
    const char* name;
    int channels, before, after;
    bool value; // a constant of 0.75 for the added channels
    Seen seen;
};

// clang-format off
const RoundTripCase kRoundTrips[] = {
    {"append_blocks",     8, 0, 8, false, Seen::Nobody},
    {"append_to_six",     6, 0, 5, true,  Seen::Nobody},
    {"before_and_after",  5, 2, 3, false, Seen::Nobody},
    {"plain_read_twice",  6, 0, 2, false, Seen::PlainReadByAnotherOp},
    {"padded_saved",      6, 0, 2, false, Seen::PaddedSaved},
    {"padded_is_output",  6, 1, 2, true,  Seen::PaddedIsOutput},
};
// clang-format on

// in (packed) -> "plain" (NCHW) -> "padded" -> "back" (NC4HW4) -> ReLU "out"; "side" reads "plain"
// when another op reads it.
std::vector<uint8_t> roundTripNet(const RoundTripCase& c) {
    modelkit::NetBuilder b;
    b.addInput("in", {2, c.channels, 9, 7});
    b.addConvertTensor("plain", "in", "plain", MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW);
    b.addConstInt("pads", {8}, {0, 0, c.before, c.after, 0, 0, 0, 0});
    std::vector<std::string> padInputs{"plain", "pads"};
    if (c.value) {
        b.addConst("value", {1}, {0.75f});
        padInputs.push_back("value");
    }
    b.addOp("padded", OpType_Padding, padInputs, {"padded"});
    b.addConvertTensor("back", "padded", "back", MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4);
    b.addReLU("out", "back", "out");
    b.addOutputName("out");
    if (c.seen == Seen::PlainReadByAnotherOp) {
        b.addReLU("side", "plain", "side");
        b.addOutputName("side");
    }
    if (c.seen == Seen::PaddedIsOutput) b.addOutputName("padded");
    return b.finish();
}

void fill(Tensor* t, float value) {
    std::fill(t->host<float>(), t->host<float>() + t->size() / sizeof(float), value);
}

// A run with callbacks runs every op apart; the outputs of ops by name, none when it fails.
std::map<std::string, Tensor*> runApart(const OpenedNet& o) {
    std::map<std::string, Tensor*> seen;
    const auto code = o.net->runSessionWithCallBackInfo(
        o.session, [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; },
        [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
            seen[info->name()] = outs[0];
            return true;
        });
    if (code != NO_ERROR) seen.clear();
    return seen;
}

// Runs plainly; the units fused into each unit named by `name`.
std::map<std::string, size_t> runPlain(const OpenedNet& o) {
    std::vector<Session::UnitTime> units;
    o.session->setUnitTimes(&units);
    std::map<std::string, size_t> fused;
    const bool ran = o.net->runSession(o.session) == NO_ERROR;
    o.session->setUnitTimes(nullptr);
    if (!ran) return {{"", 0}};
    for (const auto& t : units) fused[o.session->unitInfo(t.unit)->name()] = t.fused;
    return fused;
}

class PadRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, int>> {};

TEST_P(PadRoundTrip, PlainRunEqualsOpsRunApart) {
    const RoundTripCase& c = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    const auto saved = c.seen == Seen::PaddedSaved ? std::vector<std::string>{"padded"} : std::vector<std::string>{};
    OpenedNet o = openNet(roundTripNet(c), threads, saved);
    ASSERT_NE(o.session, nullptr);
    refops::Rng rng(3 + c.channels);
    const std::vector<int> shape{2, c.channels, 9, 7};
    // Negative values too: the ReLU after the round trip must see the pad's own values.
    ASSERT_TRUE(feedInput(o, "in", shape, rng.vec((size_t)2 * c.channels * 9 * 7, 2.0f)));
    auto seen = runApart(o);
    ASSERT_EQ(seen.count("back"), 1u);
    const auto out = valuesOf(o.net.get(), o.session, "out");
    Tensor* padded = o.net->getSessionOutput(o.session, "padded");
    const auto paddedApart = c.seen != Seen::Nobody ? valuesOf(o.net.get(), o.session, "padded") : out;
    const auto side = valuesOf(o.net.get(), o.session, "side");
    ASSERT_EQ(out.size(), (size_t)2 * (c.channels + c.before + c.after) * 9 * 7);
    // Fill what the plain run writes so stale values cannot pass.
    fill(o.net->getSessionOutput(o.session, "out"), -1.0f);
    fill(seen["back"], -1.0f);
    if (c.seen != Seen::Nobody && padded != nullptr) fill(padded, -1.0f);
    const auto fused = runPlain(o);
    EXPECT_EQ(fused.at("plain"), c.seen == Seen::Nobody ? 2u : 0u);
    EXPECT_EQ(valuesOf(o.net.get(), o.session, "out"), out);
    if (c.seen != Seen::Nobody) {
        EXPECT_EQ(valuesOf(o.net.get(), o.session, "padded"), paddedApart);
    }
    if (c.seen == Seen::PlainReadByAnotherOp) {
        EXPECT_EQ(valuesOf(o.net.get(), o.session, "side"), side);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PadRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kRoundTrips), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<RoundTripCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_t" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The face networks as the converter stores them: plain runs pad the packed data and give the
// values of the ops run apart, and of the networks that pad the packed tensor.
TEST(PadRoundTrip, FaceNetworksMatchPackedPad) {
    for (auto kind : {modelkit::FaceNet::Landmark, modelkit::FaceNet::Iris}) {
        for (bool shortcutFirst : {true, false}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message()
                             << (kind == modelkit::FaceNet::Landmark ? "landmark" : "iris")
                             << (shortcutFirst ? " shortcut first" : " shortcut last") << " threads " << threads);
                const auto shape = modelkit::faceNetInputShape(kind);
                refops::Rng rng(9);
                const auto input = rng.vec((size_t)shape[0] * shape[1] * shape[2] * shape[3]);
                OpenedNet packed = openNet(modelkit::buildFaceNet(kind, shortcutFirst), threads);
                OpenedNet plain =
                    openNet(modelkit::buildFaceNet(kind, shortcutFirst, modelkit::PadLayout::Plain), threads);
                ASSERT_NE(packed.session, nullptr);
                ASSERT_NE(plain.session, nullptr);
                ASSERT_TRUE(feedInput(packed, "input", shape, input));
                ASSERT_TRUE(feedInput(plain, "input", shape, input));
                ASSERT_EQ(packed.net->runSession(packed.session), NO_ERROR);
                ASSERT_FALSE(runApart(plain).empty());
                std::vector<std::vector<float>> apart;
                for (const auto& name : modelkit::faceNetOutputs(kind))
                    apart.push_back(valuesOf(plain.net.get(), plain.session, name.c_str()));
                const auto fused = runPlain(plain);
                size_t roundTrips = 0;
                for (const auto& f : fused) roundTrips += f.first.rfind("convert", 0) == 0 && f.second == 2;
                EXPECT_EQ(roundTrips, kind == modelkit::FaceNet::Landmark ? 3u : 1u);
                const auto names = modelkit::faceNetOutputs(kind);
                for (size_t i = 0; i < apart.size(); ++i) {
                    const char* name = names[i].c_str();
                    EXPECT_EQ(valuesOf(plain.net.get(), plain.session, name), apart[i]);
                    EXPECT_EQ(valuesOf(packed.net.get(), packed.session, name), apart[i]);
                }
            }
        }
    }
}

} // namespace
