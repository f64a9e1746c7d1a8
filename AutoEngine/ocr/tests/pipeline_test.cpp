// The OCR pipeline and engine facade on tool-written detector and band models.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "GeneralOCR.h"
#include "QmAutoEngineOCR.h"
#include "ocrkit_models.h"
#include "test_support/support.h"

namespace {

using test_support::TempDir;

// The same alphabet goes to WriteBandsFolder and to DrawBandLine, so the recognizer's dictionary
// and the drawn glyphs agree; any text drawn in these tests uses only these ten digits.
const std::vector<std::string> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

// A 512 x 512 frame whose "num" line (square box (8,64)-(248,76), image box
// (16,128)-(496,152)) holds band text, and an OCR folder that reads it.
struct Folder {
    // The folder holds the detector, band and configuration files together, and ocr.json names the
    // others by bare file name.
    TempDir dir;
    std::string config;

    // recognize, when given, replaces the whole default recognize array; extra is pasted right
    // after card_type and before detect, so it must be complete key-value pairs ending with a
    // comma.
    explicit Folder(const std::string& recognize = "", const std::string& extra = "") {
        ocrkit::EastSpec spec;
        spec.side = 256;
        spec.fields = {"num", "name"};
        ocrkit::EastBox b;
        b.field = "num";
        // Points run top-left, top-right, bottom-right, bottom-left, and 0.9 is the score
        // ReadsTheFrame expects back for the line.
        const float pts[8] = {8, 64, 248, 64, 248, 76, 8, 76};
        std::copy(pts, pts + 8, b.points);
        b.score = 0.9f;
        spec.boxes = {b};
        std::string error;
        // EXPECT rather than ASSERT because a constructor cannot return from the test; a failed
        // write is recorded and the folder is still built.
        EXPECT_TRUE(ocrkit::WriteEastFolder(dir.path(), spec, error)) << error;
        EXPECT_TRUE(ocrkit::WriteBandsFolder(dir.path(), kDigits, error)) << error;
        config = dir.file("ocr.json");
        const std::string rec = recognize.empty()
                                    ? "[{\"name\": \"num\", \"model\": \"rec.mnn\", \"dict\": \"dict.txt\", "
                                      "\"config\": \"rec.json\"}]"
                                    : recognize;
        // card_type 1 is what ReadsTheFrame reads back from the loaded pipeline.
        test_support::writeText(config, "{\"card_type\": 1, " + extra +
                                            "\"detect\": [{\"model\": \"det.mnn\", \"config\": \"det.json\", "
                                            "\"dict\": \"fields.txt\"}], \"recognize\": " +
                                            rec + "}");
    }
};

cv::Mat Frame(const std::string& text) {
    cv::Mat frame(512, 512, CV_8UC3, cv::Scalar::all(255));
    cv::Mat line;
    std::string error;
    EXPECT_TRUE(ocrkit::DrawBandLine(kDigits, text, 28, line, error)) << error;
    // The drawn line's top row, 126, sits two above the box's top at 128, so the detector's fixed
    // box lies over the text; a line too wide for the 496 columns right of x 16 makes the ROI
    // invalid and OpenCV throws.
    line.copyTo(frame(cv::Rect(16, 126, line.cols, line.rows)));
    return frame;
}

// Each case writes its JSON into ok's folder, so bare names like det.mnn find the files Folder
// wrote there, while none.mnn names a file that does not exist.
TEST(GeneralOCR, ConfigurationTable) {
    Folder ok;
    struct Case {
        const char* what;
        std::string json; // empty: no file
        int code;
        const char* err; // expected standard error
        const char* out; // a line expected on standard output
    } cases[] = {
        {"missing", "", 26210, "[Error]: Read ocr config json file error!!!\n\n", ""},
        {"not json", "{", 26210, "[Error]: Read ocr config json file error!!!\n\n", ""},
        {"empty recognize", "{\"detect\": [{\"model\": \"det.mnn\"}], \"recognize\": []}", 26210, "",
         "[Info]: Start load textline detect model"},
        {"no detect", "{\"recognize\": [{\"name\": \"num\"}]}", 26210, "",
         "[Error]: Load textline detect model error!\n"},
        {"detect object", "{\"detect\": {\"model\": \"det.mnn\"}}", 26210,
         "[Error]: Read ocr config json file error!!!\n\n", ""},
        {"number path", "{\"detect\": [{\"model\": 5}]}", 26210, "[Error]: Read ocr config json file error!!!\n\n", ""},
        {"bad detector", "{\"detect\": [{\"model\": \"none.mnn\"}], \"recognize\": [{\"name\": \"num\"}]}", 26210, "",
         "[Error]: Load textline detect model error!!!"},
        {"bad recognizer",
         "{\"detect\": [{\"model\": \"det.mnn\"}], \"recognize\": [{\"name\": \"num\", \"model\": \"none.mnn\"}]}",
         26210, "", "[Error]: Load textline recognize model error!!!"},
        {"quality off",
         "{\"quality\": [{\"flag_use\": 0}], \"detect\": [{\"model\": \"det.mnn\", \"config\": \"det.json\", "
         "\"dict\": \"fields.txt\"}], \"recognize\": [{\"name\": \"num\", \"model\": \"rec.mnn\"}]}",
         0, "", "[Warning]: Quality model flag_use 0 !\n"},
    };
    for (const Case& c : cases) {
        // &c - cases is the case's index, giving each case its own file; the missing case writes
        // nothing, so its file is absent.
        const std::string path = ok.dir.file(std::string("case_") + std::to_string(&c - cases) + ".json");
        if (!c.json.empty()) test_support::writeText(path, c.json);
        GeneralOCR ocr;
        int code = -1;
        std::string out;
        // Standard error is compared whole, while standard output is only searched for c.out; an
        // empty c.out is always found, so those cases check only the error text.
        const std::string err = test_support::captureStderr(
            [&] { out = test_support::captureStdout([&] { code = ocr.InitFromFile(path.c_str(), 1, nullptr); }); });
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_NE(out.find(c.out), std::string::npos) << c.what << ": " << out;
        // Whichever step fails, a failed InitFromFile leaves no model behind: all three pointers
        // are null.
        if (code != 0) {
            EXPECT_EQ(ocr.detect_model, nullptr) << c.what;
            EXPECT_EQ(ocr.recognize_model, nullptr) << c.what;
            EXPECT_EQ(ocr.quality_model, nullptr) << c.what;
        } else {
            // Only the quality off case succeeds: flag_use 0 skips the quality model, yet the
            // detector and recognizer load.
            EXPECT_EQ(ocr.quality_loaded, 0);
            EXPECT_NE(ocr.recognize_model, nullptr);
        }
    }
}

TEST(GeneralOCR, ReadsTheFrame) {
    Folder f;
    GeneralOCR ocr;
    std::string out =
        test_support::captureStdout([&] { EXPECT_EQ(ocr.InitFromFile(f.config.c_str(), 1, nullptr), 0); });
    EXPECT_EQ(ocr.card_type, 1);
    cv::Mat frame = Frame("62220200");
    std::map<std::string, ResultInner> result;
    std::vector<Region> regions;
    EXPECT_EQ(ocr.AnalyseImage(frame, result, regions, ""), 0);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result["num"].texts.size(), 1u);
    EXPECT_EQ(result["num"].texts[0], "62220200");
    // The score is the 0.9 written into the detector spec, and boxes[0][2], the bottom-right
    // corner, is 248 on the 256 square doubled to 496.
    EXPECT_FLOAT_EQ(result["num"].scores[0], 0.9f);
    EXPECT_NEAR(result["num"].boxes[0][2].x, 496, 1);
    ASSERT_EQ(regions.size(), 1u);
    // With no region entry in the configuration, the single region is the whole frame, so its
    // third corner is (512, 512).
    EXPECT_EQ(regions[0][2], cv::Point2f(512, 512));
    // Nothing found: an empty map.
    cv::Mat white(512, 512, CV_8UC3, cv::Scalar::all(255));
    // result still held num from the call before, so an empty map here shows AnalyseImage replaces
    // the map rather than adding to it.
    EXPECT_EQ(ocr.AnalyseImage(white, result, regions, ""), 0);
    EXPECT_TRUE(result.empty());
    GeneralOCR none;
    // An OCR with no models loaded answers 0 and an empty map, not an error code.
    EXPECT_EQ(none.AnalyseImage(frame, result, regions, ""), 0);
    EXPECT_TRUE(result.empty());
}

