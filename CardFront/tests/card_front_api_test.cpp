// The card-front C interface: argument and handle codes, frame intake, turns, save paths, output
// buffers, and whole detections on rendered frames with the cardfolder models.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cardfront/CardAlignment.h"
#include "card_folder.h"
#include "cardfront/card_front_api.h"
#include "cardrender.h"
#include "test_support/support.h"

namespace {

// A portrait image drawn onto ID-front cards so that the face detector has a face to find.
const char kPhoto[] = "images/test2.jpg";

// Y plane, then V/U pairs.
std::vector<char> ToNv21(const cv::Mat& bgr) {
    // OpenCV's I420 stores the Y plane, then a quarter-size U plane, then a quarter-size V plane.
    // The loop interleaves V and U after Y. For 1280 x 720 this gives 921,600 + 2 × 230,400 =
    // 1,382,400 bytes, and both sides must be even.
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t y = static_cast<size_t>(bgr.cols) * bgr.rows, q = y / 4;
    const unsigned char* p = i420.ptr();
    std::vector<char> out(y + 2 * q);
    std::memcpy(out.data(), p, y);
    for (size_t k = 0; k < q; ++k) {
        out[y + 2 * k] = static_cast<char>(p[y + q + k]); // V
        out[y + 2 * k + 1] = static_cast<char>(p[y + k]); // U
    }
    return out;
}

// All outputs of one call, starting from sentinels so a write shows.
struct Outputs {
    // Each pointer is handed out by the library and owned by the test afterwards. The destructor
    // releases it with std::free, and untouched nullptrs free as a no-op.
    unsigned char* card = nullptr;
    int cardW = -7, cardH = -7;
    float quality = -7.f;
    unsigned char* face = nullptr;
    int faceW = -7, faceH = -7;
    ~Outputs() {
        std::free(card);
        std::free(face);
    }
};

// roi is left, top, right, bottom, all inclusive pixel coordinates.
int Detect(void* h, const char* data, int w, int hgt, int format, cv::Vec4i roi, Outputs& o, int rotation = 0,
           const char* save = nullptr) {
    return detectCard(h, data, w, hgt, format, roi[0], roi[1], roi[2], roi[3], &o.card, &o.cardW, &o.cardH, &o.quality,
                      &o.face, &o.faceW, &o.faceH, rotation, save);
}

// A rendered BGR frame and the inclusive region to search in it.
struct Frame {
    cv::Mat bgr;
    cv::Vec4i roi;
};

// Corners: left, top, right, bottom of an upright card in the 1280 x 720 frame.
Frame Render(cardrender::Layout layout, cv::Vec4f at) {
    // The four corners form an axis-aligned card: top-left, top-right, bottom-left, bottom-right.
    cardrender::SceneOptions o;
    o.card.layout = layout;
    o.corners[0] = {at[0], at[1]};
    o.corners[1] = {at[2], at[1]};
    o.corners[2] = {at[0], at[3]};
    o.corners[3] = {at[2], at[3]};
    if (layout == cardrender::Layout::IdFront)
        o.card.photo = cv::imread(test_support::fixturePath(kPhoto), cv::IMREAD_COLOR);
    const cardrender::Scene s = cardrender::renderScene(o);
    // The region extends the card's corners by 40 px and is bounded by the frame size.
    return {s.frame, cardrender::regionAround(s.corners, s.frame.size(), 40)};
}

// A face finder that throws, standing in for any failure deep inside a detection.
struct ThrowingFinder : cardfront::FaceFinder {
    int LoadModel(const std::string&, const char*) override { return 0; }
    int SetDefaultParam() override { return 0; }
    int DoDetection(const cv::Mat&, cv::Rect*, int&) override { throw std::runtime_error("finder"); }
};

} // namespace

