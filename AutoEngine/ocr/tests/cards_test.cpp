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
    // expected holds the tab-separated field lines that WriteBankCard says the frame should read
    // as.
    std::string expected;

    BankFolder() {
        std::string error;
        // EXPECT is used rather than ASSERT because a constructor cannot return early from the
        // test; a failed write is still reported with the writer's message.
        EXPECT_TRUE(ocrkit::WriteBankCard(dir.path(), frame, expected, error)) << error;
        // config names ocr.json inside the folder, the file every load on this fixture reads.
        config = dir.file("ocr.json");
    }
};

// The lines follow sorted field names because the recognizers fill a std::map, which iterates in
// key order.
const char kIdExpected[] =
    "address\t北京市东城区景山前街4号\nauthority\t北京市公安局东城分局\nbirth\t1990年3月7日\ncity\t东城区\n"
    "date\t2015.06.01-2035.06.01\ngender\t女\nid\t11010119900307002X\nname\t王芳\nprovince\t北京市\nrace\t汉\n";

const char kBankExpected[] =
    "BankName\t工商银行\nCardName\t牡丹灵通卡\nCardType\t借记卡\nVALIDFROM\t01/20\nVALIDTHRU\t12/25\n"
    "num\t6222021234567890128\n";

TEST(QmBANKOCR, ReadsTheBankFrame) {
    BankFolder f;
    QmBANKOCR ocr;
    // captureStdout keeps the load's progress lines out of the test log; the assertion inside
    // still fails the test.
    test_support::captureStdout([&] { ASSERT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 0); });
    ASSERT_NE(ocr.table(), nullptr);
    EXPECT_GT(ocr.table()->size(), 0u);
    std::map<std::string, QmBANKResult> result;
    // Format 1 is packed BGR, so the cv::Mat bytes are passed as they are.
    ASSERT_EQ(ocr.DoRecognize(f.frame.data, f.frame.cols, f.frame.rows, 1, result, ""), 0);
    std::string printed;
    for (const auto& field : result) printed += field.first + "\t" + field.second.texts[0] + "\n";
    EXPECT_EQ(printed, kBankExpected);
    std::string version;
    EXPECT_EQ(ocr.GetVersion(version), 0);
    EXPECT_EQ(version, "1.0.2.20240325.mobile.bank");
    // A refused frame leaves the result as it was.
    EXPECT_EQ(ocr.DoRecognize(nullptr, 10, 10, 1, result, ""), 26201);
    // Six is the number of lines in kBankExpected, from the first recognition.
    EXPECT_EQ(result.size(), 6u);
}

