// Frame conversion into BGR and the mirror, turn and scale of the working image.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ft_test_util.h"
#include "intake.h"
#include "test_support/forged_images.h"

namespace {

using namespace qmFaceDetTrack;

// 64 by 48, a soft background with a coloured block on even coordinates.
cv::Mat TestImage() {
    // Both blocks start and end on even coordinates, so each 2 by 2 chroma cell of the YUV formats
    // lies within one colour. This keeps the YUV round trip within the small tolerance.
    cv::Mat img(48, 64, CV_8UC3, cv::Scalar(120, 140, 160));
    img(cv::Rect(16, 8, 20, 24)).setTo(cv::Scalar(200, 60, 90));
    img(cv::Rect(40, 30, 12, 10)).setTo(cv::Scalar(30, 180, 70));
    return img;
}

std::vector<unsigned char> Bytes(const cv::Mat& m) {
    // A view into a larger image has gaps between rows, so a clone makes the bytes contiguous
    // before total()*elemSize() bytes are copied.
    cv::Mat c = m.isContinuous() ? m : m.clone();
    return std::vector<unsigned char>(c.data, c.data + c.total() * c.elemSize());
}

// I420 planes re-interleaved into NV12 (U first) or NV21 (V first).
std::vector<unsigned char> SemiPlanar(const std::vector<unsigned char>& i420, int w, int h, bool v_first) {
    // For 64 by 48, the Y plane is bytes 0 to 3071, U starts at 3072 and V at 3840. The output
    // holds 3072 + 2*768 = 4608 bytes, with each U and V pair swapped in order when v_first is
    // true.
    std::vector<unsigned char> out(i420.begin(), i420.begin() + w * h);
    const unsigned char* u = i420.data() + w * h;
    const unsigned char* v = u + (w / 2) * (h / 2);
    for (int i = 0; i < (w / 2) * (h / 2); ++i) {
        out.push_back(v_first ? v[i] : u[i]);
        out.push_back(v_first ? u[i] : v[i]);
    }
    return out;
}

struct Frame {
    int format;
    std::vector<unsigned char> bytes;
    int tolerance; // largest difference per channel from the expected image
};

TEST(ImageToBGR, EveryFormatGivesTheImage) {
    const cv::Mat bgr = TestImage();
    cv::Mat gray, gray3, bgra, i420;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, gray3, cv::COLOR_GRAY2BGR);
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    // An alpha of 77 must be dropped rather than blended, since the expected image is the plain
    // BGR one.
    bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 77; });
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", bgra, png));

    // The format codes run as follows: 0 gray, 1 BGR, 2 BGRA, 3 I420, 4 NV12, 5 NV21 and 6 an
    // encoded PNG. The YUV formats allow a difference of 4 per channel for rounding in the colour
    // conversion.
    const std::vector<Frame> frames = {
        {0, Bytes(gray), 0},
        {1, Bytes(bgr), 0},
        {2, Bytes(bgra), 0},
        {3, Bytes(i420), 4},
        {4, SemiPlanar(Bytes(i420), 64, 48, false), 4},
        {5, SemiPlanar(Bytes(i420), 64, 48, true), 4},
        {6, png, 0},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE("format " + std::to_string(f.format));
        // Raw formats are accepted both with length 0 and with their exact size. The encoded
        // format needs its byte count, so its zero-length run is skipped here and refused in the
        // next test.
        for (int length : {0, static_cast<int>(f.bytes.size())}) {
            if (f.format == 6 && length == 0) continue;
            cv::Mat out;
            ASSERT_EQ(intake::ConvertFrame(f.bytes.data(), length, 64, 48, f.format, out), 0);
            ASSERT_EQ(out.type(), CV_8UC3);
            ASSERT_EQ(out.size(), cv::Size(64, 48));
            // A gray frame is expected back as the gray image copied into three equal channels.
            const cv::Mat& expected = f.format == 0 ? gray3 : bgr;
            EXPECT_LE(cv::norm(out, expected, cv::NORM_INF), f.tolerance);
            // The output must own its own pixels instead of wrapping the caller's bytes.
            EXPECT_NE(out.data, f.bytes.data());
        }
    }
}

