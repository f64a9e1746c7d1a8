// The OCR configurations read alike under a C++ global locale whose decimal separator is the comma
// (a host may set one with std::locale::global): the bank-card folder loads and reads its frame, and
// the detector's det.json gives the decoder configuration of the C locale.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PixelEastDetector.h"
#include "QmCardOCR.h"
#include "ocrkit_models.h"
#include "test_support/comma_locale.h"
#include "test_support/support.h"

namespace {

// What the folder gives: the card recognizer's load code and fields, the detector's configuration.
struct FolderRead {
    int load = -1;
    std::string fields;
    int detectorConfig = -1;     // SetDecoderConfig's answer
    std::vector<double> decoder; // the decoder configuration's numbers
    std::string decoderWords;    // and its words
    int fieldCount = 0;
};

std::vector<double> DecoderNumbers(const Config& c) {
    return {c.pixel_conf_threshold, c.corner_conf_threshold, c.points_nms_threshold,
            c.offset_threshold,     c.match_dis_lambda,      c.match_rate_lambda,
            c.match_angle_lambda,   c.match_bbox_lambda,     static_cast<double>(c.kernel_pixels_threshold)};
}

FolderRead ReadFolder(const test_support::TempDir& dir, const cv::Mat& frame) {
    FolderRead read;
    QmBANKOCR ocr;
    test_support::captureStdout([&] { read.load = ocr.LoadModel(dir.file("ocr.json").c_str(), 1, ""); });
    std::map<std::string, QmBANKResult> result;
    if (read.load == 0) ocr.DoRecognize(frame.data, frame.cols, frame.rows, 1, result, "");
    for (const auto& field : result) read.fields += field.first + "\t" + field.second.texts[0] + "\n";
    PixelEastDetector detector;
    read.detectorConfig = detector.SetDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
    const Config config = PixelEastDetector::ReadDecoderConfig(dir.file("det.json"), dir.file("fields.txt"));
    read.decoder = DecoderNumbers(config);
    read.decoderWords = config.match_angle_method + " " + config.data_format;
    read.fieldCount = config.class_count;
    return read;
}

TEST(OcrLocale, CardAndDetectorConfigurationsUnderACommaGlobalLocale) {
    test_support::TempDir dir;
    cv::Mat frame;
    std::string expected, error;
    ASSERT_TRUE(ocrkit::WriteBankCard(dir.path(), frame, expected, error)) << error;
    const FolderRead c = ReadFolder(dir, frame);
    ASSERT_EQ(c.load, 0);
    ASSERT_NE(c.fields.find("num\t6222021234567890128\n"), std::string::npos) << c.fields;
    ASSERT_EQ(c.detectorConfig, 0);
    ASSERT_EQ(c.decoderWords, "average NCHW");
    ASSERT_EQ(c.decoder, (std::vector<double>{0.8f, 0.8f, 1.0, 20.0, 1.0, 1.0, 0.2f, 0.0, 1.0}));
    ASSERT_GT(c.fieldCount, 0);

    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale is installed (locale -a; Debian's locales-all has them)";
    const FolderRead under = ReadFolder(dir, frame);
    EXPECT_EQ(under.load, 0);
    EXPECT_EQ(under.fields, c.fields);
    EXPECT_EQ(under.detectorConfig, 0);
    EXPECT_EQ(under.decoder, c.decoder);
    EXPECT_EQ(under.decoderWords, c.decoderWords);
    EXPECT_EQ(under.fieldCount, c.fieldCount);
}

} // namespace
