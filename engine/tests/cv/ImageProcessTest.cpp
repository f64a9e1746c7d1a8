// CV::ImageProcess: fixture image inputs, colour formats, sampling, normalisation, bounds.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <MNN/ImageProcess.hpp>

#include "core/TensorUtils.hpp"
#include "test_support/support.h"

using namespace MNN;
using namespace MNN::CV;

namespace {

// Wraps the pointer from ImageProcess::create in a unique_ptr and puts one mean and one normal
// into all four channel slots. With the defaults (mean 0, normal 1, clamp to edge), each output
// value is the sampled source value unchanged, and the exact-value tests below rely on that.
std::unique_ptr<ImageProcess> makeProcess(ImageFormat src, ImageFormat dst, Filter filter = BILINEAR, float mean = 0.0f,
                                          float normal = 1.0f, Wrap wrap = CLAMP_TO_EDGE) {
    ImageProcess::Config c;
    c.sourceFormat = src;
    c.destFormat = dst;
    c.filterType = filter;
    c.wrap = wrap;
    for (int i = 0; i < 4; ++i) {
        c.mean[i] = mean;
        c.normal[i] = normal;
    }
    return std::unique_ptr<ImageProcess>(ImageProcess::create(c));
}

// Image-derived network inputs of the fixtures, remade from the decoded photo.
struct FixtureImage {
    // File name under mnn/mtcnn/ref/ holding the planar float reference; the suite also builds
    // each test's name from it.
    const char* ref;
    ImageFormat dest;
    int w, h;
    // The first two rows of a 3x3 destination-to-source matrix, passed to setAll with a last row
    // of 0 0 1; unused when marlinMatrix is set.
    float m[6];
    int channelOffset, channels; // where the image sits in the stored input
    bool marlinMatrix;           // build the matrix by stretching the whole image
};

class FixtureImageTest : public ::testing::TestWithParam<FixtureImage> {};

// Samples the 450 x 344 BGR photo at each fixture's input size with mean 127.5 and normal
// 0.0078125, so byte 0 becomes (0 - 127.5) * 0.0078125 = -0.99609375. Every value must lie within
// one such step of the reference, and at least 95% must match it exactly.
TEST_P(FixtureImageTest, WithinOneLevelOfReference) {
    const auto& c = GetParam();
    REQUIRE_FIXTURE("images/test1.bgr");
    const std::string refPath = std::string("mnn/mtcnn/ref/") + c.ref;
    REQUIRE_FIXTURE(refPath);
    const auto img = test_support::readFile(test_support::fixturePath("images/test1.bgr"));
    ASSERT_EQ(img.size(), 450u * 344u * 3u);
    const auto ref = test_support::readFloats(test_support::fixturePath(refPath));
    // The reference stores every one of its channels as a plane, channels * w * h floats, even
    // when only three of them come from the image.
    ASSERT_EQ(ref.size(), (size_t)c.channels * c.w * c.h);

    auto proc = makeProcess(BGR, c.dest, BILINEAR, 127.5f, 0.0078125f);
    Matrix m;
    // The stretch maps the source to the unit square and then to w x h; the zero-degree rotation
    // about the centre changes nothing. Inverting turns the result into the destination-to-source
    // mapping that setMatrix takes. For 160 x 120, the x scale becomes 450 / 160 = 2.8125.
    if (c.marlinMatrix) {
        m.setScale((float)(1.0 / 450), (float)(1.0 / 344));
        m.postRotate(0, 0.5f, 0.5f);
        m.postScale((float)c.w, (float)c.h);
        ASSERT_TRUE(m.invert(&m));
    } else {
        // With {6.5, 0, 80, 0, 6.5, 16}, destination (dx, dy) reads source (6.5 dx + 80, 6.5 dy +
        // 16). Entries with a zero diagonal swap the axes, so source x follows dy.
        m.setAll(c.m[0], c.m[1], c.m[2], c.m[3], c.m[4], c.m[5], 0, 0, 1);
    }
    proc->setMatrix(m);
    std::vector<float> out((size_t)c.w * c.h * 3);
    // A source stride of 0 reads tightly packed rows; the output is interleaved, three floats per
    // pixel.
    ASSERT_EQ(proc->convert(img.data(), 450, 344, 0, out.data(), c.w, c.h, 3, 0, halide_type_of<float>()), NO_ERROR);
    size_t exact = 0;
    for (int ch = 0; ch < 3; ++ch)
        for (int p = 0; p < c.w * c.h; ++p) {
            const float got = out[(size_t)p * 3 + ch];
            // The output is interleaved (pixel * 3 + ch) but the reference is planar, so image
            // channel ch is plane channelOffset + ch; for the landmarks case these are planes 6 to
            // 8 of 15.
            const float want = ref[(size_t)(c.channelOffset + ch) * c.w * c.h + p];
            ASSERT_LE(std::fabs(got - want), 0.0078125f + 1e-6f) << "channel " << ch << " pixel " << p;
            exact += got == want;
        }
    // Integer arithmetic: for 12 x 12 x 3 = 432 values, at least 410 must match exactly.
    EXPECT_GE(exact, out.size() * 95 / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureImageTest,
    ::testing::Values(
        FixtureImage{"det1.face_bgr.input.f32", BGR, 12, 12, {6.5f, 0, 80, 0, 6.5f, 16}, 0, 3, false},
        FixtureImage{"det2.face_rgbT.input.f32", RGB, 24, 24, {0, 3.25f, 80, 3.25f, 0, 16}, 0, 3, false},
        FixtureImage{"det3.face_bgr.input.f32", BGR, 48, 48, {1.625f, 0, 80, 0, 1.625f, 16}, 0, 3, false},
        FixtureImage{"det1.image_bgr_120x160.input.f32", BGR, 160, 120, {0, 0, 0, 0, 0, 0}, 0, 3, true},
        FixtureImage{
            "det1.image_rgbT_160x120.input.f32", RGB, 120, 160, {0, 2.8125f, 0, 2.86666656f, 0, 0}, 0, 3, false},
        FixtureImage{"det4.landmarks_bgr.input.f32",
                     BGR,
                     24,
                     24,
                     {0.833333313f, 0, 117.481003f, 0, 0.833333313f, 56.5309982f},
                     6,
                     15,
                     false}),
    ([](const ::testing::TestParamInfo<FixtureImage>& info) {
        // Keeps the reference name up to its ".input.f32" tail and turns every other
        // non-alphanumeric character into '_', so "det1.face_bgr.input.f32" becomes
        // "det1_face_bgr"; gtest parameter names allow only such characters.
        std::string name;
        for (const char* c = info.param.ref; *c != '\0' && std::string(c) != ".input.f32"; ++c) {
            name += (std::isalnum((unsigned char)*c) != 0) ? *c : '_';
        }
        return name;
    }));

TEST(ImageProcess, ColourConversionsOfOnePixel) {
    struct Case {
        ImageFormat src, dst;
        std::vector<uint8_t> in;
        std::vector<float> out;
    };
    // Alpha is dropped or filled with 255, and gray is copied into every colour channel. Colour to
    // gray uses weights 19, 38 and 7, which sum to 64: (1900 + 7600 + 350) >> 6 = 153. The BGRA
    // case holds the same R, G and B in reverse order, plus an alpha of 9 that the gray result
    // ignores.
    const std::vector<Case> cases = {
        {RGBA, BGR, {10, 20, 30, 40}, {30, 20, 10}},
        {RGBA, RGBA, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {BGRA, RGBA, {10, 20, 30, 40}, {30, 20, 10, 40}},
        {RGB, BGRA, {10, 20, 30}, {30, 20, 10, 255}},
        {BGR, RGB, {10, 20, 30}, {30, 20, 10}},
        {GRAY, BGR, {77}, {77, 77, 77}},
        {GRAY, RGBA, {77}, {77, 77, 77, 255}},
        {RGB, GRAY, {100, 200, 50}, {(float)((19 * 100 + 38 * 200 + 7 * 50) >> 6)}},
        {BGRA, GRAY, {50, 200, 100, 9}, {(float)((19 * 100 + 38 * 200 + 7 * 50) >> 6)}},
    };
    for (const auto& c : cases) {
        auto proc = makeProcess(c.src, c.dst, NEAREST);
        std::vector<float> out(c.out.size(), -1.0f);
        // A per-pixel channel count of 0 lets the destination format decide it: three floats for
        // BGR, four for RGBA.
        ASSERT_EQ(proc->convert(c.in.data(), 1, 1, 0, out.data(), 1, 1, 0, 0, halide_type_of<float>()), NO_ERROR);
        EXPECT_EQ(out, c.out) << c.src << " -> " << c.dst;
    }
}

TEST(ImageProcess, Nv21AndNv12GreyStayGrey) {
    // 2 x 2 luma 128 with neutral chroma: every channel close to 128 (limited range: 130).
    for (ImageFormat f : {YUV_NV21, YUV_NV12}) {
        // Four luma bytes for the 2 x 2 image, then one interleaved chroma pair shared by all four
        // pixels.
        std::vector<uint8_t> yuv = {128, 128, 128, 128, 128, 128};
        auto proc = makeProcess(f, RGB, NEAREST);
        std::vector<float> out(12);
        ASSERT_EQ(proc->convert(yuv.data(), 2, 2, 0, out.data(), 2, 2, 0, 0, halide_type_of<float>()), NO_ERROR);
        for (float v : out) EXPECT_NEAR(v, 130.0f, 2.0f);
    }
    // Red-ish chroma raises R for NV21 (V first) and lowers it for NV12 (U first).
    std::vector<uint8_t> yuv = {100, 100, 100, 100, 200, 60};
    // Only the top-left pixel is produced; the return codes go unchecked and only the red values
    // are compared.
    std::vector<float> a(3), b(3);
    makeProcess(YUV_NV21, RGB, NEAREST)->convert(yuv.data(), 2, 2, 0, a.data(), 1, 1, 0, 0, halide_type_of<float>());
    makeProcess(YUV_NV12, RGB, NEAREST)->convert(yuv.data(), 2, 2, 0, b.data(), 1, 1, 0, 0, halide_type_of<float>());
    EXPECT_GT(a[0], b[0]);
}

TEST(ImageProcess, BilinearNearestAndClampToEdge) {
    const uint8_t img[4] = {0, 100, 200, 250}; // 2 x 2 gray
    Matrix half;
    half.setScale(0.5f, 0.5f); // destination 4 x 4 samples the source at half steps
    std::vector<float> bil(16), nea(16);
    auto b = makeProcess(GRAY, GRAY, BILINEAR);
    b->setMatrix(half);
    ASSERT_EQ(b->convert(img, 2, 2, 0, bil.data(), 4, 4, 0, 0, halide_type_of<float>()), NO_ERROR);
    EXPECT_EQ(bil[0], 0.0f);
    EXPECT_EQ(bil[1], 50.0f);
    // Destination (1, 1) samples source (0.5, 0.5), the mean of all four pixels, 137.5, which the
    // conversion truncates to 137.
    EXPECT_EQ(bil[5], (float)(int)((0 + 100 + 200 + 250) / 4.0f));
    EXPECT_EQ(bil[3], 100.0f);  // x = 1.5 clamps to the last column
    EXPECT_EQ(bil[15], 250.0f); // both clamp
    auto n = makeProcess(GRAY, GRAY, NEAREST);
    n->setMatrix(half);
    ASSERT_EQ(n->convert(img, 2, 2, 0, nea.data(), 4, 4, 0, 0, halide_type_of<float>()), NO_ERROR);
    EXPECT_EQ(nea[0], 0.0f);
    EXPECT_EQ(nea[2], 100.0f);
    EXPECT_EQ(nea[10], 250.0f);
}

TEST(ImageProcess, ZeroWrapUsesPaddingValue) {
    const uint8_t img[4] = {10, 20, 30, 40};
    Matrix shift;
    // Destination x reads source x - 1, so column 0 falls outside the source and takes the padding
    // value 7. Column 1 reads source column 0, giving 10 and 30 on the two rows.
    shift.setTranslate(-1, 0);
    auto p = makeProcess(GRAY, GRAY, NEAREST, 0, 1, ZERO);
    p->setPadding(7);
    p->setMatrix(shift);
    std::vector<float> out(4);
    ASSERT_EQ(p->convert(img, 2, 2, 0, out.data(), 2, 2, 0, 0, halide_type_of<float>()), NO_ERROR);
    EXPECT_EQ(out, (std::vector<float>{7, 10, 7, 30}));
}

TEST(ImageProcess, MeanAndNormalPerChannelAndSourceStride) {
    // 2 x 1 RGB image stored with a 8-byte row stride.
    const uint8_t img[8] = {10, 20, 30, 40, 50, 60, 99, 99};
    // Each output is (value - mean) * normal for its channel. The second pixel gives (40 - 10) * 1
    // = 30, (50 - 20) * 0.5 = 15 and (60 - 30) * 2 = 60, and the first gives zeros. The 8-byte
    // stride covers the 6-byte row, so the two 99 bytes never reach the output.
    ImageProcess::Config c;
    c.sourceFormat = RGB;
    c.destFormat = RGB;
    c.mean[0] = 10;
    c.mean[1] = 20;
    c.mean[2] = 30;
    c.normal[0] = 1;
    c.normal[1] = 0.5f;
    c.normal[2] = 2;
    std::unique_ptr<ImageProcess> p(ImageProcess::create(c));
    std::vector<float> out(6);
    ASSERT_EQ(p->convert(img, 2, 1, 8, out.data(), 2, 1, 0, 0, halide_type_of<float>()), NO_ERROR);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 30, 15, 60}));
}