// Adding quality and region models to the config must load both of them and leave the recognized
// texts and boxes unchanged.
TEST(GeneralOCR, QualityAndRegionEntriesLoadAndLeaveTheResult) {
    BankFolder f;
    yolomodel::Spec spec;
    spec.input = 320;
    spec.imageWidth = 1024;
    spec.imageHeight = 1024;
    spec.letterbox = true;
    spec.boxes = {yolomodel::MakeBox(0, 512, 512, 900, 600)};
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(yolomodel::Build(spec, bytes, error)) << error;
    ASSERT_TRUE(test_support::writeFile(f.dir.file("quality.mnn"), bytes.data(), bytes.size()));
    ASSERT_TRUE(
        test_support::writeText(f.dir.file("anchors.json"), yolomodel::AnchorsJson(yolomodel::LetterboxAnchors())));
    std::string json = test_support::readText(f.config);
    // Inserting at index 1 puts the two keys right after the opening brace. Each key is followed
    // by a comma, so the original keys still parse.
    json.insert(1,
                "\"quality\": [{\"flag_use\": 1, \"model\": \"quality.mnn\", \"config\": \"anchors.json\"}], "
                "\"region\": [{\"model\": \"quality.mnn\", \"config\": \"anchors.json\"}], ");
    const std::string withModels = f.dir.file("full.json");
    ASSERT_TRUE(test_support::writeText(withModels, json));
    GeneralOCR plain, full;
    // Both loads run inside one capture, so their log lines can be searched afterwards.
    std::string out = test_support::captureStdout([&] {
        ASSERT_EQ(plain.InitFromFile(f.config.c_str(), 1, nullptr), 0);
        ASSERT_EQ(full.InitFromFile(withModels.c_str(), 1, nullptr), 0);
    });
    EXPECT_NE(out.find("[Info]: Start load quality model, " + f.dir.file("quality.mnn")), std::string::npos) << out;
    EXPECT_NE(out.find("[Info]: Start load region model, "), std::string::npos) << out;
    // Both flags are 1 for the config with the extra keys, and quality_loaded stays 0 without
    // them.
    EXPECT_EQ(full.quality_loaded, 1);
    EXPECT_EQ(full.region_loaded, 1);
    EXPECT_EQ(plain.quality_loaded, 0);
    std::map<std::string, ResultInner> a, b;
    std::vector<Region> ra, rb;
    plain.AnalyseImage(f.frame, a, ra, "");
    full.AnalyseImage(f.frame, b, rb, "");
    // The bare pipeline reads three fields from the bank frame, and the full pipeline must give
    // the same names, texts and boxes.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), a.size());
    for (const auto& field : a) {
        EXPECT_EQ(b[field.first].texts, field.second.texts);
        EXPECT_EQ(b[field.first].boxes, field.second.boxes);
    }
}

// A failed load drops the engine, so even a good config afterwards answers 26210. Recognition
// answers 26210 without touching the result, and ImageCapture still returns 0.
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
    // Null output pointers are acceptable here because, with no engine, ImageCapture forwards
    // nothing.
    EXPECT_EQ(ocr.ImageCapture(f.frame.data, f.frame.cols, f.frame.rows, 1, 0.5f, &score, nullptr, nullptr, nullptr),
              0);
    std::string version;
    EXPECT_EQ(ocr.GetVersion(version), 0);
    EXPECT_EQ(version, "1.0.2.20250714.mobile.Idcard");
}

TEST(QmIdcardOCR, ReadsFieldsThroughTheEngine) {
    BankFolder f; // its "num" line stands in for an ID field; the ID rules pass unknown fields through
    QmIdcardOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 0); });
    std::map<std::string, QmIdcardResult> result;
    ASSERT_EQ(ocr.DoRecognize(f.frame.data, f.frame.cols, f.frame.rows, 1, result, ""), 0);
    ASSERT_EQ(result.count("num"), 1u);
    EXPECT_EQ(result["num"].texts[0], "1362220212345678901285");
}

// Runs ocrkit to build a card folder for each kind, then runs cardocr on it in BGR and NV21 with
// one and four threads. Each run must print errorCode 0 and exactly the folder's expected lines.
TEST(CardocrTool, PrintsTheFieldsInEveryFormAndThreadCount) {
    const std::string tool = test_support::binaryRoot() + "/bin/cardocr";
    for (const auto& kind : {std::make_pair("bank", kBankExpected), std::make_pair("id", kIdExpected)}) {
        TempDir dir;
        auto made = test_support::runTool(dir, test_support::binaryRoot() + "/bin/ocrkit",
                                          {"card", dir.path(), "--kind", kind.first});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(test_support::readText(dir.file("expected.txt")), kind.second);
        if (std::string(kind.first) == "bank") {
            // The bank folder's bank.txt must read the same as the table kept under the source
            // tree's test data.
            EXPECT_EQ(test_support::readText(dir.file("bank.txt")),
                      test_support::readText(test_support::sourceRoot() + "/AutoEngine/tests/data/bank.txt"));
        }
        for (const char* format : {"bgr", "nv21"}) {
            for (const char* threads : {"1", "4"}) {
                auto r = test_support::runTool(dir, tool,
                                               {dir.file("ocr.json"), dir.file("frame.png"), "--kind", kind.first,
                                                "--format", format, "--threads", threads});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, std::string("errorCode 0\n") + kind.second)
                    << kind.first << " " << format << " " << threads;
            }
        }
    }
    BankFolder f;
    const std::string image = f.dir.file("frame.png");
    ASSERT_TRUE(cv::imwrite(image, f.frame));
    // Usage errors exit with 2: a missing or unknown --kind, an unknown format, or zero threads. A
    // missing image or config exits with 1, and --help exits with 0.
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
    for (const Case& c : cases) {
        auto r = test_support::runTool(f.dir, tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // A failed bank load still prints the code line, carrying the load error 26210 and no fields.
    auto failed = test_support::runTool(f.dir, tool, {f.dir.file("none.json"), image, "--kind", "bank"});
    EXPECT_EQ(failed.out, "errorCode 26210\n");
}

} // namespace