TEST(ImageToBGR, RefusedFramesLeaveTheOutputAlone) {
    const cv::Mat bgr = TestImage();
    cv::Mat i420, nv21_65;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const std::vector<unsigned char> nv21 = SemiPlanar(Bytes(i420), 64, 48, true);
    // At 65*48*4 bytes the buffer is large enough for every raw case, so the refusals with length
    // 0 come from the rules themselves.
    std::vector<unsigned char> big(65 * 48 * 4, 128);
    std::vector<unsigned char> noise(300);
    std::mt19937 rng(7);
    for (unsigned char& b : noise) b = static_cast<unsigned char>(rng());
    // A 16-bit image is encoded so that format 6 receives a readable PNG of the wrong depth.
    cv::Mat deep(48, 64, CV_16UC3, cv::Scalar(1000, 20000, 40000));
    std::vector<unsigned char> png16;
    ASSERT_TRUE(cv::imencode(".png", deep, png16));
    // 64*48*3 = 9216 is the exact BGR size; the case one byte below it must be refused.
    const int bgr_len = 64 * 48 * 3;
    // The forged headers only claim their sizes. The case names expect these files to be refused
    // from the header alone, before any decoding.
    const std::vector<unsigned char> hugeJpeg = test_support::ForgedImage("jpeg", 60000, 60000);
    const std::vector<unsigned char> widePng = test_support::ForgedImage("png", 16385, 1);
    const std::vector<unsigned char> tallTiff = test_support::ForgedImage("tiff", 2, 16385);
    const std::string exr("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);

    struct Case {
        const char* name;
        const unsigned char* data;
        int length, width, height, format;
    };
    const Case cases[] = {
        {"format 7", big.data(), 0, 64, 48, 7},
        {"format -1", big.data(), 0, 64, 48, -1},
        {"odd NV21 width", big.data(), 0, 65, 48, 5},
        {"odd I420 height", big.data(), 0, 64, 47, 3},
        {"0 by 0", big.data(), 0, 0, 0, 1},
        {"width above the bound", big.data(), 0, 16385, 1, 0},
        {"negative length", big.data(), -1, 64, 48, 1},
        {"length one byte short BGR", big.data(), bgr_len - 1, 64, 48, 1},
        {"length one byte short NV21", nv21.data(), static_cast<int>(nv21.size()) - 1, 64, 48, 5},
        {"null pixels", nullptr, 0, 64, 48, 0},
        {"file of no bytes", png16.data(), 0, 64, 48, 6},
        {"random bytes", noise.data(), static_cast<int>(noise.size()), 64, 48, 6},
        {"16-bit PNG", png16.data(), static_cast<int>(png16.size()), 64, 48, 6},
        // refused by the header's size, before any decoding
        {"JPEG header of 60000x60000", hugeJpeg.data(), static_cast<int>(hugeJpeg.size()), 64, 48, 6},
        {"PNG header 16385 wide", widePng.data(), static_cast<int>(widePng.size()), 64, 48, 6},
        {"TIFF header 16385 tall", tallTiff.data(), static_cast<int>(tallTiff.size()), 64, 48, 6},
        {"OpenEXR (size not read)", reinterpret_cast<const unsigned char*>(exr.data()), 8, 64, 48, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts as a 3 by 2 single-channel image filled with 9. An unchanged buffer
        // pointer and size then show that a refused call wrote nothing.
        cv::Mat out(2, 3, CV_8UC1, cv::Scalar(9));
        const uchar* before = out.data;
        EXPECT_EQ(intake::ConvertFrame(c.data, c.length, c.width, c.height, c.format, out), 20001);
        EXPECT_EQ(out.data, before);
        EXPECT_EQ(out.size(), cv::Size(3, 2));
    }
}

// fscale is the original width divided by the working width. For example, 1920 by 1080 at level 5
// becomes 640 by 360 with a factor of 3, and 100 by 1300 at level 3 becomes 49 by 640 with a
// factor of 1300/640.
TEST(TransformImg, WorkingSizeAndScaleByLevel) {
    struct Case {
        int cols, rows, level;
        float fscale;
        int out_cols, out_rows;
    };
    const Case cases[] = {
        {640, 480, 5, 1.0f, 640, 480},
        {640, 480, 1, 4.0f, 160, 120},
        {1920, 1080, 5, 3.0f, 640, 360},
        {1920, 1080, 6, 1.0f, 1920, 1080},
        {200, 150, 5, 1.0f, 200, 150},
        {300, 1, 1, 1.875f, 160, 1},
        // a side of exactly 720 falls into the first bracket: no scaling at level 5
        {1280, 720, 5, 1.0f, 1280, 720},
        {1280, 720, 2, 5.0f, 256, 144},
        {640, 480, 0, 1.0f, 640, 480},
        {100, 1300, 3, 1300.0f / 640, 49, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " level " + std::to_string(c.level));
        cv::Mat img(c.rows, c.cols, CV_8UC3, cv::Scalar(1, 2, 3));
        cv::Mat ori;
        // ori must receive the unscaled image, which is checked against the original size below.
        const float f = intake::TransformFrame(img, ori, 0, 0, c.level, false);
        EXPECT_FLOAT_EQ(f, c.fscale);
        EXPECT_EQ(img.size(), cv::Size(c.out_cols, c.out_rows));
        EXPECT_EQ(ori.size(), cv::Size(c.cols, c.rows));
    }
}

// An empty input yields a factor of 1, and neither image is allocated.
TEST(TransformImg, EmptyImageStaysEmpty) {
    cv::Mat img, ori;
    EXPECT_EQ(intake::TransformFrame(img, ori, 1, 3, 1, false), 1.0f);
    EXPECT_TRUE(img.empty());
    EXPECT_TRUE(ori.empty());
}

// Where pixel (x, y) of a w by h image goes: mirror first, then the turn.
cv::Point Reference(int x, int y, int w, int h, int mirror, int angle) {
    // Mirror code 1 flips columns, 2 flips rows, and 3 flips both.
    if (mirror == 1 || mirror == 3) x = w - 1 - x;
    if (mirror == 2 || mirror == 3) y = h - 1 - y;
    switch (angle) {
        case 1:
            // In the turned image, which is h wide and w tall, (x, y) moves to (y, w-1-x). With w
            // = 40, pixel (0, 0) lands at (0, 39).
            return {y, w - 1 - x}; // counter-clockwise
        case 2:
            return {w - 1 - x, h - 1 - y};
        case 3:
            return {h - 1 - y, x}; // clockwise
        default:
            return {x, y};
    }
}

TEST(TransformImg, MirrorAndTurnMatchAPixelReference) {
    const int w = 40, h = 30;
    cv::Mat src(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 5, y * 7, (x * 3 + y) % 256);
    // Apart from this corner, (0, 0) would be black; white marks it uniquely, so its position
    // after each mirror and turn can be checked.
    src.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255); // the marked corner
    for (int mirror = 0; mirror < 4; ++mirror) {
        for (int angle = 0; angle < 4; ++angle) {
            SCOPED_TRACE("mirror " + std::to_string(mirror) + " angle " + std::to_string(angle));
            cv::Mat img = src.clone(), ori;
            // Level 6 keeps the factor at 1, so only the mirror and the turn change the image.
            EXPECT_EQ(intake::TransformFrame(img, ori, angle, mirror, 6, false), 1.0f);
            const bool quarter = angle == 1 || angle == 3;
            // A quarter turn swaps the sides, giving w rows by h columns.
            cv::Mat expected(quarter ? w : h, quarter ? h : w, CV_8UC3);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const cv::Point p = Reference(x, y, w, h, mirror, angle);
                    expected.at<cv::Vec3b>(p) = src.at<cv::Vec3b>(y, x);
                }
            ASSERT_EQ(img.size(), expected.size());
            EXPECT_EQ(cv::norm(img, expected, cv::NORM_INF), 0);
            // ori equals the turned image, because the copy is taken after the mirror and the
            // turn.
            EXPECT_EQ(cv::norm(ori, expected, cv::NORM_INF), 0);
            const cv::Point corner = Reference(0, 0, w, h, mirror, angle);
            EXPECT_EQ(img.at<cv::Vec3b>(corner), cv::Vec3b(255, 255, 255));
        }
    }
    cv::Mat img = src.clone(), ori;
    // A half turn combined with both flips maps every pixel back to its own place.
    intake::TransformFrame(img, ori, 2, 3, 6, false);
    EXPECT_EQ(cv::norm(img, src, cv::NORM_INF), 0); // both flips twice
}

