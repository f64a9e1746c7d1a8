/*
 * Checks the stage rewriting done by mtcnnfixup against the unmodified fixture stages det1 to
 * det3. Each test loads one stage twice, once as read from disk and once after FixStage, unpacks
 * both into MNN object trees, and compares the weight and bias arrays of named convolutions index
 * by index. The tests expect three changes: the first convolution's input channels reversed with
 * its kernel axes swapped, the first fully connected layer's columns permuted the same way, and
 * the stage 3 key point rows interleaved. Further tests cover rejected input and the whole-folder
 * conversion with its param file.
 */
#include <memory>

#include <gtest/gtest.h>

#include "MNN_generated.h"
#include "cascade_folder.h"
#include "mtcnn_fixup.h"
#include "test_support/support.h"

namespace {

using namespace test_support;

// The raw buffer is kept next to the net unpacked from it, so both travel together out of Load.
struct Loaded {
    std::vector<uint8_t> bytes;
    std::unique_ptr<MNN::NetT> net;
};

// Copies the bytes into the result first and unpacks from that copy, not from the caller's vector.
Loaded Load(const std::vector<uint8_t>& bytes) {
    Loaded l;
    l.bytes = bytes;
    l.net = MNN::UnPackNet(l.bytes.data());
    return l;
}

// Linear search that returns the first op with this name that is also a convolution; fully
// connected layers are found here too, since the tests look them up the same way.
const MNN::Convolution2DT& Conv(const Loaded& l, const std::string& name) {
    for (auto& op : l.net->oplists) {
        if (op->name == name && op->type == MNN::OpType_Convolution) return *op->main.AsConvolution2D();
    }
    // On a miss the test records a non-fatal failure and gets a shared default-constructed value,
    // so the lookup itself does not abort the test.
    static MNN::Convolution2DT none;
    ADD_FAILURE() << "no convolution " << name;
    return none;
}

// Runs FixStage on the fixture with only the key point interleave flag chosen, then unpacks the
// rewritten bytes; read or fix failures are recorded but do not stop the test.
Loaded Fixed(const std::string& stage, bool keypoints) {
    std::vector<uint8_t> in;
    EXPECT_TRUE(cascadefolder::ReadFileBytes(fixturePath("mnn/mtcnn/" + stage + ".mnn"), in));
    mtcnnfixup::StageFix fix;
    fix.keypoints_interleave = keypoints;
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(mtcnnfixup::FixStage(in, fix, out, error)) << error;
    return Load(out);
}

Loaded Original(const std::string& stage) {
    std::vector<uint8_t> in;
    EXPECT_TRUE(cascadefolder::ReadFileBytes(fixturePath("mnn/mtcnn/" + stage + ".mnn"), in));
    return Load(in);
}

// conv1 has 10 outputs, 3 input channels and 3 x 3 kernels, so weights are indexed as
// [o][c][y][x].
TEST(FixupTest, FirstConvolutionTransposedWithBgrChannels) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    Loaded before = Original("det1");
    Loaded after = Fixed("det1", false);
    const MNN::Convolution2DT& a = Conv(before, "conv1");
    const MNN::Convolution2DT& b = Conv(after, "conv1");
    ASSERT_EQ(a.weight.size(), b.weight.size());
    for (int o = 0; o < 10; ++o) {
        for (int c = 0; c < 3; ++c) {
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 3; ++x) {
                    float nv = b.weight[((o * 3 + c) * 3 + y) * 3 + x];
                    // New channel c comes from old channel 2 - c, and new (y, x) from old (x, y).
                    // For example new c = 0, y = 1, x = 2 reads old channel 2 at row 2, column 1.
                    float ov = a.weight[((o * 3 + (2 - c)) * 3 + x) * 3 + y];
                    ASSERT_EQ(nv, ov) << o << " " << c << " " << y << " " << x;
                }
            }
        }
    }
    EXPECT_EQ(a.bias, b.bias);
    // later convolutions: spatial swap only
    const MNN::Convolution2DT& a2 = Conv(before, "conv2");
    const MNN::Convolution2DT& b2 = Conv(after, "conv2");
    EXPECT_EQ(b2.weight[1], a2.weight[3]);
    EXPECT_EQ(b2.weight[5], a2.weight[7]);
    EXPECT_EQ(b2.weight[4], a2.weight[4]);
}