// Each case places one box and checks the crop that the field's margins give, clipped to the 400 x
// 300 image.
TEST(GeneralOCR, MarginsAndCrops) {
    cv::Mat image(300, 400, CV_8UC3, cv::Scalar::all(255));
    GeneralOCR ocr;
    auto quad = [](int x, int y, int w, int h) {
        return std::vector<cv::Point_<int>>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    };
    // Worked numbers for name with box 50,50 100x80: the crop starts 8 left and 4 above, grows to
    // 88 high and to 268 wide, so 160 extra lies to the right; moved to x 250 the crop stops at
    // the image edge, 400 - 242 = 158; at 120 wide the right margin is only 8, giving 136.
    struct Case {
        const char* field;
        int x, y, w, h;
        cv::Rect crop;
    } cases[] = {
        {"name", 50, 50, 100, 80, {42, 46, 268, 88}},
        {"name", 250, 50, 100, 80, {242, 46, 158, 88}},
        {"name", 50, 50, 120, 80, {42, 46, 136, 88}},
        {"title1_fcz", 100, 100, 100, 40, {94, 94, 112, 52}},
        {"num", 100, 100, 100, 20, {80, 99, 140, 22}},
        {"Owner_Vehicle", 100, 100, 100, 20, {100, 100, 100, 20}},
        {"Address_Vehicle", 100, 100, 100, 20, {100, 100, 100, 22}},
        {"Name", 100, 100, 100, 20, {98, 99, 83, 22}},
    };
    // For num the box widens by 20 on each side and 1 above and below; Owner_Vehicle keeps the box
    // as it is; Address_Vehicle grows 2 rows downward only.
    for (const Case& c : cases) {
        LineCorners corners;
        corners[c.field] = quad(c.x, c.y, c.w, c.h);
        LineCrops crops;
        ocr.DetectLineToRecognLine(image, corners, crops);
        ASSERT_EQ(crops[c.field].size(), 1u) << c.field;
        const cv::Mat& crop = crops[c.field][0];
        EXPECT_EQ(crop.cols, c.crop.width) << c.field << " " << c.w;
        EXPECT_EQ(crop.rows, c.crop.height) << c.field << " " << c.w;
        // The Name crop, 83 wide for a 100-wide box, is not checked as a view; every other crop
        // must start inside image's own buffer at the crop's top-left pixel.
        if (std::string(c.field) != "Name") {
            cv::Size whole;
            cv::Point at;
            crop.locateROI(whole, at);
            EXPECT_EQ(crop.data, image.ptr(c.crop.y, c.crop.x)) << c.field;
        }
    }
    // FieldMargins gives per-side margins for a field name; these three names check one side each.
    const auto m = GeneralOCR::FieldMargins("registerday_hkb", 10, 10);
    EXPECT_DOUBLE_EQ(m.left, 0.8);
    EXPECT_DOUBLE_EQ(GeneralOCR::FieldMargins("IssueDate_Vehicle", 10, 10).right, 0.6);
    EXPECT_DOUBLE_EQ(GeneralOCR::FieldMargins("FullNameEn_macao", 10, 10).top, 0.2);
}

