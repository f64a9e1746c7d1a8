// Liveness image samples over the scripted facade: labelling, failures and the copy to the caller.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ft_test_util.h"

namespace qmFaceDetTrack {
namespace {

using testutil::FakeDetector;

// Builds a 3-channel 8-bit sample of cols by rows whose every pixel is (fill, fill+1, fill+2),
// with a fixed face box and pose (1.5, -2.5, 3.25) that the copy tests read back. With the default
// fill, pixel (0,0) is (90, 91, 92).
qmActLiveness::ImageFrame Sample(int cols, int rows, int stage, int64_t time, uchar fill = 90) {
    qmActLiveness::ImageFrame f;
    f.image = cv::Mat(rows, cols, CV_8UC3, cv::Scalar(fill, fill + 1, fill + 2));
    f.face_rect = cv::Rect(10, 20, 30, 40);
    f.time_stamp = time;
    f.pose = {1.5f, -2.5f, 3.25f};
    f.stage = stage;
    return f;
}

// With both pointers given, the samples come back with a label drawn in: the bottom-right pixel
// turns (255, 254, 253) while pixel (0,0) keeps the fill. The code stays 0 and nothing is printed.
TEST(ImageSamples, LabelRequestLabelsEveryImage) {
    FakeDetector fd;
    fd.engines.liveness->samples = {Sample(64, 48, 2, 100), Sample(32, 24, 8, 200)};
    int code = 0;
    int label = 0; // the value is not consulted
    std::vector<qmActLiveness::ImageFrame> got;
    const std::string out = test_support::captureStdout([&] { got = fd.det->LivingGetImageSample(&code, &label); });
    EXPECT_EQ(out, ""); // logging off
    EXPECT_EQ(code, 0);
    ASSERT_EQ(got.size(), 2u);
    for (const qmActLiveness::ImageFrame& f : got) {
        // (rows-1, cols-1) is the bottom-right pixel; for the 64x48 sample that is row 47, column
        // 63.
        EXPECT_EQ(f.image.at<cv::Vec3b>(f.image.rows - 1, f.image.cols - 1), cv::Vec3b(255, 254, 253));
        EXPECT_EQ(f.image.at<cv::Vec3b>(0, 0), cv::Vec3b(90, 91, 92));
    }
    // the engine's own images are not touched, and without a request nothing is labelled
    EXPECT_EQ(fd.engines.liveness->samples[0].image.at<cv::Vec3b>(47, 63), cv::Vec3b(90, 91, 92));
    // A null label pointer means no label: the second sample's bottom-right pixel, (23, 31) of its
    // 32x24 image, keeps the fill.
    got = fd.det->LivingGetImageSample(nullptr, nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].image.at<cv::Vec3b>(23, 31), cv::Vec3b(90, 91, 92));
    code = 5;
    got = fd.det->LivingGetImageSample(&code, nullptr);
    EXPECT_EQ(code, 5); // untouched on success
}

// Two failing sample lists, each run with logging off and on. An engine with no samples still
// yields six placeholders, and an empty first image yields the two samples unchanged; both set the
// code to -1. With logging on, the entry line shows retcode 0 and the label value 1, followed by
// the failure line with the count handed out.
TEST(ImageSamples, MissingSamples) {
    struct Case {
        const char* name;
        std::vector<qmActLiveness::ImageFrame> samples;
        size_t count; // what the facade hands out
    };
    qmActLiveness::ImageFrame empty_first;
    const std::vector<Case> cases = {{"no samples yet: six placeholders", {}, 6},
                                     {"empty first image", {empty_first, Sample(8, 8, 2, 1)}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh detector per logging mode keeps openlog_ and the scripted samples of one run out
        // of the next.
        for (bool log : {false, true}) {
            FakeDetector fd;
            fd.engines.liveness->samples = c.samples;
            fd.det->openlog_ = log;
            int code = 0;
            int label = 1;
            std::vector<qmActLiveness::ImageFrame> got;
            const std::string out =
                test_support::captureStdout([&] { got = fd.det->LivingGetImageSample(&code, &label); });
            EXPECT_EQ(code, -1);
            EXPECT_EQ(got.size(), c.count);
            if (!log) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_NE(out.find(">> LivingGetImageSample::enter to m_pLivingDetector_->GetImageSample(), "
                                   "retcode: 0, doLabel: 1\n"),
                          std::string::npos);
                // The size printed is the count handed out, so for the empty engine it reads 6,
                // not 0.
                EXPECT_NE(out.find(">> LivingGetImageSample:: livingImageQue get failed(). livingImageQue.size(): " +
                                   std::to_string(c.count) + "\n"),
                          std::string::npos);
            }
            // Only the two-sample case has a second element; the failure on the first image leaves
            // it as the engine gave it.
            if (c.count == 2) {
                EXPECT_FALSE(got[1].image.empty()); // returned as it is
            }
        }
    }
}

// A 16-bit sample cannot be labelled: its image is emptied and an error line names its index,
// printed even though a fresh detector has logging off. Labelling continues, so the third sample
// still gets the label colour.
TEST(ImageSamples, FailedLabelStillReplacesTheImage) {
    FakeDetector fd;
    qmActLiveness::ImageFrame deep = Sample(8, 8, 4, 3);
    deep.image = cv::Mat(8, 8, CV_16UC3, cv::Scalar(1, 2, 3));
    fd.engines.liveness->samples = {Sample(8, 8, 2, 1), deep, Sample(8, 8, 16, 5)};
    int code = 0;
    std::vector<qmActLiveness::ImageFrame> got;
    const std::string out = test_support::captureStdout([&] { got = fd.det->LivingGetImageSample(&code, &code); });
    EXPECT_EQ(out, "Error. labelImage failed at livingImageQue[1]\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].image.empty());
    EXPECT_EQ(got[2].image.at<cv::Vec3b>(7, 7), cv::Vec3b(255, 254, 253));
}

// qmGetLivingImage fills the caller's record with size, channels, pose, stage, time and keypt_num
// 9, and copies the pixels into frame.data. The buffer is 480*640*3 = 921600 bytes, exactly one
// image. Sample takes cols first, so width reads 480 and height 640.
TEST(ImageSamples, CopyIntoTheCallersRecord) {
    FakeDetector fd;
    const qmActLiveness::ImageFrame s = Sample(480, 640, 16, 123456789012LL, 30);
    std::vector<unsigned char> buffer(921600, 0);
    living_image_frame frame;
    frame.data = buffer.data();
    frame.face_rect.x = 77;
    frame.landmarks[3].x = 5.0f;
    fd.det->qmGetLivingImage(&frame, s);
    EXPECT_EQ(frame.width, 480);
    EXPECT_EQ(frame.height, 640);
    EXPECT_EQ(frame.channels, 3);
    EXPECT_EQ(frame.pose[0], 1.5f);
    EXPECT_EQ(frame.pose[1], -2.5f);
    EXPECT_EQ(frame.pose[2], 3.25f);
    EXPECT_EQ(frame.stage, 16);
    EXPECT_EQ(frame.time, 123456789012LL);
    EXPECT_EQ(frame.keypt_num, 9);
    EXPECT_EQ(frame.face_rect.x, 77); // left for the caller
    EXPECT_EQ(frame.landmarks[3].x, 5.0f);
    EXPECT_EQ(std::memcmp(buffer.data(), s.image.data, buffer.size()), 0);

    // a sample that is a window of a larger image is copied row by row
    cv::Mat big(100, 100, CV_8UC3);
    // Random content makes any misplaced row show up in the comparison below.
    cv::randu(big, 0, 255);
    qmActLiveness::ImageFrame window = s;
    // The 30x40 window's rows sit 300 bytes apart in the 100-wide parent but hold only 90 bytes
    // each. A single block copy of 3600 bytes would therefore pick up parent pixels outside the
    // window.
    window.image = big(cv::Rect(10, 20, 30, 40));
    fd.det->qmGetLivingImage(&frame, window);
    ASSERT_EQ(frame.width, 30);
    // Reads the buffer back as a packed 40x30 image; an infinity-norm of 0 means every byte
    // matches the window.
    const cv::Mat copied(40, 30, CV_8UC3, buffer.data());
    EXPECT_EQ(cv::norm(copied, window.image, cv::NORM_INF), 0);
}

// Both an empty image and a 32-bit float image are refused. The record keeps width and keypt_num
// 0, the 0xAB buffer is untouched, and the capacity-checked copy returns 20000.
TEST(ImageSamples, UnusableSamplesCopyNothing) {
    FakeDetector fd;
    qmActLiveness::ImageFrame empty = Sample(8, 8, 2, 1);
    empty.image = cv::Mat();
    qmActLiveness::ImageFrame deep = Sample(8, 8, 2, 1);
    deep.image = cv::Mat(8, 8, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    for (const qmActLiveness::ImageFrame& s : {empty, deep}) {
        std::vector<unsigned char> buffer(1024, 0xAB);
        living_image_frame frame;
        frame.data = buffer.data();
        fd.det->qmGetLivingImage(&frame, s);
        EXPECT_EQ(frame.width, 0);
        EXPECT_EQ(frame.keypt_num, 0);
        EXPECT_EQ(buffer, std::vector<unsigned char>(1024, 0xAB));
        EXPECT_EQ(fd.det->qmGetLivingImageCopy(&frame, s, buffer.size()), 20000);
    }
    // A null record must be tolerated; the test passes as long as the call returns.
    fd.det->qmGetLivingImage(nullptr, Sample(8, 8, 2, 1)); // nothing to write into
}

// qmGetLivingImageCopy writes only when the capacity holds the whole image, here 20*10*3 = 600
// bytes. So 599 returns 20000, while 600 and 700 return 0. The 64-byte guard bands of 0xCD on both
// sides catch any write outside the given span.
TEST(ImageSamples, CopyRespectsTheCapacity) {
    FakeDetector fd;
    const qmActLiveness::ImageFrame s = Sample(20, 10, 8, 42);
    const size_t bytes = 20 * 10 * 3;
    const size_t guard = 64;
    struct Case {
        size_t capacity;
        int code;
    };
    for (const Case& c : {Case{bytes - 1, 20000}, Case{bytes, 0}, Case{bytes + 100, 0}}) {
        SCOPED_TRACE(c.capacity);
        std::vector<unsigned char> buffer(guard + c.capacity + guard, 0xCD);
        living_image_frame frame;
        frame.data = buffer.data() + guard;
        EXPECT_EQ(fd.det->qmGetLivingImageCopy(&frame, s, c.capacity), c.code);
        for (size_t i = 0; i < guard; ++i) {
            ASSERT_EQ(buffer[i], 0xCD);
            ASSERT_EQ(buffer[buffer.size() - 1 - i], 0xCD);
        }
        // On refusal every byte stays 0xCD and the record stays zero; on success the first pixel
        // byte is the fill, 90.
        if (c.code != 0) {
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xCD), static_cast<long>(buffer.size()));
            EXPECT_EQ(frame.width, 0);
            EXPECT_EQ(frame.stage, 0);
        } else {
            EXPECT_EQ(frame.width, 20);
            EXPECT_EQ(frame.stage, 8);
            EXPECT_EQ(buffer[guard], 90);
        }
    }
    // A null data pointer or a null record is refused with 20000 even though the stated capacity,
    // 1 << 20 bytes, is ample.
    living_image_frame no_buffer;
    no_buffer.data = nullptr;
    EXPECT_EQ(fd.det->qmGetLivingImageCopy(&no_buffer, s, 1 << 20), 20000);
    EXPECT_EQ(fd.det->qmGetLivingImageCopy(nullptr, s, 1 << 20), 20000);
}

// With logging on and a process log open, the console gets the labelling line. The log gets the
// entry line with doLabel 0 (the label pointer is &code, which holds 0), the stage list
// space-separated and ended with " .", and the sample count.
TEST(ImageSamples, LogLinesWithLoggingOn) {
    test_support::TempDir dir;
    FakeDetector fd;
    FaceDetTrack_Impl& d = *fd.det;
    fd.engines.liveness->samples = {Sample(8, 8, 2, 1)};
    d.openlog_ = true;
    d.process_log.open(dir.file("process.txt"));
    d.action_stage_list = {1, 2};
    int code = 0;
    const std::string out = test_support::captureStdout([&] { d.LivingGetImageSample(&code, &code); });
    EXPECT_NE(out.find(">> LivingGetImageSample:: livingImageQue.size(): 1, to add label \n"), std::string::npos);
    // The stream is flushed first so readText sees the lines still buffered in process_log.
    d.process_log.flush();
    const std::string log = test_support::readText(dir.file("process.txt"));
    EXPECT_NE(log.find(">> LivingGetImageSample::enter  to m_pLivingDetector_->GetImageSample(), retcode: 0, "
                       "doLabel: 0\n"),
              std::string::npos);
    EXPECT_NE(log.find("FaceDetTrack_Impl::LivingGetImageSample() Stage List: 1 2 .\n"), std::string::npos);
    EXPECT_NE(log.find("m_pLivingDetector_->GetImageSample() livingImageQue.size:1\n"), std::string::npos);
}

} // namespace
} // namespace qmFaceDetTrack
