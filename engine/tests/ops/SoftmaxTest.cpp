// Softmax.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include <MNN/Interpreter.hpp>

#include "OpTestUtil.hpp"
#include "modelkit/NetBuilder.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace optest;

namespace {

// Views the tensor as outer x len x inner, with element (o, a, i) at (o * len + a) * inner + i.
// For shape {2, 5, 3, 4} and axis 1 that is outer 2, len 5 and inner 12. The axis must already be
// non-negative.
std::vector<float> softmaxRef(const std::vector<float>& x, const std::vector<int>& shape, int axis) {
    size_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[i];
    for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    const int len = shape[axis];
    std::vector<float> y(x.size());
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            // The maximum is subtracted before exp so large inputs cannot overflow, and the sums
            // are kept in double. Starting m at -1e30 lets any finite input replace it.
            double m = -1e30, s = 0;
            for (int a = 0; a < len; ++a) m = std::max(m, (double)x[(o * len + a) * inner + i]);
            for (int a = 0; a < len; ++a) s += std::exp((double)x[(o * len + a) * inner + i] - m);
            for (int a = 0; a < len; ++a)
                y[(o * len + a) * inner + i] = (float)(std::exp((double)x[(o * len + a) * inner + i] - m) / s);
        }
    return y;
}

// One parameter set: the input shape, the softmax axis (it may be negative), the layout the input
// is placed in, and the thread count passed to runOp.
struct SoftmaxCase {
    std::vector<int> shape;
    int axis;
    MNN_DATA_FORMAT format;
    int threads;
};

class SoftmaxTest : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxTest, MatchesReference) {
    const auto& c = GetParam();
    // A fixed seed gives every run of a case the same input.
    refops::Rng rng(3);
    size_t count = 1;
    for (int d : c.shape) count *= d;
    const auto x = rng.vec(count, 5.0f);
    auto p = new AxisT;
    p->axis = c.axis;
    auto op = makeOp(OpType_Softmax, OpParameter_Axis, p);
    auto host = hostFloat(c.shape, x);
    auto r = test::runOp(op, {host.get()}, {c.format}, 1, c.threads);
    ASSERT_EQ(r.code, NO_ERROR);
    // The reference needs a non-negative axis, so a negative one counts from the end. For example,
    // -2 with 4 dimensions becomes 2.
    const int axis = c.axis < 0 ? c.axis + (int)c.shape.size() : c.axis;
    EXPECT_LT(refops::relDiff(floats(r.outputs[0].get()), softmaxRef(x, c.shape, axis)), 1e-5);
}

// The cases cover packed and plain layouts, negative axes, a length of 1001, shapes big enough to
// be split over threads, and channel counts that leave tails in packed groups.
INSTANTIATE_TEST_SUITE_P(Axes, SoftmaxTest,
                         ::testing::Values(SoftmaxCase{{2, 5, 3, 4}, 1, C4, 2}, SoftmaxCase{{2, 5, 3, 4}, 1, NCHW, 1},
                                           SoftmaxCase{{2, 5, 3, 4}, 3, C4, 1}, SoftmaxCase{{2, 5, 3, 4}, -2, NCHW, 3},
                                           SoftmaxCase{{3, 10}, 1, C4, 1}, SoftmaxCase{{1, 1001}, 1, NCHW, 4},
                                           SoftmaxCase{{4, 7}, 0, NCHW, 1},
                                           // Large enough to slice over threads.
                                           SoftmaxCase{{2, 6, 64, 64}, 1, C4, 4},
                                           SoftmaxCase{{1, 3, 100, 200}, 1, NCHW, 4},
                                           SoftmaxCase{{2, 2, 50, 60}, -1, C4, 3},
                                           // Packed channels 1 to 9 over runs of positions with tails;
                                           // columns of strided axes four at a time with tails.
                                           SoftmaxCase{{1, 1, 4, 5}, 1, C4, 1}, SoftmaxCase{{3, 7, 2, 3}, 1, C4, 1},
                                           SoftmaxCase{{2, 9, 13, 11}, 1, C4, 2}, SoftmaxCase{{1, 3, 9, 9}, 1, C4, 1},
                                           SoftmaxCase{{2, 9, 3, 3}, 1, NCHW, 1}, SoftmaxCase{{2, 3, 8}, 1, NCHW, 3},
                                           SoftmaxCase{{3, 6, 5}, 0, NCHW, 2}, SoftmaxCase{{5, 7, 1, 1}, 1, C4, 2}),
                         ([](const ::testing::TestParamInfo<SoftmaxCase>& info) {
                             // Joins the shape, axis, format and thread count into the test name,
                             // so a failing case shows its parameters.
                             const auto& c = info.param;
                             return caseName({dimsName(c.shape), "axis" + std::to_string(c.axis), formatName(c.format),
                                              "t" + std::to_string(c.threads)});
                         }));

// An axis the input does not have is refused when the session is sized, naming the op and the
// axis, not at run.
TEST(Softmax, AxisOutsideTheInputIsRefusedAtResize) {
    // Each axis here is outside the 4 input dimensions, down to the extremes of int. The model
    // loads and the session is still created, but sizing prints the errors checked below.
    for (int axis : {4, 5, -5, 65536, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(axis);
        modelkit::NetBuilder b;
        b.addInput("x", {1, 3, 2, 2});
        b.addSoftmax("sm", "x", "y", axis);
        const auto bytes = b.finish();
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        Session* session = nullptr;
        // The sizing errors are printed to stdout while the session is created, so the output is
        // captured around createSession.
        const std::string said = test_support::captureStdout([&] { session = net->createSession(ScheduleConfig()); });
        ASSERT_NE(session, nullptr);
        EXPECT_NE(said.find("Softmax sm: axis " + std::to_string(axis) + " is outside the 4 dimensions"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Compute size error for op sm"), std::string::npos) << said;
        // After the refused resize, running fails and the output tensor has no elements.
        EXPECT_NE(net->runSession(session), NO_ERROR);
        EXPECT_EQ(net->getSessionOutput(session, "y")->elementSize(), 0);
    }
    // Every axis the input has still runs, counted from either end.
    for (int axis : {-4, -1, 0, 3}) {
        SCOPED_TRACE(axis);
        // The axis is set through the op's parameter union after makeOp has taken the AxisT.
        auto op = makeOp(OpType_Softmax, OpParameter_Axis, new AxisT);
        op.main.AsAxis()->axis = axis;
        auto host = hostFloat({1, 3, 2, 2}, std::vector<float>(12, 1.0f));
        auto r = test::runOp(op, {host.get()}, {NCHW});
        EXPECT_TRUE(r.shapeOk);
        EXPECT_EQ(r.code, NO_ERROR);
    }
}

} // namespace