TEST(GeneralOCR, TurnedLinesAreStraightened) {
    GeneralOCR ocr;
    cv::Mat image(300, 400, CV_8UC3, cv::Scalar::all(255));
    cv::Mat adjusted;
    cv::Rect rect;
    // A quad whose top edge slopes only 2 pixels over 200 is not straightened: the adjusted image
    // shares image's data, and rect is its bounding box, x 50 to 250 and y 50 to 82, so 200 x 32.
    ocr.AdjustImage(image, adjusted, {{50, 50}, {250, 52}, {250, 82}, {50, 80}}, rect);
    EXPECT_EQ(adjusted.data, image.data);
    EXPECT_EQ(rect, cv::Rect(50, 50, 200, 32));

    // A band line turned by 5 degrees, read through the pipeline's cut.
    Folder f;
    ASSERT_EQ(test_support::captureStdout([&] { ocr.InitFromFile(f.config.c_str(), 1, nullptr); }).empty(), false);
    cv::Mat line;
    std::string error;
    ASSERT_TRUE(ocrkit::DrawBandLine(kDigits, "905", 40, line, error));
    cv::Mat canvas(400, 500, CV_8UC3, cv::Scalar::all(255));
    line.copyTo(canvas(cv::Rect(100, 180, line.cols, line.rows)));
    const cv::Point2f centre(100 + line.cols / 2.0f, 200);
    // In OpenCV a negative angle turns clockwise, so the line is turned 5 degrees clockwise about
    // its middle.
    const cv::Mat M = cv::getRotationMatrix2D(centre, -5.0, 1.0);
    cv::Mat turned;
    cv::warpAffine(canvas, turned, M, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    std::vector<cv::Point_<int>> corners;
    // The box corners, rows 188 to 212 around the untouched line, go through the same matrix so
    // the quad follows the turned text; the int cast truncates each coordinate.
    for (cv::Point2f p : {cv::Point2f(100, 188), cv::Point2f(100 + line.cols, 188), cv::Point2f(100 + line.cols, 212),
                          cv::Point2f(100, 212)}) {
        const double x = M.at<double>(0, 0) * p.x + M.at<double>(0, 1) * p.y + M.at<double>(0, 2);
        const double y = M.at<double>(1, 0) * p.x + M.at<double>(1, 1) * p.y + M.at<double>(1, 2);
        corners.emplace_back(static_cast<int>(x), static_cast<int>(y));
    }
    LineCorners lc;
    lc["date"] = corners;
    LineCrops crops;
    // The cut must undo the turn well enough for the recognizer to read 905.
    ocr.DetectLineToRecognLine(turned, lc, crops);
    ASSERT_EQ(crops["date"].size(), 1u);
    // Folder configures one recognizer, so begin() is it; it is applied to the date crop even
    // though its entry is named num.
    TextLineRecogDL* rec = ocr.recognize_model->recognizers.begin()->second;
    std::string text, field = "date";
    rec->RecogTextLine(crops["date"][0], text, field);
    EXPECT_EQ(text, "905") << crops["date"][0].size;
}

TEST(GeneralOCR, TextsStayOnTheirLines) {
    Folder f;
    GeneralOCR ocr;
    test_support::captureStdout([&] { ASSERT_EQ(ocr.InitFromFile(f.config.c_str(), 1, nullptr), 0); });
    // Three "num" lines whose middle one is too small to cut.
    cv::Mat image(300, 600, CV_8UC3, cv::Scalar::all(255));
    cv::Mat one, three;
    std::string error;
    ASSERT_TRUE(ocrkit::DrawBandLine(kDigits, "12", 30, one, error));
    ASSERT_TRUE(ocrkit::DrawBandLine(kDigits, "34", 30, three, error));
    one.copyTo(image(cv::Rect(200, 20, one.cols, one.rows)));
    three.copyTo(image(cv::Rect(200, 200, three.cols, three.rows)));
    LineCorners corners;
    corners["num"] = {{200, 21},  {350, 21},  {350, 49},  {200, 49},  {300, 100}, {300, 100},
                      {300, 100}, {300, 100}, {200, 201}, {350, 201}, {350, 229}, {200, 229}};
    LineScores scores;
    scores["num"] = {0.5f, 0.6f, 0.7f};
    LineCrops crops;
    LineIndices lines;
    ocr.DetectLineToRecognLine(image, corners, crops, lines);
    EXPECT_EQ(lines["num"], (std::vector<int>{0, 2}));
    LineTexts cropTexts;
    ocr.recognize_model->RecognizeTextLine(crops, cropTexts, "");
    EXPECT_EQ(cropTexts["num"], (std::vector<std::string>{"12", "34"}));
    // Placed by line index, the third text stays on the third box.
    LineTexts texts;
    // texts is indexed by line, not by crop, so the middle entry stands for the line that gave no
    // crop.
    texts["num"] = {"12", "***Empty***", "34"};
    std::map<std::string, ResultInner> result;
    ocr.ConvertOutResult(corners, scores, texts, result);
    EXPECT_EQ(result["num"].texts, (std::vector<std::string>{"12", "34"}));
    EXPECT_EQ(result["num"].scores, (std::vector<float>{0.5f, 0.7f}));
    EXPECT_EQ(result["num"].boxes[1][0], cv::Point(200, 201));
}

TEST(QmAutoEngineOCR, RawBuffers) {
    // RawBufferToBgr scales so the longer side is at most 2000: 4000 x 3000 halves to 2000 x 1500,
    // and 2001 x 10 gives 10 x 2000 / 2001 = 9.995, truncated to 9.
    std::vector<char> big(4000 * 3000 * 3, 0);
    cv::Mat m = QmAutoEngineOCR::RawBufferToBgr(big.data(), 4000, 3000, 1);
    EXPECT_EQ(m.size(), cv::Size(2000, 1500));
    std::vector<char> wide(2001 * 10 * 3, 0);
    EXPECT_EQ(QmAutoEngineOCR::RawBufferToBgr(wide.data(), 2001, 10, 1).size(), cv::Size(2000, 9));
    std::vector<char> square(2000 * 2000, 0);
    // Format 0 is given one byte per pixel, 2000 x 2000 bytes, and a side of exactly 2000 is not
    // scaled.
    EXPECT_EQ(QmAutoEngineOCR::RawBufferToBgr(square.data(), 2000, 2000, 0).size(), cv::Size(2000, 2000));
    std::vector<char> small(64 * 48 * 3, 7);
    cv::Mat wrapped = QmAutoEngineOCR::RawBufferToBgr(small.data(), 64, 48, 1);
    // A small frame in format 1 is wrapped, not copied: the Mat points at the caller's buffer,
    // which must outlive it.
    EXPECT_EQ(wrapped.data, reinterpret_cast<unsigned char*>(small.data()));
    // Refused, each giving an empty Mat: format 6, width 0, a width of 63 under format 4 and a
    // height of 47 under format 5.
    EXPECT_TRUE(QmAutoEngineOCR::RawBufferToBgr(small.data(), 64, 48, 6).empty());
    EXPECT_TRUE(QmAutoEngineOCR::RawBufferToBgr(small.data(), 0, 48, 1).empty());
    EXPECT_TRUE(QmAutoEngineOCR::RawBufferToBgr(small.data(), 63, 48, 4).empty());
    EXPECT_TRUE(QmAutoEngineOCR::RawBufferToBgr(small.data(), 64, 47, 5).empty());
}

TEST(QmAutoEngineOCR, RecognizesEveryFormatAndScalesBack) {
    Folder f;
    QmAutoEngineOCR engine;
    test_support::captureStdout([&] { ASSERT_EQ(engine.LoadModel(f.config.c_str(), 1, ""), 0); });
    const cv::Mat frame = Frame("3141");
    // Each of formats 0 to 5 encodes the same frame and must read 3141; corners holds the four
    // corners of the frame's region.
    for (int format = 0; format <= 5; ++format) {
        std::vector<unsigned char> buffer = ocrkit::EncodeFrame(frame, format);
        std::map<std::string, FieldResult> fields;
        std::vector<std::pair<int, int>> corners;
        EXPECT_EQ(engine.DoRecognize(buffer.data(), 512, 512, format, fields, corners, ""), 0) << format;
        ASSERT_EQ(fields.count("num"), 1u) << format;
        EXPECT_EQ(fields["num"].texts, (std::vector<std::string>{"3141"})) << format;
        EXPECT_EQ(corners.size(), 4u);
    }
    // A 4000 x 4000 frame is analysed at 2000 x 2000; corners come back doubled.
    cv::Mat large;
    cv::resize(frame, large, cv::Size(4000, 4000), 0, 0, cv::INTER_NEAREST);
    std::map<std::string, FieldResult> fields;
    std::vector<std::pair<int, int>> corners;
    std::map<std::string, std::vector<FieldData>> lines;
    EXPECT_EQ(engine.DoRecognize(large.data, 4000, 4000, 1, fields, corners, ""), 0);
    ASSERT_EQ(fields["num"].pts3.size(), 1u);
    // 496 on the 512 frame scales to 496 x 4000 / 512 = 3875 in integer arithmetic; the 8-pixel
    // tolerance covers what the 2000-pixel analysis loses.
    EXPECT_NEAR(fields["num"].pts3[0].first, 496 * 4000 / 512, 8);
    EXPECT_EQ(corners[2], std::make_pair(4000, 4000));
    // The overload filling FieldData lines must agree with the FieldResult one, text and third
    // point alike.
    EXPECT_EQ(engine.DoRecognize(large.data, 4000, 4000, 1, lines, corners, ""), 0);
    ASSERT_EQ(lines["num"].size(), 1u);
    EXPECT_EQ(lines["num"][0].text, fields["num"].texts[0]);
    EXPECT_EQ(lines["num"][0].points[2], fields["num"].pts3[0]);
    // Refused buffers leave the map as it was.
    EXPECT_EQ(engine.DoRecognize(nullptr, 512, 512, 1, fields, corners, ""), 26201);
    EXPECT_EQ(engine.DoRecognize(large.data, 512, 512, 6, fields, corners, ""), 26211);
    EXPECT_EQ(engine.DoRecognize(large.data, 0, 512, 1, fields, corners, ""), 26211);
    EXPECT_EQ(fields.count("num"), 1u);
    std::string version;
    EXPECT_EQ(engine.GetLibVersion(version), 0);
    EXPECT_EQ(version, "1.0.1.20240130");
    EXPECT_EQ(engine.DestoryModel(), 0);
}

TEST(QmAutoEngineOCR, FailedLoadIsFinal) {
    TempDir dir;
    QmAutoEngineOCR engine;
    std::string missing = dir.file("none.json");
    test_support::captureStderr([&] { EXPECT_EQ(engine.LoadModel(missing.c_str(), 1, ""), 26210); });
    EXPECT_EQ(engine.pipeline(), nullptr);
    Folder f;
    // Even a folder that loads elsewhere is refused with 26210 once a load has failed on this
    // engine.
    EXPECT_EQ(engine.LoadModel(f.config.c_str(), 1, ""), 26210);
    std::vector<unsigned char> frame(64 * 64 * 3, 255);
    std::map<std::string, FieldResult> fields;
    fields["keep"] = FieldResult();
    std::vector<std::pair<int, int>> corners;
    // DoRecognize after the failed load answers 26210 without touching fields, so the keep entry
    // set beforehand survives; DestoryModel still answers 0.
    EXPECT_EQ(engine.DoRecognize(frame.data(), 64, 64, 1, fields, corners, ""), 26210);
    EXPECT_EQ(fields.count("keep"), 1u);
    EXPECT_EQ(engine.DestoryModel(), 0);
}

} // namespace