// Return codes and printed text for null handles and bad arguments, checked before any model is
// loaded.
TEST(CardFrontApi, ArgumentCodesWithoutModels) {
    const std::string out = test_support::captureStdout([] { EXPECT_EQ(createCardHandle(nullptr, "x", ""), -2); });
    EXPECT_EQ(out, "handle can not be null.\n");

    void* none = nullptr;
    EXPECT_EQ(destroyCardHandle(nullptr), -1);
    // A pointer to a null handle is a different error from a null pointer: -2 rather than -1.
    EXPECT_EQ(destroyCardHandle(&none), -2);
    EXPECT_EQ(setCardType(nullptr, 0), -1);
    EXPECT_EQ(setCardType(&none, 0), -1);

    char version[15];
    std::memset(version, 'x', sizeof version);
    EXPECT_EQ(getCardFrontVersion(version), 0);
    // The version fills exactly 15 bytes including the terminating NUL. All 15 bytes are compared,
    // so a longer write or a missing terminator would show.
    EXPECT_EQ(std::string(version, sizeof version), std::string("8.0.1.20240130\0", 15));
    EXPECT_EQ(getCardFrontVersion(nullptr), -1);

    cardfront::CardAlignment bare;
    const char px[16] = {};
    Outputs o;
    // A null handle or null data gives -1. A format outside 0..5, a zero width or an odd NV21
    // height gives -3. None of these write any output, so the sentinels stay.
    EXPECT_EQ(Detect(nullptr, px, 4, 4, 0, {0, 0, 3, 3}, o), -1);
    EXPECT_EQ(Detect(&bare, nullptr, 4, 4, 0, {0, 0, 3, 3}, o), -1);
    EXPECT_EQ(Detect(&bare, px, 4, 4, 6, {0, 0, 3, 3}, o), -3);
    EXPECT_EQ(Detect(&bare, px, 0, 4, 0, {0, 0, 3, 3}, o), -3);
    EXPECT_EQ(Detect(&bare, px, 4, 3, 4, {0, 0, 3, 1}, o), -3); // odd NV21 rows
    EXPECT_EQ(o.card, nullptr);
    EXPECT_EQ(o.cardW, -7);
}

