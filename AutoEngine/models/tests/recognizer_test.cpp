// CTC recognizer and its registry: decoding rules, output layouts, the band
// models end to end, and the real recognizer of the fixtures.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "QmRecognizeBaseModel.h"
#include "TextLineRecogDL.h"
#include "ocrkit_models.h"
#include "test_support/support.h"

namespace {

using test_support::TempDir;

// Recognizers without a network whose dictionary maps label i to the letter
// 'a' + i - 1, label 94 to "_" and, with the separator, label 95 to "·".
TextLineRecogDL& LettersDict(bool withSeparator) {
    // Checks TextLineRecogDL, which turns label sequences or score rows into text through a
    // dictionary and per-field rules, reads its dictionary and JSON configuration, and maps
    // network output tensors to labels. It also checks QmRecognizeBaseModel, which loads one
    // recognizer per model path and sends each field's crops to it. The decoding tests use
    // recognizers without a network, built once here and shared by all tests. The end-to-end tests
    // draw lines with ocrkit's band models and read them back at several heights and stretches.
    // The fixture tests run only when the real model files exist.
    static TextLineRecogDL dicts[2];
    // Index 1 holds the dictionary with the separator; the ready flags make the first call build
    // each one and later calls return it unchanged, so tests must not alter them.
    static bool ready[2] = {false, false};
    TextLineRecogDL& r = dicts[withSeparator ? 1 : 0];
    if (!ready[withSeparator ? 1 : 0]) {
        // The dictionary starts empty and is then filled with "character label" lines; for
        // example, i = 3 gives "c 3".
        r.loaddict("");
        std::vector<std::string> lines;
        for (int i = 1; i <= 26; ++i) lines.push_back(std::string(1, char('a' + i - 1)) + " " + std::to_string(i));
        lines.push_back("_ 94");
        if (withSeparator) lines.push_back("· 95");
        r.AddDictLines(lines);
        ready[withSeparator ? 1 : 0] = true;
    }
    return r;
}

TextLineRecogDL& Letters() {
    return LettersDict(true);
}

// By default the dictionary with the separator is used; GetLabelseqs fills text, which is
// returned.
std::string Decode(const std::vector<int>& labels, std::string field, bool withSeparator = true) {
    std::string text;
    LettersDict(withSeparator).GetLabelseqs(labels, text, field);
    return text;
}

// The cases fit a width scaled by 32 over the first argument and rounded up to a multiple of four:
// 300·32/48 is exactly 200, while 301·32/48 ≈ 200.7 becomes 204. A zero argument gives 0.
TEST(TextLineRecogDL, InputWidthRoundsUpToFour) {
    EXPECT_EQ(TextLineRecogDL::InputWidth(48, 300), 200);
    EXPECT_EQ(TextLineRecogDL::InputWidth(48, 301), 204);
    EXPECT_EQ(TextLineRecogDL::InputWidth(32, 4), 4);
    EXPECT_EQ(TextLineRecogDL::InputWidth(0, 10), 0);
    EXPECT_EQ(TextLineRecogDL::InputWidth(10, 0), 0);
}

// Label 0 is the blank: equal neighbours collapse into one character, and a blank between them
// keeps both, so {0,5,5,0,5,7,7} reads eeg. Fields containing date turn every blank step into a
// space. Name fields add the separator after four blanks that follow a gap of one, but not after
// three that follow two, and the name rule wins in namedate00.
TEST(TextLineRecogDL, LabelRules) {
    const int A = 1, B = 2, C = 3;
    struct Case {
        std::vector<int> labels;
        const char* field;
        const char* text;
    } cases[] = {
        {{0, 5, 5, 0, 5, 7, 7}, "num", "eeg"},
        {{0, 5, 5, 0, 5, 7, 7}, "validdate00", " e eg"},
        {{A, 0, B, 0, 0, 0, 0, C}, "name", "ab·c"},
        {{A, 0, 0, B, 0, 0, 0, C}, "name", "abc"},
        {{A, 0, B, 0, 0, 0, 0, C}, "namedate00", "ab·c"},
        // A separator that was read gets no second one beside it.
        {{A, 0, B, 0, 0, 0, 0, 95, C}, "name", "ab·c"},
        {{A, 0, B, 95, 0, 0, 0, 0, C}, "name", "ab·c"},
        {{A, 0, B, 0, 0, 0, 0, C}, "date00", "a b    c"},
        {{A, -1, 16000, 99999, A}, "num", "a"},
        {{}, "num", ""},
    };
    // Labels outside the dictionary print nothing and do not split repeats either: the two A
    // labels around -1, 16000 and 99999 merge into one a.
    for (const Case& c : cases) EXPECT_EQ(Decode(c.labels, c.field), c.text) << c.field;
    // Without the separator in the dictionary nothing is inserted; label 94 is
    // an ordinary character.
    EXPECT_EQ(Decode({A, 0, B, 0, 0, 0, 0, C}, "name", false), "abc");
    EXPECT_EQ(Decode({A, 0, B, 0, 0, 0, 0, 94}, "name", false), "ab_");
    // name_separator comes from the dictionary: it is empty when no · entry exists, and · when
    // label 95 holds it.
    EXPECT_EQ(LettersDict(false).name_separator(), "");
    EXPECT_EQ(LettersDict(true).name_separator(), "·");
}

TEST(TextLineRecogDL, ScoreRowsDecodeByTheirLargestValue) {
    // Rows: label 1, blank, label 1 (the first of equal values), blank (a first value
    // below -999 counts as -999 and beats the rest).
    const std::vector<std::vector<float>> scores = {
        {0.1f, 0.9f, 0.0f}, {0.8f, 0.1f, 0.1f}, {0.2f, 0.4f, 0.4f}, {-5000.f, -2000.f, -1000.f}};
    std::string text, plain = "num", date = "validdate";
    // Taking the largest value of each row gives the labels 1, 0, 1, 0, which read aa under num.
    Letters().GetLabelseqs(scores, text, plain);
    EXPECT_EQ(text, "aa");
    // Under a date field each blank stays a space, giving a a with a trailing space; text is
    // replaced, not appended to.
    Letters().GetLabelseqs(scores, text, date);
    EXPECT_EQ(text, "a a ");
}

TEST(TextLineRecogDL, DictionaryAndConfiguration) {
    TempDir dir;
    // Only a at 5 and f at 6 are kept. The CR is stripped and a second label 5 is ignored. The
    // empty line, c without a label, 16000 and -1 are dropped, while extra spaces and a trailing
    // word after 6 are accepted.
    ASSERT_TRUE(test_support::writeText(dir.file("dict.txt"), "a 5\r\nb 5\n\nc\nd 16000\ne -1\nf  6  extra\n"));
    TextLineRecogDL r;
    r.loaddict(dir.file("dict.txt"));
    // The table has 16000 slots although the highest kept label is 6, and 16000 itself was
    // dropped, so labels run from 0 to 15999.
    ASSERT_EQ(r.dictionary().size(), 16000u);
    EXPECT_EQ(r.dictionary()[5], "a");
    EXPECT_EQ(r.dictionary()[6], "f");
    std::string config = dir.file("none.json");
    // A missing file returns -1 and leaves the default of one channel.
    EXPECT_EQ(r.ReadConfig(config), -1);
    EXPECT_EQ(r.channel_count(), 1);
    struct Case {
        const char* json;
        int result;
        int channel;
    } cases[] = {{"{\"channel\": 3}", 0, 3}, {"{}", 0, 3},
                 {"{\"channel\": 0}", 0, 3}, {"{\"channel\": \"x\"}", 0, 3},
                 {"{\"channel\": 1}", 0, 1}, {"not json", -1, 1}};
    // The cases run in order on one recognizer. An absent, zero or non-number channel keeps the
    // previous 3 and still returns 0. Text that is not JSON returns -1 and keeps the 1 set just
    // before.
    for (const Case& c : cases) {
        EXPECT_EQ(r.ParseConfig(c.json), c.result) << c.json;
        EXPECT_EQ(r.channel_count(), c.channel) << c.json;
    }
}

TEST(TextLineRecogDL, OutputLayouts) {
    // Labels in the first value of each row of K.
    const std::vector<float> k2 = {3, 9, 0, 9, 3, 9};
    const std::vector<int> want = {3, 0, 3};
    // Shape {3, 2} means three rows of two, and the first value of each row is the label; leading
    // dimensions of 1 change nothing.
    EXPECT_EQ(TextLineRecogDL::LabelsFromOutput(k2.data(), {3, 2}), want);
    EXPECT_EQ(TextLineRecogDL::LabelsFromOutput(k2.data(), {1, 3, 2}), want);
    EXPECT_EQ(TextLineRecogDL::LabelsFromOutput(k2.data(), {1, 1, 3, 2}), want);
    const std::vector<float> k1 = {3, 0, 3};
    // A last dimension of 1 makes each value a row of its own.
    EXPECT_EQ(TextLineRecogDL::LabelsFromOutput(k1.data(), {1, 3, 1}), want);
    // A one-dimensional shape or a row count of zero yields no labels.
    EXPECT_TRUE(TextLineRecogDL::LabelsFromOutput(k1.data(), {3}).empty());
    EXPECT_TRUE(TextLineRecogDL::LabelsFromOutput(k1.data(), {1, 0, 1}).empty());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // NaN, infinities, values past the range and negative values become -1; the others are cut
    // toward zero, so 15999.9 gives 15999 and 2.7 gives 2.
    const std::vector<float> bad = {nan, inf, -inf, 3e9f, -5.f, 15999.9f, 2.7f};
    EXPECT_EQ(TextLineRecogDL::LabelsFromOutput(bad.data(), {1, 7, 1}),
              (std::vector<int>{-1, -1, -1, -1, -1, 15999, 2}));
}

TEST(TextLineRecogDL, UnloadedOrEmptyCropsGiveNoText) {
    TextLineRecogDL r;
    std::string text = "old", field = "num";
    cv::Mat empty;
    // With no network loaded, both an empty crop and a real one return 0 and clear the earlier
    // text.
    EXPECT_EQ(r.RecogTextLine(empty, text, field), 0);
    EXPECT_EQ(text, "");
    cv::Mat line(32, 64, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(r.RecogTextLine(line, text, field), 0);
    EXPECT_EQ(text, "");
    // A model path that does not exist makes InitFromFile return -1.
    EXPECT_EQ(r.InitFromFile("/nonexistent/model.mnn", "", 1), -1);
}

// A band recognizer folder for the texts.
void WriteBands(const TempDir& dir, const std::vector<std::string>& texts, const std::string& extraDict = "") {
    std::string error;
    ASSERT_TRUE(ocrkit::WriteBandsFolder(dir.path(), texts, error)) << error;
    // extraDict is appended after WriteBandsFolder has written dict.txt, so it adds entries such
    // as a separator line.
    if (!extraDict.empty()) {
        std::ofstream out(dir.file("dict.txt"), std::ios::app);
        out << extraDict;
    }
}

// Each text is drawn at four heights and, for each, resized to 0.7, 1.0 and 1.5 of its width, and
// must read back under its field. The space in 王王 芳芳 becomes the separator under name, and the
// space in A.X 9 is dropped under num.
TEST(TextLineRecogDL, BandLinesReadBack) {
    TempDir dir;
    const std::vector<std::string> texts = {"0", "1", "2", "5", "9", "A", "王", "芳", "中国", "/", "X", "."};
    // The extra line puts · at label 94, which gives name fields a separator to insert.
    WriteBands(dir, texts, "· 94\n");
    TextLineRecogDL r;
    ASSERT_EQ(r.InitFromFile(dir.file("rec.mnn").c_str(), dir.file("dict.txt").c_str(), 1), 0);
    std::string config = dir.file("rec.json");
    ASSERT_EQ(r.ReadConfig(config), 0);
    EXPECT_EQ(r.channel_count(), 1);
    struct Case {
        const char* text;
        const char* field;
        const char* want;
    } cases[] = {
        {"1002955", "num", "1002955"}, {"王芳", "name", "王芳"},   {"王王 芳芳", "name", "王王·芳芳"},
        {"中国王", "bank", "中国王"},  {"12/25", "date", "12/25"}, {"A.X 9", "num", "A.X9"},
    };
    for (const Case& c : cases) {
        for (int height : {20, 32, 48, 80}) {
            cv::Mat line;
            std::string error;
            ASSERT_TRUE(ocrkit::DrawBandLine(texts, c.text, height, line, error)) << error;
            for (double stretch : {0.7, 1.0, 1.5}) {
                cv::Mat scaled;
                // Only the width changes; the height stays as drawn.
                cv::resize(line, scaled, cv::Size(static_cast<int>(line.cols * stretch), line.rows), 0, 0,
                           cv::INTER_LINEAR);
                std::string text, field = c.field;
                r.RecogTextLine(scaled, text, field);
                EXPECT_EQ(text, c.want) << c.text << " height " << height << " stretch " << stretch;
            }
        }
    }
    // A white line reads as nothing.
    cv::Mat white(40, 200, CV_8UC3, cv::Scalar::all(255));
    std::string text, field = "num";
    r.RecogTextLine(white, text, field);
    EXPECT_EQ(text, "");
}

// Maps each image name to the text after its first tab; lines without a tab are skipped, and a
// missing file gives an empty map.
std::map<std::string, std::string> ExpectedLines(const std::string& dir) {
    std::map<std::string, std::string> lines;
    std::ifstream in(dir + "/expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) lines[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return lines;
}

std::string Without(std::string text, const std::string& piece) {
    // An empty piece is returned at once, since find would match it at 0 on every pass and the
    // loop would never end.
    if (piece.empty()) return text;
    // Each match is erased and the search starts again from the front of the shortened text.
    for (size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
    return text;
}

// Runs the fixture model on every listed line under num, then checks the date line under a date
// field and the name lines under name.
TEST(TextLineRecogDL, RealRecognizerReadsTheFixtureLines) {
    if (!test_support::fixtureExists("ocr/textline/textline_rec.mnn")) {
        GTEST_SKIP() << "fixtures ocr/textline not found";
    }
    const std::string dir = test_support::fixturePath("ocr/textline");
    TextLineRecogDL r;
    ASSERT_EQ(r.InitFromFile((dir + "/textline_rec.mnn").c_str(), (dir + "/dict.txt").c_str(), 2), 0);
    std::string config = dir + "/config.json";
    ASSERT_EQ(r.ReadConfig(config), 0);
    // The fixture config asks for three channels.
    EXPECT_EQ(r.channel_count(), 3);
    const auto expected = ExpectedLines(dir + "/lines");
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(r.name_separator(), "·");
    // Label 94 is an ordinary digit in this dictionary, so the separator must come from its own
    // entry.
    EXPECT_EQ(r.dictionary()[94], "3");
    for (const auto& e : expected) {
        cv::Mat line = cv::imread(dir + "/lines/" + e.first, cv::IMREAD_COLOR);
        ASSERT_FALSE(line.empty()) << e.first;
        std::string text, field = "num";
        r.RecogTextLine(line, text, field);
        EXPECT_EQ(text, e.second) << e.first;
        if (e.first == "date.png") {
            // Under a date field the blanks become spaces, so the text holds at least one and
            // equals the expected text once they are removed.
            std::string dated, dateField = "validdate00";
            r.RecogTextLine(line, dated, dateField);
            EXPECT_NE(dated.find(' '), std::string::npos);
            EXPECT_EQ(Without(dated, " "), e.second);
        }
        // rfind starting at 0 only tests whether the image name begins with name.
        if (e.first.rfind("name", 0) == 0) {
            std::string named, nameField = "name";
            r.RecogTextLine(line, named, nameField);
            EXPECT_EQ(named, e.second) << e.first;
        }
    }
}

// Names decoded through the fixture dictionary, where label 94 is the digit 3
// and the separator "·" has a label of its own.
TEST(TextLineRecogDL, NameRuleInsertsTheSeparatorOfTheDictionary) {
    if (!test_support::fixtureExists("ocr/textline/dict.txt")) GTEST_SKIP() << "fixtures ocr/textline not found";
    TextLineRecogDL r;
    r.loaddict(test_support::fixturePath("ocr/textline/dict.txt"));
    ASSERT_EQ(r.dictionary()[94], "3");
    ASSERT_EQ(r.name_separator(), "·");
    // Returns the index of the first dictionary entry equal to ch, or -1 when there is none.
    auto label = [&](const std::string& ch) {
        const auto it = std::find(r.dictionary().begin(), r.dictionary().end(), ch);
        return it == r.dictionary().end() ? -1 : static_cast<int>(it - r.dictionary().begin());
    };
    // Each character, then `gaps[i]` blank steps after character i.
    auto labels = [&](const std::string& name, const std::vector<int>& gaps) {
        std::vector<std::string> chars;
        for (size_t i = 0; i < name.size();) {
            // The UTF-8 lead byte gives the length: 0xE0 and above takes three bytes, other bytes
            // with the high bit set take two, and the rest take one. This covers the ASCII, · and
            // Chinese characters used in the cases.
            const size_t n = (static_cast<unsigned char>(name[i]) >= 0xE0) ? 3 : (name[i] & 0x80) ? 2 : 1;
            chars.push_back(name.substr(i, n));
            i += n;
        }
        std::vector<int> out;
        for (size_t i = 0; i < chars.size(); ++i) {
            const int l = label(chars[i]);
            // Every character must be in the dictionary at a label above 0, since label 0 is the
            // blank.
            EXPECT_GT(l, 0) << chars[i];
            out.push_back(l);
            // Characters past the end of gaps, such as the last one, get no blank after them.
            for (int g = 0; i < gaps.size() && g < gaps[i]; ++g) out.push_back(0);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<int> gaps;
        const char* text;
    } cases[] = {
        {"朴成哲", {1, 1}, "朴成哲"},
        {"朴成哲", {1, 3}, "朴成·哲"}, // a long pause gives the separator, never "3"
        {"陈国华", {2, 2}, "陈国华"},
        {"陈国华", {1, 2}, "陈国·华"},
        {"曹雨欣", {2, 3}, "曹雨欣"},
        {"蒋文涛", {1, 1}, "蒋文涛"},
        {"关雪峰", {2, 1}, "关雪峰"},
        {"艾力·买买提", {1, 1, 1, 1, 1}, "艾力·买买提"},
        // The separator read by the network gets no second one beside it.
        {"艾力·买买提", {1, 3, 3, 1, 1}, "艾力·买买提"},
        // A separator the network missed is put back.
        {"艾力买买提", {1, 4, 1, 1}, "艾力·买买提"},
    };
    // The cases show the pause is weighed against the others. Gaps of 1 then 3, 1 then 2, or 1, 4,
    // 1, 1 put the separator after the longer gap. Gaps of 2 then 2, 2 then 3, or 2 then 1 add
    // nothing, and a · already read prevents a second one.
    for (const Case& c : cases) {
        std::string text, field = "name";
        r.GetLabelseqs(labels(c.name, c.gaps), text, field);
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// Each config gives field, configuration, dictionary and model path in that order. num and date
// share one model path with different dictionaries, and name appears twice.
TEST(QmRecognizeBaseModel, SharedModelsAndFieldOrder) {
    TempDir one, two;
    WriteBands(one, {"1", "2", "3"});
    WriteBands(two, {"7", "8", "9"});
    // One model path named by two fields with different dictionaries.
    std::vector<RecogConfig> configs = {
        {"num", one.file("rec.json"), one.file("dict.txt"), one.file("rec.mnn")},
        {"date", two.file("rec.json"), two.file("dict.txt"), one.file("rec.mnn")},
        {"name", one.file("rec.json"), one.file("dict.txt"), one.file("rec.mnn")},
        {"name", two.file("rec.json"), two.file("dict.txt"), two.file("rec.mnn")},
    };
    QmRecognizeBaseModel registry;
    ASSERT_EQ(registry.LoadModelFromPb(configs, 1), 0);
    // There is one recognizer for each distinct model path: two here for four configs.
    EXPECT_EQ(registry.recognizers.size(), 2u);
    // date maps to the shared path, and the later name entry replaces the earlier one.
    EXPECT_EQ(registry.field_models["date"], one.file("rec.mnn"));
    EXPECT_EQ(registry.field_models["name"], two.file("rec.mnn"));

    auto draw = [](const std::vector<std::string>& texts, const std::string& text) {
        cv::Mat line;
        std::string error;
        EXPECT_TRUE(ocrkit::DrawBandLine(texts, text, 32, line, error)) << error;
        return line;
    };
    const std::vector<std::string> labels = {"1", "2", "3"};
    std::map<std::string, std::vector<cv::Mat>> crops;
    crops["date"] = {draw(labels, "12")};
    // Every crop is drawn with the labels 1, 2 and 3; what it reads as depends on the dictionary
    // of the model its field uses.
    crops["num"] = {draw(labels, "123"), cv::Mat(32, 100, CV_8UC3, cv::Scalar::all(255)), draw(labels, "3")};
    // name uses the second model, whose dictionary maps the same labels to 7, 8 and 9, so the
    // drawn 21 reads 87.
    crops["name"] = {draw(labels, "21")};
    crops["other"] = {draw(labels, "1")};
    std::map<std::string, std::vector<std::string>> texts;
    texts["stale"] = {"x"};
    EXPECT_EQ(registry.RecognizeTextLine(crops, texts, ""), 0);
    // texts is cleared first, so stale disappears, and other, which has no config, gets no entry.
    EXPECT_EQ(texts.count("stale"), 0u);
    EXPECT_EQ(texts.count("other"), 0u);
    EXPECT_EQ(texts["date"], (std::vector<std::string>{"12"})); // first dictionary of the shared model
    // The white crop in the middle yields the placeholder ***Empty***, keeping one output per crop
    // in order.
    EXPECT_EQ(texts["num"], (std::vector<std::string>{"123", "***Empty***", "3"}));
    EXPECT_EQ(texts["name"], (std::vector<std::string>{"87"})); // the second model
    // Destory releases the recognizers but keeps the field-to-model map with its three fields.
    registry.Destory();
    EXPECT_TRUE(registry.recognizers.empty());
    EXPECT_EQ(registry.field_models.size(), 3u);
}

// Loading goes in config order and stops at the missing model: -1 is returned, the num recognizer
// stays loaded and name is never mapped.
TEST(QmRecognizeBaseModel, FailingLoadStops) {
    TempDir one;
    WriteBands(one, {"1"});
    std::vector<RecogConfig> configs = {
        {"num", one.file("rec.json"), one.file("dict.txt"), one.file("rec.mnn")},
        {"date", one.file("rec.json"), one.file("dict.txt"), one.file("missing.mnn")},
        {"name", one.file("rec.json"), one.file("dict.txt"), one.file("rec2.mnn")},
    };
    QmRecognizeBaseModel registry;
    EXPECT_EQ(registry.LoadModelFromPb(configs, 1), -1);
    EXPECT_EQ(registry.recognizers.size(), 1u);
    EXPECT_EQ(registry.field_models.count("name"), 0u);
}

} // namespace