namespace {

// What a recognizer prints for the buffer: its code, then each field's first text.
template <class Ocr, class Result>
std::string RecognizedBy(const std::string& config, std::vector<unsigned char> buffer, const cv::Mat& frame,
                         int format) {
    // DoRecognize runs only when the load answers 0, so the printed code is either the load error
    // or the recognize code.
    Ocr ocr;
    std::map<std::string, Result> result;
    int code = -1;
    test_support::captureStdout([&] {
        code = ocr.LoadModel(config.c_str(), 1, "");
        if (code == 0) code = ocr.DoRecognize(buffer.data(), frame.cols, frame.rows, format, result, "");
    });
    std::string printed = "errorCode " + std::to_string(code) + "\n";
    // at(0) throws rather than reading past an empty texts list.
    for (const auto& field : result) printed += field.first + "\t" + field.second.texts.at(0) + "\n";
    return printed;
}

// What the card recognizer of the kind prints for the frame as a camera buffer of the format.
std::string Recognized(const std::string& kind, const std::string& config, const cv::Mat& frame, int format) {
    // The buffer is built once in the layout of format. RecognizedBy takes it by value, which
    // gives DoRecognize the mutable pointer it needs.
    const std::vector<unsigned char> buffer = ocrkit::EncodeFrame(frame, format);
    return kind == "bank" ? RecognizedBy<QmBANKOCR, QmBANKResult>(config, buffer, frame, format)
                          : RecognizedBy<QmIdcardOCR, QmIdcardResult>(config, buffer, frame, format);
}

// Describes one generated card: its kind, frame size, rotation angle, field overrides and the
// expected lines when they are fixed.
struct FrameCase {
    const char* kind;
    int width, height;
    double angle;
    std::vector<ocrkit::CardField> fields;
    const char* expected; // the lines the folder must expect, when fixed
    int inset = 0;        // the layout inside a margin
    bool idFront = false; // the printed ID front's layout
};

// Each frame read by its recognizer gives exactly the lines its folder expects.
void CheckFrames(const std::vector<FrameCase>& cases, bool real) {
    // Each case gets its own folder. The frame must have the requested size, expected.txt must
    // match what WriteCard returned, and recognition must print exactly those lines.
    for (const FrameCase& c : cases) {
        TempDir dir;
        ocrkit::CardSpec spec;
        spec.kind = c.kind;
        spec.width = c.width;
        spec.height = c.height;
        spec.angle = c.angle;
        spec.fields = c.fields;
        spec.realText = real;
        spec.inset = c.inset;
        spec.idFront = c.idFront;
        spec.fixtures = test_support::fixturesDir();
        cv::Mat frame;
        std::string expected, error;
        const std::string label = std::string(c.kind) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  " angle " + std::to_string(c.angle);
        ASSERT_TRUE(ocrkit::WriteCard(dir.path(), spec, frame, expected, error)) << label << ": " << error;
        ASSERT_EQ(frame.cols, c.width);
        ASSERT_EQ(frame.rows, c.height);
        // A null expected skips only the fixed-text check, for overrides whose output isn't
        // spelled out here; the file and recognition checks still run.
        if (c.expected != nullptr) {
            EXPECT_EQ(expected, c.expected) << label;
        }
        EXPECT_EQ(test_support::readText(dir.file("expected.txt")), expected);
        // NV21 needs even sides, so even frames go through format 4 and odd ones, such as 1080 x
        // 1921, fall back to BGR, format 1.
        const int format = c.width % 2 == 0 && c.height % 2 == 0 ? 4 : 1;
        EXPECT_EQ(Recognized(c.kind, dir.file("ocr.json"), frame, format), "errorCode 0\n" + expected) << label;
    }
}

// Overrides four ID fields. The expected lines show the address parts joined, the hyphen in the
// name turned into a middle dot and the date rewritten, while untouched fields keep the default
// values.
const std::vector<ocrkit::CardField> kOtherId = {{"address", "广东省深圳市|南山区1号"},
                                                 {"name", "阿卜杜-热合曼"},
                                                 {"gender", "男"},
                                                 {"date", "2016年01月02日-长期"}};
const char kOtherIdExpected[] =
    "address\t广东省深圳市南山区1号\nauthority\t北京市公安局东城分局\nbirth\t1990年3月7日\ncity\t深圳市\n"
    "date\t2016.01.02-长期\ngender\t男\nid\t11010119900307002X\nname\t阿卜杜·热合曼\nprovince\t广东省\nrace\t汉\n";

// The printed front inside the 30-pixel margin of a straightened 930 x 600 card.
const char kIdFrontExpected[] =
    "address\t北京市东城区景山前街4号\nbirth\t1990年3月7日\ncity\t东城区\ngender\t女\n"
    "id\t11010119900307002X\nname\t王晓芳\nprovince\t北京市\nrace\t汉\n";

// The engine alone sees eight fields, with the address split over two lines, while the recognizer
// prints the ten lines of kIdExpected.
TEST(CardFrames, IdFrameGivesTheEightFieldsWithTheAddressOnTwoLines) {
    TempDir dir;
    ocrkit::CardSpec spec;
    spec.kind = "id";
    cv::Mat frame;
    std::string expected, error;
    ASSERT_TRUE(ocrkit::WriteCard(dir.path(), spec, frame, expected, error)) << error;
    EXPECT_EQ(expected, kIdExpected);
    GeneralOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.InitFromFile(dir.file("ocr.json").c_str(), 1, nullptr), 0); });
    std::map<std::string, ResultInner> lines;
    std::vector<Region> regions;
    ocr.AnalyseImage(frame, lines, regions, "");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines["address"].texts, (std::vector<std::string>{"北京市东城区", "景山前街4号"}));
    EXPECT_EQ(Recognized("id", dir.file("ocr.json"), frame, 4), std::string("errorCode 0\n") + kIdExpected);
}

