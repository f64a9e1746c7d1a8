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
#include "yolo_model.h"

namespace {

using test_support::TempDir;

// The bank-card folder and frame of ocrkit.
struct BankFolder {
    TempDir dir;
    std::string config;
    cv::Mat frame;
    std::string expected;

    // WriteBankCard fills dir with the bank-card models and ocr.json, and gives back the frame and
    // its expected text.
    BankFolder() {
        std::string error;
        EXPECT_TRUE(ocrkit::WriteBankCard(dir.path(), frame, expected, error)) << error;
        config = dir.file("ocr.json");
    }
};

// Lines follow std::map key order, which is byte order: upper-case BankName, CardName, CardType,
// VALIDFROM and VALIDTHRU sort before lower-case num.
const char kBankExpected[] =
    "BankName\t工商银行\nCardName\t牡丹灵通卡\nCardType\t借记卡\nVALIDFROM\t01/20\nVALIDTHRU\t12/25\n"
    "num\t6222021234567890128\n";

TEST(QmBANKOCR, ReadsTheBankFrame) {
    BankFolder f;
    QmBANKOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 0); });
    // After a good load the recognizer exposes a non-empty table.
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
    // result still holds the six fields of the read above, so 6 shows nothing was cleared.
    EXPECT_EQ(result.size(), 6u);
}

TEST(GeneralOCR, QualityAndRegionEntriesLoadAndLeaveTheResult) {
    BankFolder f;
    yolomodel::Spec spec;
    spec.input = 320;
    spec.imageWidth = 1024;
    spec.imageHeight = 1024;
    spec.letterbox = true;
    // One box on a 1024 square letterboxed into a 320 input; the same model and anchors serve as
    // both quality and region model.
    spec.boxes = {yolomodel::MakeBox(0, 512, 512, 900, 600)};
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(yolomodel::Build(spec, bytes, error)) << error;
    ASSERT_TRUE(test_support::writeFile(f.dir.file("quality.mnn"), bytes.data(), bytes.size()));
    ASSERT_TRUE(test_support::writeText(f.dir.file("anchors.json"), yolomodel::AnchorsJson(yolomodel::LetterboxAnchors())));
    std::string json = test_support::readText(f.config);
    // Inserting at offset 1 puts the two entries right after the opening brace, and the trailing
    // comma keeps the rest of the object valid.
    json.insert(1, "\"quality\": [{\"flag_use\": 1, \"model\": \"quality.mnn\", \"config\": \"anchors.json\"}], "
                   "\"region\": [{\"model\": \"quality.mnn\", \"config\": \"anchors.json\"}], ");
    const std::string withModels = f.dir.file("full.json");
    ASSERT_TRUE(test_support::writeText(withModels, json));
    GeneralOCR plain, full;
    std::string out = test_support::captureStdout([&] {
        ASSERT_EQ(plain.InitFromFile(f.config.c_str(), 1, nullptr), 0);
        ASSERT_EQ(full.InitFromFile(withModels.c_str(), 1, nullptr), 0);
    });
    EXPECT_NE(out.find("[Info]: Start load quality model, " + f.dir.file("quality.mnn")), std::string::npos) << out;
    EXPECT_NE(out.find("[Info]: Start load region model, "), std::string::npos) << out;
    // Both flags are 1 only for full; plain's configuration names neither model.
    EXPECT_EQ(full.quality_loaded, 1);
    EXPECT_EQ(full.region_loaded, 1);
    EXPECT_EQ(plain.quality_loaded, 0);
    std::map<std::string, ResultInner> a, b;
    std::vector<Region> ra, rb;
    plain.AnalyseImage(f.frame, a, ra, "");
    full.AnalyseImage(f.frame, b, rb, "");
    // GeneralOCR alone reports three fields for the frame QmBANKOCR reports six for; with quality
    // and region models loaded, each field's texts and boxes must stay as they are without them.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    for (const auto &field : a) {
        EXPECT_EQ(b[field.first].texts, field.second.texts);
        EXPECT_EQ(b[field.first].boxes, field.second.boxes);
    }
}

TEST(QmIdcardOCR, FailedLoadAnswersLoadErrorForGood) {
    TempDir dir;
    QmIdcardOCR ocr;
    const std::string missing = dir.file("none.json");
    // The missing file fails the first load with 26210, and from then on LoadModel answers 26210,
    // even for the bank folder that QmBANKOCR loads.
    test_support::captureStderr([&] { EXPECT_EQ(ocr.LoadModel(missing.c_str(), 1, ""), 26210); });
    BankFolder f;
    EXPECT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 26210);
    std::map<std::string, QmIdcardResult> result;
    // DoRecognize answers the load error and leaves result empty, while ImageCapture still answers
    // 0 with null outputs.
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
    TempDir dir;
    // The ocrkit tool writes a bank-card folder; its expected.txt must match kBankExpected, and
    // bank.txt must match the checked-in test data.
    auto made = test_support::runTool(dir, test_support::binaryRoot() + "/bin/ocrkit", {"card", dir.path(), "--kind", "bank"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(test_support::readText(dir.file("expected.txt")), kBankExpected);
    EXPECT_EQ(test_support::readText(dir.file("bank.txt")), test_support::readText(AUTOENGINE_TEST_DATA "/bank.txt"));
    BankFolder f;
    const std::string image = dir.file("frame.png");
    const std::string config = dir.file("ocr.json");
    const std::string tool = test_support::binaryRoot() + "/bin/cardocr";
    // cardocr reads the tool's image with the tool's ocr.json in bgr and nv21 and with 1 and 4
    // threads; every run prints errorCode 0, then the same fields.
    for (const char *format : {"bgr", "nv21"}) {
        for (const char *threads : {"1", "4"}) {
            auto r = test_support::runTool(f.dir, tool, {config, image, "--kind", "bank", "--format", format,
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
    // By these cases, usage errors exit 2 (no kind, unknown kind, format rgb, zero threads), an
    // unreadable image or configuration exits 1, and --help exits 0.
    for (const Case &c : cases) {
        auto r = test_support::runTool(f.dir, tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // A bank run on a missing configuration prints the load code 26210 as its errorCode line.
    auto failed = test_support::runTool(f.dir, tool, {f.dir.file("none.json"), image, "--kind", "bank"});
    EXPECT_EQ(failed.out, "errorCode 26210\n");
}

}  // namespace
