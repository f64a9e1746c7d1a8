// A program linked only against libMarlinV2: it writes a Marlin model file with the library's own
// TLV codec, loads it through the Marlin class and runs it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlin.h"
#include "test_support/support.h"
#include "tlv_box.h"
#include "tlv_test_util.h"

namespace {

// Marlin model file around an engine model: two leading boxes and the parameter box.
std::vector<unsigned char> wrap(const std::vector<unsigned char>& model, int meanType, float mean, float scale) {
    // The first box holds start and end values, the second a cipher box. The parameter box then
    // records the model size, and the model bytes follow it.
    tlv::TlvBox first, second;
    first.putStartValue(0, 0);
    first.putEndValue(255, 255);
    tlv::putTlvBoxCipher(second, 1);
    tlvtest::ParamValues param;
    param.modelSize = static_cast<int>(model.size());
    // 12 x 12 is det1's input size, and the test checks that GetInputShape reports it.
    param.inputH = 12;
    param.inputW = 12;
    param.meanType = meanType;
    param.meanB = param.meanG = param.meanR = mean;
    param.scale = scale;
    return tlvtest::concat(
        {tlvtest::storedBytes(first), tlvtest::storedBytes(second), tlvtest::paramBox(param), model});
}

} // namespace

TEST(MarlinShared, VersionAndPlainFunctions) {
    // rfind at position 0 succeeds only when the version starts with this prefix.
    EXPECT_EQ(std::string(marlin_get_version()).rfind("MarlinV2 Forward Library: ", 0), 0u);
    Marlin m(CPU, 0, {});
    EXPECT_EQ(m.GetVersion(), marlin_ver_info);
    std::vector<int> shape;
    // Before any model is loaded the call fails, yet it still fills four entries.
    test_support::captureStderr([&] { EXPECT_EQ(m.GetInputShape(shape), -1); });
    EXPECT_EQ(shape.size(), 4u);
}

TEST(MarlinShared, LoadsAndRunsAStageModel) {
    REQUIRE_FIXTURE("mnn/mtcnn/det1.mnn");
    std::vector<unsigned char> model = test_support::readFile(test_support::fixturePath("mnn/mtcnn/det1.mnn"));
    std::vector<unsigned char> file = wrap(model, 1, 127.5f, 0.0078125f);
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeFile(dir.file("det1.marlin"), file.data(), file.size()));
    // The first stored box reads as 8 bytes.
    EXPECT_EQ(readSize(file.data()), 8u);

    Marlin net(CPU, 1, {});
    ASSERT_EQ(net.InitModelFile(dir.file("det1.marlin").c_str()), 0);
    std::vector<int> shape;
    ASSERT_EQ(net.GetInputShape(shape), 0);
    EXPECT_EQ(shape, (std::vector<int>{1, 3, 12, 12}));
    // Batch 2 and a 24 x 24 input give 7 x 7 output maps, as the shape checks below expect.
    ASSERT_EQ(net.BatchSet(2), 0);
    ASSERT_EQ(net.InputReshape(24, 24), 0);

    std::vector<float> input(2 * 24 * 24 * 3, 0.25f);
    ASSERT_EQ(net.Forward(input.data(), 2, 3, 24, 24), 2);
    std::vector<std::vector<int>> shapes;
    std::vector<float*> data;
    ASSERT_EQ(net.GetOutput(shapes, data), 0);
    ASSERT_EQ(shapes.size(), 2u);
    // conv4-2 (box regression) before prob1 (two-class softmax).
    EXPECT_EQ(shapes[0], (std::vector<int>{2, 4, 7, 7}));
    EXPECT_EQ(shapes[1], (std::vector<int>{2, 2, 7, 7}));
    const int plane = 7 * 7;
    for (int b = 0; b < 2; ++b) {
        for (int p = 0; p < plane; ++p) {
            // The two class planes at each position come from a softmax, so their values must sum
            // to 1. Batch b's planes start at (b * 2) * plane.
            float sum = data[1][(b * 2) * plane + p] + data[1][(b * 2 + 1) * plane + p];
            ASSERT_NEAR(sum, 1.0f, 1e-5f);
        }
    }

    // Queued images reach the same network.
    std::vector<unsigned char> img(30 * 20 * 3, 200);
    // A 30 x 20 image is stretched to the reshaped 24 x 24 input.
    ASSERT_EQ(net.PushImg(img.data(), 30, 20, MARLIN_COLOR_BGR), 1);
    ASSERT_EQ(net.Forward(), 1);
    std::map<const char*, feature> features;
    ASSERT_EQ(net.GetOutput(features), 0);
    EXPECT_EQ(features.size(), 2u);
    EXPECT_EQ(net.NetReset(2), 0);
}

TEST(MarlinShared, ClassMembersCarryTheVersion) {
    std::string cmd =
        "readelf -W --dyn-syms '" + test_support::binaryRoot() + "/inference/marlin/libMarlinV2.so' | c++filt";
    // readelf lists the library's dynamic symbols and c++filt demangles them, so each member can
    // be matched with its @@MarlinV2 version tag.
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), pipe)) > 0) listing.append(buf, got);
    ASSERT_EQ(pclose(pipe), 0);
    const char* members[] = {
        "Marlin::Marlin(DeviceType, int, std::vector<int, std::allocator<int> > const&)@@MarlinV2",
        "Marlin::~Marlin()@@MarlinV2",
        "Marlin::InitModelFile(char const*)@@MarlinV2",
        "Marlin::InitModelMem(unsigned char const*)@@MarlinV2",
        "Marlin::GetInputShape(std::vector<int, std::allocator<int> >&)@@MarlinV2",
        "Marlin::BatchSet(int)@@MarlinV2",
        "Marlin::InputReshape(int, int)@@MarlinV2",
        "Marlin::Forward(float*, int, int, int, int)@@MarlinV2",
        ("Marlin::GetOutput(std::vector<std::vector<int, std::allocator<int> >, std::allocator<std::vector<int, "
         "std::allocator<int> > > >&, std::vector<float*, std::allocator<float*> >&)@@MarlinV2"),
        "marlin_forward@@MarlinV2",
        "tlv::readSizeOfTlvBox(void const*)@@MarlinV2",
    };
    // Each listed member must be exported with the version tag.
    for (const char* m : members) EXPECT_NE(listing.find(m), std::string::npos) << m;
    // The engine stays inside the library.
    EXPECT_EQ(listing.find("MNN::Interpreter::createFromBuffer"), std::string::npos);
}
