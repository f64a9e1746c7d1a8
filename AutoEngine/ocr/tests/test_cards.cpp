// Bank-card and ID-card recognizers end to end on band models, and the cardocr tool.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "QmCardOCR.h"
#include "ocrkit_models.h"
#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace {

using test_support::TempDir;

const std::vector<std::string> kLabels = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "/"};

// A 1024 x 1024 bank frame: the number line inside noise digits and the expiry
// line, with an OCR folder (detector of side 256, one band recognizer, bank table).
struct BankFolder {
    TempDir dir;
    std::string config;
    cv::Mat frame;

    BankFolder() {
        ocrkit::EastSpec spec;
        spec.side = 256;
        spec.fields = {"VALIDTHRU", "num"};
        auto box = [](const std::string &field, float x0, float y0, float x1, float y1) {
            ocrkit::EastBox b;
            b.field = field;
            const float pts[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
            std::copy(pts, pts + 8, b.points);
            b.score = 0.9f;
            return b;
        };
        spec.boxes = {box("num", 4, 50, 252, 54), box("VALIDTHRU", 100, 150, 199, 160)};
        std::string error;
        EXPECT_TRUE(ocrkit::WriteEastFolder(dir.path(), spec, error)) << error;
        EXPECT_TRUE(ocrkit::WriteBandsFolder(dir.path(), kLabels, error)) << error;
        config = dir.file("ocr.json");
        test_support::writeText(config,
                                "{\"card_type\": 2, \"detect\": [{\"model\": \"det.mnn\", \"config\": \"det.json\", "
                                "\"dict\": \"fields.txt\"}], \"recognize\": ["
                                "{\"name\": \"num\", \"model\": \"rec.mnn\", \"dict\": \"dict.txt\", \"config\": \"rec.json\"},"
                                "{\"name\": \"VALIDTHRU\", \"model\": \"rec.mnn\", \"dict\": \"dict.txt\", \"config\": \"rec.json\"}]}");
        test_support::writeText(dir.file("bank.txt"), test_support::readText(AUTOENGINE_TEST_DATA "/bank.txt"));
        frame = cv::Mat(1024, 1024, CV_8UC3, cv::Scalar::all(255));
        cv::Mat number, expiry;
        EXPECT_TRUE(ocrkit::DrawBandLine(kLabels, "1362220212345678901285", 20, number, error)) << error;
        EXPECT_TRUE(ocrkit::DrawBandLine(kLabels, "1225", 44, expiry, error)) << error;
        number.copyTo(frame(cv::Rect(16, 198, number.cols, number.rows)));
        expiry.copyTo(frame(cv::Rect(400, 598, expiry.cols, expiry.rows)));
    }
};

const char kBankExpected[] =
    "BankName\t工商银行\nCardName\t牡丹灵通卡\nCardType\t借记卡\nVALIDTHRU\t12/25\nnum\t6222021234567890128\n";

TEST(QmBANKOCR, ReadsTheBankFrame) {
    BankFolder f;
    QmBANKOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 0); });
    ASSERT_NE(ocr.table(), nullptr);
    EXPECT_GT(ocr.table()->size(), 0u);
    std::map<std::string, QmBANKResult> result;
    ASSERT_EQ(ocr.DoRecognize(f.frame.data, f.frame.cols, f.frame.rows, 1, result, ""), 0);
    std::string printed;
    for (const auto &field : result) printed += field.first + "\t" + field.second.texts[0] + "\n";
    EXPECT_EQ(printed, kBankExpected);
    std::string version;
    EXPECT_EQ(ocr.GetVersion(version), 0);
    EXPECT_EQ(version, "1.0.2.20240325.mobile.bank");
    // A refused frame leaves the result as it was.
    EXPECT_EQ(ocr.DoRecognize(nullptr, 10, 10, 1, result, ""), 26201);
    EXPECT_EQ(result.size(), 5u);
}

TEST(QmIdcardOCR, FailedLoadAnswersLoadErrorForGood) {
    TempDir dir;
    QmIdcardOCR ocr;
    const std::string missing = dir.file("none.json");
    test_support::captureStderr([&] { EXPECT_EQ(ocr.LoadModel(missing.c_str(), 1, ""), 26210); });
    BankFolder f;
    EXPECT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 26210);
    std::map<std::string, QmIdcardResult> result;
    EXPECT_EQ(ocr.DoRecognize(f.frame.data, f.frame.cols, f.frame.rows, 1, result, ""), 26210);
    EXPECT_TRUE(result.empty());
    float score = 0.f;
    EXPECT_EQ(ocr.ImageCapture(f.frame.data, f.frame.cols, f.frame.rows, 1, 0.5f, &score, nullptr, nullptr, nullptr), 0);
    std::string version;
    EXPECT_EQ(ocr.GetVersion(version), 0);
    EXPECT_EQ(version, "1.0.2.20250714.mobile.Idcard");
}

TEST(QmIdcardOCR, ReadsFieldsThroughTheEngine) {
    BankFolder f;  // its "num" line stands in for an ID field; the ID rules pass unknown fields through
    QmIdcardOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 0); });
    std::map<std::string, QmIdcardResult> result;
    ASSERT_EQ(ocr.DoRecognize(f.frame.data, f.frame.cols, f.frame.rows, 1, result, ""), 0);
    ASSERT_EQ(result.count("num"), 1u);
    EXPECT_EQ(result["num"].texts[0], "1362220212345678901285");
}

TEST(CardocrTool, PrintsTheFieldsInEveryFormAndThreadCount) {
    BankFolder f;
    const std::string image = f.dir.file("frame.png");
    ASSERT_TRUE(cv::imwrite(image, f.frame));
    const std::string tool = test_support::binaryRoot() + "/bin/cardocr";
    for (const char *format : {"bgr", "nv21"}) {
        for (const char *threads : {"1", "4"}) {
            auto r = test_support::runTool(f.dir, tool, {f.config, image, "--kind", "bank", "--format", format,
                                                         "--threads", threads});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::string("errorCode 0\n") + kBankExpected) << format << " " << threads;
        }
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{f.config, image}, 2},
        {{f.config, image, "--kind", "car"}, 2},
        {{f.config, image, "--kind", "bank", "--format", "rgb"}, 2},
        {{f.config, image, "--kind", "bank", "--threads", "0"}, 2},
        {{f.config, f.dir.file("none.png"), "--kind", "bank"}, 1},
        {{f.dir.file("none.json"), image, "--kind", "id"}, 1},
    };
    for (const Case &c : cases) {
        auto r = test_support::runTool(f.dir, tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    auto failed = test_support::runTool(f.dir, tool, {f.dir.file("none.json"), image, "--kind", "bank"});
    EXPECT_EQ(failed.out, "errorCode 26210\n");
}

}  // namespace