TEST(CardFrontApi, FrameBytesAndShortBuffers) {
    struct Case {
        int w, h, format;
        uint64_t want;
    };
    // Bytes per pixel by format: 0 → 1, 1 and 3 → 3, 2 → 4, 4 and 5 → 1.5 with both sides even.
    // Anything else, a non-positive side or a side over 8192 gives 0. The largest frame is 8192 ×
    // 8192 × 4 = 268,435,456.
    const Case cases[] = {
        {640, 480, 0, 307200ull},
        {640, 480, 1, 921600ull},
        {640, 480, 2, 1228800ull},
        {640, 480, 3, 921600ull},
        {640, 480, 4, 460800ull},
        {640, 480, 5, 460800ull},
        {641, 480, 4, 0},
        {640, 481, 5, 0},
        {0, 480, 1, 0},
        {640, -2, 1, 0},
        {640, 480, -1, 0},
        {640, 480, 6, 0},
        // The largest side, and sides beyond it: refused before anything is allocated.
        {8192, 8192, 2, 268435456ull},
        {8193, 8192, 1, 0},
        {8192, 8194, 4, 0},
        {65536, 65536, 2, 0},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cardfront::FrameBytes(c.w, c.h, c.format), c.want) << c.w << "x" << c.h << " format " << c.format;

    cardfront::CardAlignment bare;
    bare.setCardType(7);
    // 64 × 48 × 3 = 9,216 bytes is enough for format 1 (9,216) and for format 4 (4,608).
    std::vector<char> buf(64 * 48 * 3, 0);
    for (int format : {1, 4}) {
        const size_t need = cardfront::FrameBytes(64, 48, format);
        unsigned char* card = nullptr;
        int w = -7, h = -7;
        // A length one byte short of FrameBytes is refused with -3 before the handle is used.
        EXPECT_EQ(cardfront::DetectCardInBuffer(&bare, buf.data(), need - 1, 64, 48, format, 0, 0, 63, 47, &card, &w,
                                                &h, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
                  -3)
            << format;
        EXPECT_EQ(cardfront::DetectCardInBuffer(&bare, buf.data(), need, 64, 48, format, 0, 0, 63, 47, &card, &w, &h,
                                                nullptr, nullptr, nullptr, nullptr, 0, nullptr),
                  0)
            << format;
        // Type 7 is not a card type with a detector: the call succeeds but hands out no buffer and
        // reports 0 x 0.
        EXPECT_EQ(card, nullptr); // type 7: no card
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST(CardFrontApi, TransformByAngleTurnsOntoWholeCanvas) {
    // A 60 x 40 image whose top-left 30 x 20 quadrant is white.
    cv::Mat img(40, 60, CV_8UC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(0, 0, 30, 20)).setTo(cv::Scalar(255, 255, 255)); // white top-left quadrant
    struct Case {
        float angle;
        cv::Size size;
        cv::Point white, black; // a pixel deep inside a white and a black quadrant
    };
    // Positive angles turn counter-clockwise. Quarter turns swap the sides to 40 x 60, and the
    // white quadrant's position shows the direction.
    const Case cases[] = {
        {90.f, {40, 60}, {10, 45}, {30, 15}}, // counter-clockwise: top-left goes bottom-left
        {180.f, {60, 40}, {45, 30}, {15, 10}},
        {270.f, {40, 60}, {30, 15}, {10, 45}},
        {0.f, {60, 40}, {15, 10}, {45, 30}},
        // Whole turns change nothing: angles far out of range are taken modulo 360.
        {450.f, {40, 60}, {10, 45}, {30, 15}},
        {-270.f, {40, 60}, {10, 45}, {30, 15}},
        {36000.f, {60, 40}, {15, 10}, {45, 30}},
    };
    for (const Case& c : cases) {
        cv::Mat out;
        TransformByAngle(img, c.angle, out);
        ASSERT_EQ(out.size(), c.size) << c.angle;
        EXPECT_EQ(out.at<cv::Vec3b>(c.white)[0], 255) << c.angle;
        EXPECT_EQ(out.at<cv::Vec3b>(c.black)[0], 0) << c.angle;

        // Passing the same Mat as input and output must give the same picture as separate buffers.
        cv::Mat same = img.clone(); // in place gives the same picture
        TransformByAngle(same, c.angle, same);
        EXPECT_EQ(cv::norm(same, out, cv::NORM_INF), 0) << c.angle;
    }
    cv::Mat empty, out(2, 2, CV_8UC1);
    // An empty source clears the output, even though the output held a 2 x 2 image before.
    TransformByAngle(empty, 90.f, out);
    EXPECT_TRUE(out.empty());
    // An angle that is no number, or too large to turn meaningfully, gives no image or a sane one.
    for (const float angle : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        cv::Mat turned(2, 2, CV_8UC1);
        TransformByAngle(img, angle, turned);
        EXPECT_TRUE(turned.empty()) << angle;
    }
    // Huge finite angles still give an image whose bounding box stays within 60 + 40 per side,
    // which is the largest any turn of a 60 x 40 image can need.
    for (const float angle : {1e30f, -1e30f, 3.4e38f}) {
        cv::Mat turned;
        TransformByAngle(img, angle, turned);
        ASSERT_FALSE(turned.empty()) << angle;
        EXPECT_LE(turned.cols, 60 + 40) << angle;
        EXPECT_LE(turned.rows, 60 + 40) << angle;
    }
    // A turned image with a side above the frame bound gives no image (nothing is allocated for it).
    const int side = cardfront::kMaxFrameSide;
    // Sizes are width x height. A 1,000,000 x 1 strip turned 45° needs about 707,000 px a side,
    // and turned 90° it is 1,000,000 tall, both above the bound. A side-long row turned 90°
    // becomes 1 x side, which is still allowed.
    const struct {
        cv::Size size;
        float angle;
        cv::Size turned; // empty: refused
    } bounds[] = {
        {{1000000, 1}, 45.f, {}}, // about 707,000 pixels a side
        {{1000000, 1}, 90.f, {}}, {{1, side + 1}, 0.f, {}}, {{side, 1}, 90.f, {1, side}}, {{side, 2}, 180.f, {side, 2}},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(testing::Message() << b.size << " by " << b.angle);
        cv::Mat source(b.size, CV_8UC1, cv::Scalar(7));
        cv::Mat turned(2, 2, CV_8UC1);
        TransformByAngle(source, b.angle, turned);
        EXPECT_EQ(turned.size(), b.turned);
        EXPECT_EQ(turned.empty(), b.turned.empty());
    }
}

// Random pixels make the JPEG size depend strongly on quality.
TEST(CardFrontApi, EncodeBgrToJpegRoundTripsSizeAndQuality) {
    cv::Mat img(120, 160, CV_8UC3);
    cv::randu(img, 0, 255);
    size_t sizes[2] = {0, 0};
    int k = 0;
    for (int quality : {100, 50}) {
        unsigned char* jpeg = nullptr;
        ASSERT_TRUE(cardfront::EncodeBgrToJpeg(img.ptr(), img.rows, img.cols, quality, &sizes[k], &jpeg));
        const cv::Mat back = cv::imdecode(std::vector<unsigned char>(jpeg, jpeg + sizes[k]), cv::IMREAD_COLOR);
        EXPECT_EQ(back.size(), img.size());
        std::free(jpeg);
        ++k;
    }
    // Quality 50 must encode smaller than quality 100.
    EXPECT_LT(sizes[1], sizes[0]);
    unsigned char* jpeg = nullptr;
    size_t n = 0;
    // Zero rows fail and leave the output pointer unset.
    EXPECT_FALSE(cardfront::EncodeBgrToJpeg(img.ptr(), 0, img.cols, 90, &n, &jpeg));
    EXPECT_EQ(jpeg, nullptr);
}

// Handle ids for the script interface map integers to pointers.
TEST(CardFrontApi, ScriptHandleIdsAreNeverReusedAndUnknownIdsFindNothing) {
    int a = 0, b = 0;
    const int64_t first = cardfront::RegisterCardHandle(&a);
    const int64_t second = cardfront::RegisterCardHandle(&b);
    EXPECT_NE(first, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(cardfront::FindCardHandle(first), &a);
    EXPECT_EQ(cardfront::TakeCardHandle(first), &a);
    // Take removes the entry, so a second Take of the same id, or a Find after it, gets nothing.
    EXPECT_EQ(cardfront::TakeCardHandle(first), nullptr); // destroyed twice
    EXPECT_EQ(cardfront::FindCardHandle(first), nullptr);
    const int64_t third = cardfront::RegisterCardHandle(&a);
    // An id freed by Take is not handed out again, even for the same pointer.
    EXPECT_NE(third, first);
    for (int64_t forged : {int64_t(0), int64_t(12345), int64_t(-1)}) {
        EXPECT_EQ(cardfront::FindCardHandle(forged), nullptr) << forged;
        EXPECT_EQ(cardfront::TakeCardHandle(forged), nullptr) << forged;
    }
    // A null pointer cannot be registered and gets id 0, which the forged-id loop shows Find never
    // resolves.
    EXPECT_EQ(cardfront::RegisterCardHandle(nullptr), 0);
    // The remaining ids are taken so that no registration outlives this test.
    cardfront::TakeCardHandle(second);
    cardfront::TakeCardHandle(third);
}

// Whole detections on the cardfolder models and the real face detector.
class CardFrontModels : public ::testing::Test {
protected:
    // Runs once for the suite. Without the face model or the photo it returns early, leaving
    // ready_ false, and each test's SetUp then requires the same fixtures.
    static void SetUpTestSuite() {
        if (!test_support::fixtureExists("mnn/mtcnn/det3.mnn") || !test_support::fixtureExists(kPhoto)) return;
        dir_ = new test_support::TempDir();
        std::string error;
        ready_ = cardfolder::WriteCardFolder(dir_->file("models"), test_support::fixturesDir(), error);
        EXPECT_TRUE(ready_) << error;
        // A large front keeps the portrait crop clear of its minimum height also after the
        // chroma loss of NV21.
        front_ = Render(cardrender::Layout::IdFront, {160, 40, 1120, 660});
        bank_ = Render(cardrender::Layout::Bank, {340, 130, 940, 510});
        // Its region reaches the last column and row.
        corner_ = Render(cardrender::Layout::Bank, {660, 320, 1250, 690});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
        REQUIRE_FIXTURE(kPhoto);
        ASSERT_TRUE(ready_);
        // Each test gets its own handle on the shared model folder, destroyed in TearDown only if
        // creation wrote it.
        ASSERT_EQ(createCardHandle(&handle_, folder().c_str(), ""), 0);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(destroyCardHandle(&handle_), 0);
        }
    }
    static std::string folder() { return dir_->file("models"); }

    static test_support::TempDir* dir_;
    static bool ready_;
    static Frame front_, bank_, corner_;
    void* handle_ = nullptr;
};

test_support::TempDir* CardFrontModels::dir_ = nullptr;
bool CardFrontModels::ready_ = false;
Frame CardFrontModels::front_;
Frame CardFrontModels::bank_;
Frame CardFrontModels::corner_;

TEST_F(CardFrontModels, IdFrontAndBankCardFromNv21) {
    struct Case {
        const char* name;
        const Frame* frame;
        int type;
        cv::Size card;
        bool face;
    };
    // A back search on a front image finds no card and returns -6 without touching any output.
    const Case cases[] = {
        {"idFront", &front_, 0, {930, 600}, true},
        {"idBack road on a front sees no back", &front_, 1, {0, 0}, false},
        {"bank", &bank_, 2, {632, 400}, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setCardType(&handle_, c.type), 0);
        const std::vector<char> nv21 = ToNv21(c.frame->bgr);
        Outputs o;
        // Format 4 is NV21, whose chroma is shared by 2 x 2 blocks, so colours are coarser than in
        // the BGR frame.
        const int code = Detect(handle_, nv21.data(), 1280, 720, 4, c.frame->roi, o);
        if (c.card.width == 0) {
            EXPECT_EQ(code, -6) << c.name;
            EXPECT_EQ(o.card, nullptr) << c.name;
            EXPECT_EQ(o.cardW, -7) << c.name;
            continue;
        }
        ASSERT_EQ(code, 0) << c.name;
        ASSERT_NE(o.card, nullptr) << c.name;
        EXPECT_EQ(cv::Size(o.cardW, o.cardH), c.card) << c.name;
        EXPECT_GT(o.quality, 0.f) << c.name;
        EXPECT_EQ(o.face != nullptr, c.face) << c.name;
        if (c.face) {
            // The portrait must be at least 150 px tall and no wider than half the 930-pixel card.
            EXPECT_GE(o.faceH, 150) << c.name;
            EXPECT_GT(o.faceW, 0) << c.name;
            EXPECT_LE(o.faceW, 930 / 2) << c.name;
        }
        // The card buffer is packed BGR of the straightened card: its pixels match the frame's
        // card colours closely (mean over the whole buffer).
        const cv::Mat card(o.cardH, o.cardW, CV_8UC3, o.card);
        // The buffer is read as cardH × cardW packed BGR. A mean blue channel over 60 shows that
        // it holds the light card rather than zeros.
        EXPECT_GT(cv::mean(card)[0], 60.0) << c.name;
    }
}

TEST_F(CardFrontModels, RegionFormatAndTypeCodes) {
    ASSERT_EQ(setCardType(&handle_, 2), 0);
    const cv::Mat& f = corner_.bgr;
    const cv::Vec4i r = corner_.roi;
    ASSERT_EQ(r[2], f.cols - 1);
    ASSERT_EQ(r[3], f.rows - 1);
    cv::Mat gray;
    cv::cvtColor(f, gray, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        const cv::Mat* image;
        int format;
        cv::Vec4i roi;
        int want;
    };
    // Bounds on the region: right must be below the width and bottom below the height, left must
    // not be negative, and top must be below bottom and left not past right. Each breach gives -2
    // and no buffer. A one-channel frame in format 0 gives -4.
    const Case cases[] = {
        {"right, bottom = last column, row", &f, 1, r, 0},
        {"right = columns", &f, 1, {r[0], r[1], f.cols, r[3]}, -2},
        {"bottom = rows", &f, 1, {r[0], r[1], r[2], f.rows}, -2},
        {"left < 0", &f, 1, {-1, r[1], r[2], r[3]}, -2},
        {"top = bottom", &f, 1, {r[0], r[3], r[2], r[3]}, -2},
        {"left > right", &f, 1, {r[2], r[1], r[0], r[3]}, -2},
        {"gray frame", &gray, 0, r, -4},
    };
    for (const Case& c : cases) {
        Outputs o;
        EXPECT_EQ(Detect(handle_, reinterpret_cast<const char*>(c.image->data), c.image->cols, c.image->rows, c.format,
                         c.roi, o),
                  c.want)
            << c.name;
        EXPECT_EQ(o.card != nullptr, c.want == 0) << c.name;
        EXPECT_EQ(o.face, nullptr) << c.name; // bank cards have no portrait
        if (c.want != 0) {
            EXPECT_EQ(o.cardW, -7) << c.name;
        }
    }

    // Any other type finds nothing and says so with an empty card; so does a handle never given one.
    for (int type : {7, -1}) {
        void* h = nullptr;
        ASSERT_EQ(createCardHandle(&h, folder().c_str(), ""), 0);
        if (type != -1) {
            ASSERT_EQ(setCardType(&h, type), 0);
        }
        Outputs o;
        EXPECT_EQ(Detect(h, reinterpret_cast<const char*>(f.data), f.cols, f.rows, 1, r, o), 0) << type;
        EXPECT_EQ(o.card, nullptr) << type;
        EXPECT_EQ(o.cardW, 0) << type;
        EXPECT_EQ(o.cardH, 0) << type;
        EXPECT_EQ(o.face, nullptr) << type;
        EXPECT_EQ(o.quality, 0.f) << type;
        EXPECT_EQ(destroyCardHandle(&h), 0);
    }
}

TEST_F(CardFrontModels, TurnedFramesAndTheCallersBuffer) {
    ASSERT_EQ(setCardType(&handle_, 0), 0);
    // A frame turned a clockwise quarter, turned back by rotation 1 (a counter-clockwise quarter);
    // the region is in the turned-back frame.
    cv::Mat clockwise;
    // The clockwise frame is 720 x 1280. Rotation 1 turns it back, so front_.roi, taken in the
    // upright frame, still applies.
    cv::rotate(front_.bgr, clockwise, cv::ROTATE_90_CLOCKWISE);
    const std::vector<char> nv21 = ToNv21(clockwise);
    Outputs turned;
    EXPECT_EQ(Detect(handle_, nv21.data(), clockwise.cols, clockwise.rows, 4, front_.roi, turned, 1), 0);
    EXPECT_EQ(cv::Size(turned.cardW, turned.cardH), cv::Size(930, 600));

    // Rotation 2 on a BGR frame: the caller's pixels stay as they were.
    cv::Mat upsideDown;
    cv::rotate(bank_.bgr, upsideDown, cv::ROTATE_180);
    const cv::Mat before = upsideDown.clone();
    ASSERT_EQ(setCardType(&handle_, 2), 0);
    Outputs half;
    EXPECT_EQ(Detect(handle_, reinterpret_cast<const char*>(upsideDown.data), 1280, 720, 1, bank_.roi, half, 2), 0);
    EXPECT_EQ(cv::Size(half.cardW, half.cardH), cv::Size(632, 400));
    // Rotation 2 must work on its own copy: the caller's bytes are compared exactly afterwards.
    EXPECT_EQ(cv::norm(upsideDown, before, cv::NORM_INF), 0);
}

TEST_F(CardFrontModels, SavePathsWriteTheTurnedFrameOrNothing) {
    ASSERT_EQ(setCardType(&handle_, 2), 0);
    test_support::TempDir out;
    const std::string png = out.file("frame.png");
    const std::string odd = out.file("x.xyz");
    const std::string missing = out.file("missing/frame.png");
    cv::Mat clockwise;
    cv::rotate(bank_.bgr, clockwise, cv::ROTATE_90_CLOCKWISE);
    // The detection returns 0 for a writable PNG path, an unknown extension and a path under a
    // missing folder. Only the PNG is written, and the missing folder is not created.
    for (const std::string& path : {png, odd, missing}) {
        Outputs o;
        const std::string said = test_support::captureStderr([&] {
            EXPECT_EQ(Detect(handle_, reinterpret_cast<const char*>(clockwise.data), clockwise.cols, clockwise.rows, 1,
                             bank_.roi, o, 1, path.c_str()),
                      0)
                << path;
        });
        // Whatever is printed on stderr must not contain the temporary folder's path.
        EXPECT_EQ(said.find(out.path()), std::string::npos) << said; // the path is never printed
        EXPECT_EQ(cv::Size(o.cardW, o.cardH), cv::Size(632, 400)) << path;
    }
    const cv::Mat saved = cv::imread(png, cv::IMREAD_COLOR);
    // The saved frame is the turned-back frame, 1280 x 720, not the 720 x 1280 frame that was
    // passed in.
    EXPECT_EQ(saved.size(), cv::Size(1280, 720));
    EXPECT_FALSE(std::filesystem::exists(odd));
    EXPECT_FALSE(std::filesystem::exists(out.file("missing")));
}

TEST_F(CardFrontModels, FailuresInsideTheDetectionLeaveNoBuffer) {
    // A face detector that throws: -1, nothing handed out.
    cardfront::CardAlignment throwing(std::unique_ptr<cardfront::FaceFinder>(new ThrowingFinder()));
    ASSERT_EQ(throwing.InitFromFile(folder().c_str(), ""), 0);
    throwing.setCardType(0);
    Outputs o;
    // The exception becomes -1, and none of the outputs is written.
    EXPECT_EQ(Detect(&throwing, reinterpret_cast<const char*>(front_.bgr.data), 1280, 720, 1, front_.roi, o), -1);
    EXPECT_EQ(o.card, nullptr);
    EXPECT_EQ(o.face, nullptr);
    EXPECT_EQ(o.cardW, -7);

    // Type 0 with no portrait outputs skips the portrait check.
    ASSERT_EQ(setCardType(&handle_, 0), 0);
    unsigned char* card = nullptr;
    int w = 0, h = 0;
    // Null quality and portrait outputs are allowed for type 0: only the card buffer is returned,
    // and the test frees it.
    EXPECT_EQ(
        detectCard(handle_, reinterpret_cast<const char*>(front_.bgr.data), 1280, 720, 1, front_.roi[0], front_.roi[1],
                   front_.roi[2], front_.roi[3], &card, &w, &h, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
        0);
    EXPECT_EQ(cv::Size(w, h), cv::Size(930, 600));
    std::free(card);
}

TEST(CardFrontHandles, MissingModelsStillWriteTheHandleAndDestroyTwice) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    struct Case {
        const char* removed;
        int want;
    };
    // Removing the face detector gives -2 and a printed message. Removing the card kind model
    // gives -3 with no such message.
    const Case cases[] = {{cardfront::kFaceDetectorName, -2}, {cardfront::kCardKindModelName, -3}};
    for (const Case& c : cases) {
        test_support::TempDir dir;
        std::string error;
        ASSERT_TRUE(cardfolder::WriteCardFolder(dir.file("models"), test_support::fixturesDir(), error)) << error;
        std::filesystem::remove_all(dir.file("models/") + c.removed);
        void* h = nullptr;
        const std::string out = test_support::captureStdout(
            [&] { EXPECT_EQ(createCardHandle(&h, dir.file("models").c_str(), ""), c.want) << c.removed; });
        EXPECT_EQ(out.find("face detector init fail.") != std::string::npos, c.want == -2) << c.removed;
        // The handle is written even when creation fails, so the caller must still destroy it.
        // Destroying sets it to null, and a second destroy then gives -2.
        ASSERT_NE(h, nullptr) << c.removed; // written also on failure
        EXPECT_EQ(destroyCardHandle(&h), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(destroyCardHandle(&h), -2);
    }
}