// Band frames cover square, landscape, rotated and odd-height sizes. The 640 x 480 case overrides
// the number and expiry without a fixed expectation.
TEST(CardFrames, BandFramesReadAsDrawn) {
    CheckFrames({{"bank", 1024, 1024, 0.0, {}, kBankExpected},
                 {"bank", 640, 480, 0.0, {{"num", "99943674212345678903"}, {"VALIDTHRU", "0931"}}, nullptr},
                 {"bank", 1280, 960, -8.0, {}, kBankExpected},
                 {"id", 1920, 1080, 5.0, {}, kIdExpected},
                 {"id", 1080, 1921, 0.0, kOtherId, kOtherIdExpected}},
                false);
}

// Repeats the frame checks with rendered text, so it needs the text-line model, its dictionary and
// the card font, and skips when the dictionary or font is absent.
TEST(CardFrames, RealTextFramesReadLikeBands) {
    REQUIRE_FIXTURE("ocr/textline/textline_rec.mnn");
    if (!test_support::fixtureExists("ocr/textline/dict.txt") || !std::ifstream(ocrkit::DefaultCardFont()).good()) {
        GTEST_SKIP() << "no font " << ocrkit::DefaultCardFont();
    }
    // The last case draws the printed ID front inside a 30-pixel inset, which reads eight lines
    // with no authority or date.
    CheckFrames({{"bank", 1024, 1024, 0.0, {}, kBankExpected},
                 {"id", 1024, 1024, 0.0, {}, kIdExpected},
                 {"id", 1920, 1080, -6.0, kOtherId, kOtherIdExpected},
                 {"id", 930, 600, 0.0, {}, kIdFrontExpected, 30, true}},
                true);
}

} // namespace

