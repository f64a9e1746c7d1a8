// Added operator types and parameter tables: names, verification, session creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>

#include "MNN_generated.h"
#include "modelkit/Additions.hpp"
#include "modelkit/NetBuilder.hpp"
#include "test_support/support.h"

using namespace MNN;

namespace {

// Makes one item for the list-valued tables (134 and 135) with the given value and short fixed
// float lists, so each item carries nonempty vectors for the verifier to walk.
ExtParamItemT* item(int v) {
    auto t = new ExtParamItemT;
    t->value = v;
    t->data0 = {1.0f, 2.0f};
    t->data1 = {3.0f};
    return t;
}

// A model whose ops carry every added parameter table (member 130 to 137).
std::vector<uint8_t> allTablesModel(const std::string& text137) {
    // The ops form one chain, in -> r0 -> ... -> r6 -> out, so every added table sits in a single
    // model. Callers only load this model and never create a session from it.
    modelkit::NetBuilder b;
    b.addInput("in", {1, 2, 2, 2});
    modelkit::addReverse(b, "rev", "in", "r0", 0);
    auto p131 = new ExtParam131T;
    p131->value0 = 1;
    p131->value1 = 2;
    p131->value2 = 3;
    p131->data0 = {1.0f};
    p131->data1 = {2.0f, 3.0f};
    // data2 stays empty, so verification also meets a zero-length vector.
    p131->data2 = {};
    p131->data3 = {4.0f};
    modelkit::addAddedTypeOp(b, "gru", OpType_GRU, {"r0"}, {"r1"}, p131);
    auto p132 = new ExtParam132T;
    p132->value0 = 7;
    p132->flag0 = true;
    modelkit::addAddedTypeOp(b, "axpy", OpType_Axpy, {"r1"}, {"r2"}, p132);
    auto p133 = new ExtParam133T;
    p133->value0 = 4;
    p133->data0 = {0.5f};
    p133->flag0 = true;
    p133->data1 = {1.5f};
    p133->value1 = 9;
    p133->data2 = {2.5f};
    p133->data3 = {3.5f};
    modelkit::addAddedTypeOp(b, "dot", OpType_Dot, {"r2"}, {"r3"}, p133);
    auto p134 = new ExtParam134T;
    p134->items.emplace_back(item(1));
    p134->items.emplace_back(item(2));
    modelkit::addAddedTypeOp(b, "crps", OpType_MergedCrps, {"r3"}, {"r4"}, p134);
    auto p135 = new ExtParam135T;
    p135->flag0 = true;
    p135->items.emplace_back(item(3));
    modelkit::addAddedTypeOp(b, "crop", OpType_Crop_CAFFE_MN, {"r4"}, {"r5"}, p135);
    auto p136 = new ExtParam136T;
    p136->value0 = 1;
    p136->value3 = 4;
    modelkit::addAddedTypeOp(b, "roi", OpType_ROIEltwise, {"r5"}, {"r6"}, p136);
    auto p137 = new ExtParam137T;
    p137->data0 = {1.0f};
    p137->data1 = {2.0f};
    p137->names = {"a", "bc"};
    p137->value0 = 5;
    // text137 lands in the string field so tests can find its bytes in the finished buffer.
    p137->text = text137;
    p137->value1 = 6;
    modelkit::addAddedTypeOp(b, "rnn", OpType_RnnOnnx, {"r6"}, {"out"}, p137);
    return b.finish();
}

bool loads(const std::vector<uint8_t>& bytes) {
    // A null interpreter counts as refusal. The tests below expect this for buffers that fail
    // verification.
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    return net != nullptr;
}

} // namespace

TEST(AdditionsSchema, NamesOfAddedTypes) {
    const std::pair<int, const char*> names[] = {
        {1000, "Reverse"},
        {1001, "GRU"},
        {1002, "Axpy"},
        {1003, "HS"},
        {1004, "ReLU6_CAFFE_MN"},
        {1005, "Dot"},
        {1006, "MergedCrps"},
        {1007, "Crop_CAFFE_MN"},
        {1008, "ROIEltwise"},
        {1009, "Padding_CAFFE_MN"},
        {1100, "RnnOnnx"},
        {35, "Interp"},
        {518, "EltwiseInt8"},
        {1050, ""},
        {1010, ""},
        {999, ""},
        {1099, ""},
        {600, ""},
    };
    // Each added value maps to its name. Values in the gaps (999, 1010, 1050, 1099) and 600 give
    // an empty string, while 35 and 518 check names outside the added range. OpType_MAX of 1100
    // makes RnnOnnx the top value.
    for (const auto& n : names) EXPECT_STREQ(EnumNameOpType((OpType)n.first), n.second) << n.first;
    EXPECT_EQ((int)OpType_MAX, 1100);
}

TEST(AdditionsSchema, VerifierAcceptsEveryAddedTable) {
    EXPECT_TRUE(loads(allTablesModel("marker-text")));
}