TEST(FixupTest, FirstFullyConnectedColumnsPermuted) {
    REQUIRE_FIXTURE("mnn/mtcnn/det2.mnn");
    Loaded before = Original("det2");
    Loaded after = Fixed("det2", false);
    const MNN::Convolution2DT& a = Conv(before, "conv4");
    const MNN::Convolution2DT& b = Conv(after, "conv4");
    // Each of the 128 rows has 576 = 64 x 3 x 3 columns, read as [c][h][w].
    ASSERT_EQ(a.weight.size(), 128u * 576u);
    // Only three rows, first, a middle one and last, are checked, to keep the test short.
    for (int o : {0, 77, 127}) {
        for (int c = 0; c < 64; ++c) {
            for (int h = 0; h < 3; ++h) {
                for (int w = 0; w < 3; ++w) {
                    ASSERT_EQ(b.weight[o * 576 + (c * 3 + h) * 3 + w], a.weight[o * 576 + (c * 3 + w) * 3 + h]);
                }
            }
        }
    }
    // the second fully connected layer is unchanged
    EXPECT_EQ(Conv(before, "conv5-1").weight, Conv(after, "conv5-1").weight);
}

// With interleaving on, the 10 outputs of conv6-3 become five adjacent pairs.
TEST(FixupTest, KeypointOutputsInterleaved) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    Loaded before = Original("det3");
    Loaded after = Fixed("det3", true);
    const MNN::Convolution2DT& a = Conv(before, "conv6-3");
    const MNN::Convolution2DT& b = Conv(after, "conv6-3");
    ASSERT_EQ(a.bias.size(), 10u);
    for (int i = 0; i < 5; ++i) {
        // New row 2i takes old row i and row 2i + 1 takes old row 5 + i; for i = 1, new rows 2 and
        // 3 come from old rows 1 and 6. Each row has 256 weights.
        EXPECT_EQ(b.bias[2 * i], a.bias[i]);
        EXPECT_EQ(b.bias[2 * i + 1], a.bias[5 + i]);
        for (int k = 0; k < 256; ++k) {
            ASSERT_EQ(b.weight[(2 * i) * 256 + k], a.weight[i * 256 + k]);
            ASSERT_EQ(b.weight[(2 * i + 1) * 256 + k], a.weight[(5 + i) * 256 + k]);
        }
    }
    // first fully connected layer of stage 3: 128 channels of 3 x 3
    const MNN::Convolution2DT& fa = Conv(before, "conv5");
    const MNN::Convolution2DT& fb = Conv(after, "conv5");
    EXPECT_EQ(fb.weight[1], fa.weight[3]);
    // A row holds 1152 = 128 x 9 values, so 1152 + 9 + 2 is row 1, channel 1, kernel position
    // (0,2), which must equal the old position (2,0) at offset 6.
    EXPECT_EQ(fb.weight[1152 + 9 + 2], fa.weight[1152 + 9 + 6]);
}

// A buffer of 100 identical bytes and an empty buffer must both fail; the junk case must also set
// an error message.
TEST(FixupTest, RefusesBrokenInput) {
    std::vector<uint8_t> junk(100, 0x5a);
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(mtcnnfixup::FixStage(junk, {}, out, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(mtcnnfixup::FixStage({}, {}, out, error));
    TempDir dir;
    // An empty folder fails, and the error names det1.mnn.
    EXPECT_FALSE(mtcnnfixup::FixFolder(dir.path(), dir.path() + "/out", error));
    EXPECT_NE(error.find("det1.mnn"), std::string::npos);
}

TEST(FixupTest, FolderHasParamAndThreeStages) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    std::string error;
    ASSERT_TRUE(mtcnnfixup::FixFolder(fixturePath("mnn/mtcnn"), dir.path(), error)) << error;
    std::string param = readText(dir.path() + "/param");
    EXPECT_NE(param.find("netnum 3"), std::string::npos);
    EXPECT_NE(param.find("have_keypnt 1"), std::string::npos);
    // The trailing newline makes the match exact, so a longer number such as 0.75 would not pass.
    EXPECT_NE(param.find("net3_threshold 0.7\n"), std::string::npos);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(readFile(dir.path() + "/net" + std::to_string(i) + ".mnn").empty());
}

} // namespace