// Every side file of an OCR folder counts: missing, empty or random, or the detector and the
// recognizer swapped, the load answers the load error; so does a thread count out of range.
TEST(QmBANKOCR, RefusesAFolderWithABrokenSideFile) {
    struct Case {
        const char* name;
        const char* file;    // relative to the folder
        const char* content; // nullptr: the file is removed
    };
    const std::string random("\x9c\x01\xff\x3a\x00\x7f zz", 9);
    const Case cases[] = {
        {"bank table missing", "bank.txt", nullptr},
        {"bank table empty", "bank.txt", ""},
        {"bank table random", "bank.txt", random.c_str()},
        {"decoder configuration missing", "det.json", nullptr},
        {"decoder configuration empty", "det.json", ""},
        {"decoder configuration random", "det.json", random.c_str()},
        {"field list missing", "fields.txt", nullptr},
        {"field list empty", "fields.txt", "\n"},
        {"field list random", "fields.txt", "zq\x01 xx"},
        {"dictionary empty", "bands1/dict.txt", ""},
        {"dictionary random", "bands1/dict.txt", random.c_str()},
        {"recognizer configuration random", "bands1/rec.json", random.c_str()},
    };
    // Each case starts from a fresh folder and changes exactly one side file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BankFolder f;
        const std::string path = f.dir.file(c.file);
        // The file must already exist, so a case whose path doesn't match the folder fails here
        // instead of passing without testing anything.
        ASSERT_TRUE(std::ifstream(path).good()) << path;
        if (c.content == nullptr) {
            ASSERT_EQ(std::remove(path.c_str()), 0);
        } else {
            ASSERT_TRUE(test_support::writeText(path, c.content));
        }
        QmBANKOCR ocr;
        // Both streams are captured so the load's messages stay out of the test log.
        test_support::captureStdout(
            [&] { test_support::captureStderr([&] { EXPECT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 26210); }); });
    }
    {
        // Real model files placed in each other's slot must also be refused, not only broken or
        // missing ones.
        SCOPED_TRACE("detector and recognizer swapped");
        BankFolder f;
        const auto det = test_support::readFile(f.dir.file("det.mnn"));
        const auto rec = test_support::readFile(f.dir.file("bands1/rec.mnn"));
        ASSERT_TRUE(test_support::writeFile(f.dir.file("det.mnn"), rec.data(), rec.size()));
        ASSERT_TRUE(test_support::writeFile(f.dir.file("bands1/rec.mnn"), det.data(), det.size()));
        QmBANKOCR ocr;
        test_support::captureStdout(
            [&] { test_support::captureStderr([&] { EXPECT_EQ(ocr.LoadModel(f.config.c_str(), 1, ""), 26210); }); });
    }
    BankFolder f;
    // Counts below the range, one past kMaxThreads and a huge count all answer 26210 before any
    // file is read.
    for (const int threads : {0, -1, QmAutoEngineOCR::kMaxThreads + 1, 1 << 30}) {
        QmBANKOCR ocr;
        test_support::captureStderr([&] { EXPECT_EQ(ocr.LoadModel(f.config.c_str(), threads, ""), 26210) << threads; });
    }
}