namespace {

TEST(GeneralOCR, UncalledForms) {
    Folder f;
    GeneralOCR ocr;
    // ShowForDebug answers 1 before anything is loaded.
    EXPECT_EQ(ocr.ShowForDebug(), 1);
    // No quality model: ImageCapture touches nothing.
    cv::Mat frame = Frame("62220200");
    float score = 7.f;
    unsigned char* pixels = nullptr;
    // The 7 and the null pointer act as sentinels: any write by ImageCapture would change them.
    EXPECT_EQ(ocr.ImageCapture(frame, 0.2f, 0.5f, &score, &pixels, nullptr, nullptr), 0);
    EXPECT_EQ(score, 7.f);
    EXPECT_EQ(pixels, nullptr);
    test_support::captureStdout([&] { ASSERT_EQ(ocr.InitFromFile(f.config.c_str(), 1, nullptr), 0); });

    // The staged analysis keeps every line (no region model: corners as detected).
    std::map<std::string, ResultInner> result;
    std::vector<Region> regions;
    const std::string out =
        test_support::captureStdout([&] { EXPECT_EQ(ocr.AnalyseImageBefore(frame, result, regions), 0); });
    EXPECT_NE(out.find("[Info]: Recognize success...."), std::string::npos);
    ASSERT_EQ(result["num"].texts.size(), 1u);
    EXPECT_EQ(result["num"].texts[0], "62220200");
    ASSERT_EQ(regions.size(), 1u);

    // Batch: one empty map per image.
    std::vector<std::map<std::string, ResultInner>> results(1);
    // results starts with one map, so three afterwards shows it is resized to the number of
    // images.
    test_support::captureStdout([&] { ocr.AnalyseImageBatch({frame, frame, frame}, results); });
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_TRUE(r.empty());

    // Encode gathers lines of all images with their image index; decode hands them back.
    std::vector<LineCorners> cornerMaps(2);
    cornerMaps[0]["num"] = {{10, 10}, {60, 10}, {60, 30}, {10, 30}};
    cornerMaps[1]["num"] = {{20, 20}, {80, 20}, {80, 40}, {20, 40}};
    std::vector<cv::Mat> images = {frame, frame};
    GeneralOCR::FieldBoxes boxes;
    LineIndices indices;
    LineCrops crops;
    const std::string encoded =
        test_support::captureStdout([&] { ocr.EncodeFieldRecognLine(cornerMaps, images, boxes, indices, crops); });
    EXPECT_EQ(encoded, "vec size 2\nimage_id 0\nimage_id 1\n");
    // indices holds, per crop, the index of its source image: the num line of image 0, then that
    // of image 1.
    EXPECT_EQ(indices["num"], (std::vector<int>{0, 1}));
    EXPECT_EQ(crops["num"].size(), 2u);
    LineTexts texts;
    texts["num"] = {"a", "b"};
    std::vector<std::map<std::string, ResultInner>> decoded(2);
    const std::string errors = test_support::captureStdout([&] {
        // With {1, 5}, image 0's text a lands in decoded[1], while 5 lies past decoded's two maps
        // and prints the source-index error.
        ocr.DecodeFieldRecognLine(texts, indices, boxes, {1, 5}, decoded);
    });
    EXPECT_EQ(errors, "Src idx map error!!!\n");
    EXPECT_EQ(decoded[1]["num"].texts, (std::vector<std::string>{"a"}));
    const std::string region =
        test_support::captureStdout([&] { ocr.DecodeFieldRecognLine(texts, indices, boxes, {0}, decoded); });
    EXPECT_EQ(region, "Region idx map error!!!\n");

    // ParseRegionConfig: a missing file is ignored, a broken one reported.
    test_support::writeText(f.dir.file("broken.json"), "{");
    EXPECT_EQ(test_support::captureStderr([&] { ocr.ParseRegionConfig(f.dir.file("none.json")); }), "");
    EXPECT_EQ(test_support::captureStderr([&] { ocr.ParseRegionConfig(f.dir.file("broken.json")); }),
              "[Error]: Read ocr config json file error!!!\n\n");
}

} // namespace