TEST(TransformImg, QuarterTurnOfAFrame) {
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    img.row(0).setTo(cv::Scalar(10, 20, 30));
    img.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);
    cv::Mat ori;
    intake::TransformFrame(img, ori, 1, 0, 6, false);
    // The 640 by 480 frame becomes 480 wide by 640 tall.
    ASSERT_EQ(img.size(), cv::Size(480, 640));
    // the former top row is the left column, read from bottom to top
    EXPECT_EQ(img.at<cv::Vec3b>(639, 0), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(img.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(img.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
}

TEST(FrameIntakeMethods, LogLinesAndScaleMember) {
    test_support::TempDir dir;
    testutil::FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    cv::Mat i420;
    cv::cvtColor(cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 200, 30)), i420, cv::COLOR_BGR2YUV_I420);
    std::vector<unsigned char> bytes = Bytes(i420);
    qm_image img;
    img.data = bytes.data();
    img.length = static_cast<int>(bytes.size());
    img.width = 640;
    img.height = 480;
    img.format = QM_IMAGE_I420;
    img.angle = QM_IMAGE_ANGLE_90;
    img.mirror = QM_IMAGE_MIRROR_VERTICAL;

    // logging off: nothing printed
    cv::Mat work, full;
    std::string out = test_support::captureStdout([&] {
        ASSERT_EQ(d.Image2BGR(img, work), 0);
        // After the turn the frame is 480 by 640. Level 1 shrinks it to 120 by 160, giving a
        // factor of 480/120 = 4, while full keeps 480 by 640.
        EXPECT_FLOAT_EQ(d.TransformImg(work, full, img.angle, img.mirror, 1), 4.0f);
    });
    EXPECT_EQ(out, "");
    // The fscale member keeps the factor of the last TransformImg.
    EXPECT_FLOAT_EQ(d.fscale, 4.0f);
    EXPECT_EQ(work.size(), cv::Size(120, 160));
    EXPECT_EQ(full.size(), cv::Size(480, 640));

    // With logging on, the Image2BGR lines go both to stdout and to process_log. The file check
    // below shows that TransformImg writes its lines only to stdout.
    d.openlog_ = true;
    d.process_log.open(dir.file("process.txt"));
    out = test_support::captureStdout([&] {
        ASSERT_EQ(d.Image2BGR(img, work), 0);
        d.TransformImg(work, full, img.angle, img.mirror, 6);
    });
    EXPECT_EQ(out,
              "FaceDetTrack_Impl::Image2BGR img.format: 3\n"
              "FaceDetTrack_Impl::Image2BGR finished img.format: 3\n"
              "FaceDetTrack_Impl::TransformImg: angle:1, mir:1, perfmonLevel:6\n"
              "FaceDetTrack_Impl:: TransformImg mirror deal finished\n"
              "FaceDetTrack_Impl:: TransformImg angle deal finished\n"
              "FaceDetTrack_Impl::TransformImg: img.copyTo(img_ori) finished. \nimg_ori.cols: 480, img_ori.rows:640, "
              "img_ori.channels():3\n"
              "FaceDetTrack_Impl:: img.cols: 480, img.rows:640, img.channels():3, fscale:1.0000\n");
    // Level 6 sets the factor member back to 1.
    EXPECT_EQ(d.fscale, 1.0f);
    // other turn and mirror codes leave the image as it is
    cv::Mat plain;
    ASSERT_EQ(intake::ConvertFrame(img.data, img.length, 640, 480, QM_IMAGE_I420, plain), 0);
    d.openlog_ = false;
    work = plain.clone();
    // The codes 9 and -4 are outside the known turn and mirror codes, so full must equal the
    // unturned conversion.
    d.TransformImg(work, full, static_cast<qm_image_angle>(9), static_cast<qm_image_mirror>(-4), 6);
    EXPECT_EQ(cv::norm(full, plain, cv::NORM_INF), 0);
    d.openlog_ = true;
    // Format 7 is refused after the first log line, so no "finished" line appears and untouched
    // stays empty.
    img.format = 7;
    cv::Mat untouched;
    out = test_support::captureStdout([&] { EXPECT_EQ(d.Image2BGR(img, untouched), 20001); });
    EXPECT_EQ(out, "FaceDetTrack_Impl::Image2BGR img.format: 7\n");
    EXPECT_TRUE(untouched.empty());
    // The stream is flushed first so the file holds every line written so far.
    d.process_log.flush();
    EXPECT_EQ(test_support::readText(dir.file("process.txt")),
              "FaceDetTrack_Impl::Image2BGR img.format: 3\n"
              "FaceDetTrack_Impl::Image2BGR finished img.format: 3\n"
              "FaceDetTrack_Impl::Image2BGR img.format: 7\n");
}

} // namespace