TEST(AdditionsSchema, UnterminatedStringInMember137IsRefused) {
    auto bytes = allTablesModel("UNTERMINATEDxTEXT");
    const std::string marker = "UNTERMINATEDxTEXT";
    // Locates the marker in the raw bytes. Flatbuffers stores strings with a trailing zero byte,
    // which the next checks confirm before it is overwritten with 'X', so the string runs on
    // unterminated.
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    const size_t end = (size_t)(at - bytes.begin()) + marker.size();
    // end must lie inside the buffer before bytes[end] is read.
    ASSERT_LT(end, bytes.size());
    ASSERT_EQ(bytes[end], 0);
    bytes[end] = 'X';
    // Loading must fail, and the log must contain "Invalid Model".
    std::string out = test_support::captureStdout([&] { EXPECT_FALSE(loads(bytes)); });
    EXPECT_NE(out.find("Invalid Model"), std::string::npos) << out;
}

TEST(AdditionsSchema, BadItemVectorInMember134IsRefused) {
    // The item vector's length is raised past the end of the buffer.
    auto good = allTablesModel("x");
    flatbuffers::Verifier v(good.data(), good.size());
    // The untouched buffer must verify first, so a later failure can only come from the edit.
    ASSERT_TRUE(VerifyNetBuffer(v));
    auto net = GetNet(good.data());
    const Op* crps = nullptr;
    for (auto op : *net->oplists())
        if (op->type() == OpType_MergedCrps) crps = op;
    ASSERT_NE(crps, nullptr);
    // The flatbuffers Vector pointer sits on its 32-bit length prefix, so its offset from the
    // buffer start is where the count is stored. Size 2 matches the two items written.
    auto items = crps->main_as_ExtParam134()->items();
    ASSERT_EQ(items->size(), 2u);
    const size_t lengthAt = (const uint8_t*)items - good.data();
    auto bad = good;
    const uint32_t huge = 0x40000000u;
    // The count is replaced with 0x40000000 entries, far more than the buffer holds, and loading
    // must then be refused.
    std::memcpy(bad.data() + lengthAt, &huge, 4);
    EXPECT_FALSE(loads(bad));
}

TEST(AdditionsSchema, UnsupportedTypeLoadsButSessionCreationFails) {
    modelkit::NetBuilder b;
    b.addInput("in", {1, 2, 2, 2});
    auto p = new ExtParam131T;
    p->value0 = 3;
    // GRU (1001) carries a parameter table that the verifier accepts, but the expected log shows
    // no creator for it.
    modelkit::addAddedTypeOp(b, "my_gru", OpType_GRU, {"in"}, {"out"}, p);
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    Session* session = nullptr;
    // Loading succeeds, but session creation returns null and logs the type number with the op
    // name.
    std::string out = test_support::captureStdout([&] { session = net->createSession(ScheduleConfig()); });
    EXPECT_EQ(session, nullptr);
    EXPECT_NE(out.find("Don't support type 1001, my_gru\n"), std::string::npos) << out;
}

TEST(AdditionsSchema, OperatorInfoNamesHardSwish) {
    modelkit::NetBuilder b;
    b.addInput("in", {1, 2, 2, 2});
    modelkit::addHardSwish(b, "hs1", "in", "out");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    std::vector<std::string> types, names;
    // The before-callback returns true so execution continues. The after-callback records the
    // OperatorInfo type string and op name for each op run, so a single op gives one entry each.
    auto code = net->runSessionWithCallBackInfo(
        session, [](const std::vector<Tensor*>&, const OperatorInfo*) { return true; },
        [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
            types.push_back(info->type());
            names.push_back(info->name());
            return true;
        });
    EXPECT_EQ(code, NO_ERROR);
    EXPECT_EQ(types, std::vector<std::string>{"HS"});
    EXPECT_EQ(names, std::vector<std::string>{"hs1"});
}

TEST(AdditionsSchema, ConvolutionFieldsDefaultToFalse) {
    // A common table written without the two added fields reads them as false.
    Convolution2DCommonT plain;
    flatbuffers::FlatBufferBuilder fbb;
    // Packing a default object writes no value for the two fields, because flatbuffers omits
    // fields equal to their default. The reader therefore falls back to false.
    fbb.Finish(Convolution2DCommon::Pack(fbb, &plain));
    auto common = flatbuffers::GetRoot<Convolution2DCommon>(fbb.GetBufferPointer());
    EXPECT_FALSE(common->fuseHardSigmoid());
    EXPECT_FALSE(common->fuseHardSwish());
    // Setting only fuseHardSwish must not change how fuseHardSigmoid reads.
    plain.fuseHardSwish = true;
    flatbuffers::FlatBufferBuilder fbb2;
    fbb2.Finish(Convolution2DCommon::Pack(fbb2, &plain));
    auto withField = flatbuffers::GetRoot<Convolution2DCommon>(fbb2.GetBufferPointer());
    EXPECT_FALSE(withField->fuseHardSigmoid());
    EXPECT_TRUE(withField->fuseHardSwish());
    // Field ids 15 and 16 in the vtable.
    EXPECT_EQ(Convolution2DCommon::VT_FUSEHARDSIGMOID, 4 + 2 * 15);
    EXPECT_EQ(Convolution2DCommon::VT_FUSEHARDSWISH, 4 + 2 * 16);
}
