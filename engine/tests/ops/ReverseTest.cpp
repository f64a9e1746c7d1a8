// Reverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "modelkit/Additions.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;

TEST(AdditionsReverse, ReversesFirstDimension) {
    // A default ReverseParamT reverses along the first dimension. The same op is reused for every
    // run in this test.
    auto op = makeOp(OpType_Reverse, OpParameter_ReverseParam, new ReverseParamT);
    auto host = hostFloat({3, 2}, {1, 2, 3, 4, 5, 6});
    // Both plain NCHW and packed NC4HW4 inputs must return the rows [1,2],[3,4],[5,6] in reverse
    // order.
    for (auto format : {MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4}) {
        auto r = test::runOp(op, {host.get()}, {format});
        ASSERT_EQ(r.code, NO_ERROR);
        EXPECT_EQ(floats(r.outputs[0].get()), (std::vector<float>{5, 6, 3, 4, 1, 2}));
    }
    // The int tensor [2, 1, 2] holds two blocks of two, so reversing dimension 0 swaps them. The
    // output keeps int32 data.
    auto ints4 = hostInt({2, 1, 2}, {1, 2, 3, 4});
    auto r = test::runOp(op, {ints4.get()}, {MNN_DATA_FORMAT_NCHW});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(optest::ints(r.outputs[0].get()), (std::vector<int32_t>{3, 4, 1, 2}));
}

TEST(AdditionsReverse, EightBitInputIsRefusedWithWidth) {
    auto op = makeOp(OpType_Reverse, OpParameter_ReverseParam, new ReverseParamT);
    // An 8-bit tensor of four elements. Its content is never read, because creation must fail
    // first.
    std::unique_ptr<Tensor> host(Tensor::create<uint8_t>({4}, nullptr, Tensor::CAFFE));
    test::OpRunResult r;
    // Stdout is captured while runOp runs so the creator's log can be checked. Creation must fail,
    // and the log must hold both the 8-bit reason and the line naming type 1000.
    auto out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    EXPECT_FALSE(r.created);
    EXPECT_NE(out.find("Don't support 8 bit's Reverse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The Creator Don't support type 1000, op\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, MissingParameterTableIsRefused) {
    // makeOp with only a type gives an op with no parameter table, and creation must refuse it
    // with its own message.
    auto op = makeOp(OpType_Reverse);
    auto host = hostFloat({2}, {1, 2});
    test::OpRunResult r;
    auto out = test_support::captureStdout([&] { r = test::runOp(op, {host.get()}, {MNN_DATA_FORMAT_NCHW}); });
    EXPECT_FALSE(r.created);
    EXPECT_NE(out.find("Dont's has Parameters for OpType_Reverse\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, NonZeroAxisIsRefusedBySession) {
    modelkit::NetBuilder b;
    b.addInput("in", {3, 2}, MNN_DATA_FORMAT_NCHW);
    // Axis 1 is written into the model, and loading still succeeds. The refusal may come at
    // session creation or at run, as the check below allows, and the log names the op "rev_axis".
    modelkit::addReverse(b, "rev_axis", "in", "out", 1);
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    Session* session = nullptr;
    ErrorCode code = NO_ERROR;
    auto out = test_support::captureStdout([&] {
        session = net->createSession(ScheduleConfig());
        if (session != nullptr) code = net->runSession(session);
    });
    EXPECT_TRUE(session == nullptr || code != NO_ERROR);
    EXPECT_NE(out.find("Don't support axis = 1 Reverse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The Creator Don't support type 1000, rev_axis\n"), std::string::npos) << out;
}

TEST(AdditionsReverse, RunsInSession) {
    modelkit::NetBuilder b;
    b.addInput("in", {3, 2}, MNN_DATA_FORMAT_NCHW);
    modelkit::addReverse(b, "rev", "in", "out");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    auto session = net->createSession(ScheduleConfig());
    ASSERT_NE(session, nullptr);
    auto input = net->getSessionInput(session, "in");
    // A host tensor in CAFFE (NCHW) layout with the session input's shape. It is filled with 1..6
    // and copied in, and the output is copied back the same way so values compare in NCHW order.
    Tensor hostIn(input, Tensor::CAFFE);
    for (int i = 0; i < 6; ++i) hostIn.host<float>()[i] = (float)(i + 1);
    ASSERT_TRUE(input->copyFromHostTensor(&hostIn));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto output = net->getSessionOutput(session, "out");
    Tensor hostOut(output, Tensor::CAFFE);
    ASSERT_TRUE(output->copyToHostTensor(&hostOut));
    EXPECT_EQ(floats(&hostOut), (std::vector<float>{5, 6, 3, 4, 1, 2}));
}