TEST(ImageProcess, TensorDestinationsInEveryLayout) {
    const uint8_t img[6] = {1, 2, 3, 4, 5, 6}; // 2 x 1 BGR
    auto p = makeProcess(BGR, BGR, NEAREST);
    // NHWC image tensor.
    std::unique_ptr<Tensor> nhwc(ImageProcess::createImageTensor<float>(2, 1, 3));
    ASSERT_EQ(p->convert(img, 2, 1, 0, nhwc.get()), NO_ERROR);
    EXPECT_EQ(std::vector<float>(nhwc->host<float>(), nhwc->host<float>() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // NCHW tensor with a fourth channel that stays zero.
    std::unique_ptr<Tensor> nchw(Tensor::create<float>({1, 4, 1, 2}, nullptr, Tensor::CAFFE));
    // The fourth plane starts at -1 and must come back as 0, so convert also writes the channel
    // the image lacks.
    std::fill(nchw->host<float>(), nchw->host<float>() + 8, -1.0f);
    ASSERT_EQ(p->convert(img, 2, 1, 0, nchw.get()), NO_ERROR);
    EXPECT_EQ(std::vector<float>(nchw->host<float>(), nchw->host<float>() + 8),
              (std::vector<float>{1, 4, 2, 5, 3, 6, 0, 0}));
    // Packed tensor.
    std::unique_ptr<Tensor> c4(Tensor::create<float>({1, 3, 1, 2}, nullptr, Tensor::CAFFE_C4));
    ASSERT_EQ(p->convert(img, 2, 1, 0, c4.get()), NO_ERROR);
    // The packed layout stores each pixel's three channels in a group of four, with a zero in the
    // last lane.
    EXPECT_EQ(std::vector<float>(c4->host<float>(), c4->host<float>() + 8),
              (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
    // Caller memory wrapped by an image tensor, uint8 output.
    uint8_t raw[6] = {};
    std::unique_ptr<Tensor> wrap(ImageProcess::createImageTensor<uint8_t>(2, 1, 3, raw));
    ASSERT_EQ(p->convert(img, 2, 1, 0, wrap.get()), NO_ERROR);
    // The uint8 result lands in the caller's array; raw[5] is the last channel of the second
    // pixel.
    EXPECT_EQ(raw[5], 6);
}

TEST(ImageProcess, NeverWritesOutsideTheBuffer) {
    std::vector<uint8_t> img(16 * 16 * 4, 200);
    auto p = makeProcess(RGBA, BGR, BILINEAR);
    // 5 x 3 pixels of 4 floats with a row stride of 21: the last row ends at 2 * 21 + 20.
    const size_t used = 2 * 21 + 20;
    std::vector<float> buf(used + 8, -7.0f);
    // The source is uniformly 200, so every bilinear sample is 200 wherever it falls.
    ASSERT_EQ(p->convert(img.data(), 16, 16, 0, buf.data(), 5, 3, 4, 21, halide_type_of<float>()), NO_ERROR);
    for (size_t i = used; i < buf.size(); ++i) EXPECT_EQ(buf[i], -7.0f) << i;
    EXPECT_EQ(buf[0], 200.0f);
    EXPECT_EQ(buf[3], 0.0f);   // the fourth float of a BGR pixel
    EXPECT_EQ(buf[20], -7.0f); // row padding is left alone
    // A stride shorter than a row is refused without writing.
    std::fill(buf.begin(), buf.end(), -7.0f);
    // A destination stride of 10 floats is shorter than the 20 a row needs.
    EXPECT_EQ(p->convert(img.data(), 16, 16, 0, buf.data(), 5, 3, 4, 10, halide_type_of<float>()), INPUT_DATA_ERROR);
    for (float v : buf) ASSERT_EQ(v, -7.0f);
}

TEST(ImageProcess, RefusesBadArguments) {
    std::vector<uint8_t> img(4 * 4 * 3, 1);
    std::vector<float> out(4 * 4 * 3);
    auto p = makeProcess(BGR, BGR);
    const auto f = halide_type_of<float>();
    // Each call breaks one argument: null source, zero width, a source stride of 11 below the 4 *
    // 3 = 12 bytes of a row, null destination, or negative height. An int32 output type, an HSV
    // source and a YUV destination give NOT_SUPPORT rather than INPUT_DATA_ERROR.
    EXPECT_EQ(p->convert(nullptr, 4, 4, 0, out.data(), 4, 4, 0, 0, f), INPUT_DATA_ERROR);
    EXPECT_EQ(p->convert(img.data(), 0, 4, 0, out.data(), 4, 4, 0, 0, f), INPUT_DATA_ERROR);
    EXPECT_EQ(p->convert(img.data(), 4, 4, 11, out.data(), 4, 4, 0, 0, f), INPUT_DATA_ERROR); // stride < 12
    EXPECT_EQ(p->convert(img.data(), 4, 4, 0, nullptr, 4, 4, 0, 0, f), INPUT_DATA_ERROR);
    EXPECT_EQ(p->convert(img.data(), 4, 4, 0, out.data(), 4, -1, 0, 0, f), INPUT_DATA_ERROR);
    EXPECT_EQ(p->convert(img.data(), 4, 4, 0, out.data(), 4, 4, 0, 0, halide_type_of<int32_t>()), NOT_SUPPORT);
    EXPECT_EQ(p->convert(img.data(), 4, 4, 0, static_cast<Tensor*>(nullptr)), INPUT_DATA_ERROR);
    auto hsv = makeProcess(HSV, BGR);
    EXPECT_EQ(hsv->convert(img.data(), 4, 4, 0, out.data(), 4, 4, 0, 0, f), NOT_SUPPORT);
    auto toYuv = makeProcess(BGR, YUV_NV21);
    EXPECT_EQ(toYuv->convert(img.data(), 4, 4, 0, out.data(), 4, 4, 0, 0, f), NOT_SUPPORT);
}

TEST(ImageProcess, ExtremeMatrixStaysInsideTheSource) {
    std::vector<uint8_t> img(3 * 3, 9);
    auto p = makeProcess(GRAY, GRAY, BILINEAR);
    Matrix m;
    // Coefficients of 1e30 send every destination pixel far outside the 3 x 3 source; clamping to
    // edge on a uniform image of 9 must still give 9 and NO_ERROR.
    m.setAll(1e30f, 0, -1e30f, 0, 1e30f, 1e30f, 0, 0, 1);
    p->setMatrix(m);
    std::vector<float> out(4 * 4);
    ASSERT_EQ(p->convert(img.data(), 3, 3, 0, out.data(), 4, 4, 0, 0, halide_type_of<float>()), NO_ERROR);
    for (float v : out) EXPECT_EQ(v, 9.0f);
    Matrix nanM;
    // NaN coordinates must also land on a source pixel and give 9 rather than fail.
    nanM.setAll(NAN, 0, 0, 0, NAN, 0, 0, 0, 1);
    p->setMatrix(nanM);
    ASSERT_EQ(p->convert(img.data(), 3, 3, 0, out.data(), 4, 4, 0, 0, halide_type_of<float>()), NO_ERROR);
    for (float v : out) EXPECT_EQ(v, 9.0f);
}

} // namespace
