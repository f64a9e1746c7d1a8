// The ocrkit tool: written models read back through detect and recognize.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "ocrkit_models.h"
#include "test_support/tool_run.h"

namespace {

using test_support::TempDir;

// Runs the built ocrkit binary through test_support::runTool with a temporary folder and checks
// its exit status, standard output and standard error. In the refusal table, 0 belongs to --help
// alone, 2 to a command line that cannot be read or lacks a required option, and 1 to arguments
// that parse but name folders, files or sizes the tool cannot use. One test writes a detector with
// east and a recognizer with bands into one folder, then reads a drawn line back through detect
// and recognize. Another copies such a folder, damages one file per case and expects the damaged
// path in the error. The last reads the fixture lines when the fixtures exist.
std::string Tool() {
    return test_support::binaryRoot() + "/bin/ocrkit";
}

// Every run goes through the same temporary folder and the binary from Tool(); the status, out and
// err of the result are what the tests compare.
test_support::ToolRun RunOcrkit(const TempDir& dir, const std::vector<std::string>& args) {
    return test_support::runTool(dir, Tool(), args);
}

// Rows expecting 2 are refused while the arguments are read: an unknown command, a side that is
// not a number, a missing --side or --labels, a box with three coordinates, a score without a box.
// Rows expecting 1 get past that and fail on what they name: an absent folder, side 60, a box for
// a field not in --fields, band lines too wide, card values it cannot place.
TEST(OcrkitTool, UsageAndRefusals) {
    TempDir dir;
    // labels.txt holds one label, so the bandline rows naming it get past the missing-file check
    // and fail on size instead.
    ASSERT_TRUE(test_support::writeText(dir.file("labels.txt"), "1\n"));
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"east", dir.path(), "--side", "x", "--fields", "a"}, 2},
        {{"east", dir.path(), "--fields", "a"}, 2},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--box", "a", "1", "2"}, 2},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--score", "0.5"}, 2},
        {{"east", dir.file("nodir"), "--side", "64", "--fields", "a"}, 1},
        {{"east", dir.path(), "--side", "60", "--fields", "a"}, 1},
        {{"east", dir.path(), "--side", "64", "--fields", "a", "--box", "b", "0", "0", "8", "0", "8", "8", "0", "8"},
         1},
        {{"bands", dir.path()}, 2},
        {{"bands", dir.path(), "--labels", dir.file("missing.txt")}, 1},
        {{"bandline", dir.file("x.png"), "--labels", dir.file("missing.txt"), "--text", "1"}, 1},
        {{"bandline", dir.file("x.png"), "--text", "1"}, 2},
        // Wider than an image the tools read (16400 pixels), and far too large to allocate.
        {{"bandline", dir.file("x.png"), "--labels", dir.file("labels.txt"), "--text", std::string(20, '1'), "--height",
          "400"},
         1},
        {{"bandline", dir.file("x.png"), "--labels", dir.file("labels.txt"), "--text", std::string(100000, '1'),
          "--height", "2000"},
         1},
        {{"detect", dir.path()}, 2},
        {{"detect", dir.path(), dir.file("none.png")}, 1},
        {{"recognize", dir.path(), dir.file("none.png")}, 1},
        {{"recognize", dir.path(), dir.file("none.png"), "--field"}, 2},
        {{"card", dir.path()}, 2},
        {{"card", dir.path(), "--kind", "car"}, 2},
        {{"card", dir.path(), "--kind", "id", "--size", "100x100"}, 2},
        {{"card", dir.path(), "--kind", "id", "--size", "1024"}, 2},
        {{"card", dir.path(), "--kind", "id", "--field", "num=1"}, 2},
        {{"card", dir.path(), "--kind", "id", "--field", "name"}, 2},
        {{"card", dir.path(), "--kind", "id", "--angle", "50"}, 2},
        {{"card", dir.path(), "--kind", "id", "--text", "fancy"}, 2},
        {{"card", dir.path(), "--kind", "id", "--angle"}, 2},
        {{"card", dir.file("nodir"), "--kind", "id"}, 1},
        {{"card", dir.path(), "--kind", "bank", "--text", "real", "--fixtures", dir.file("nofixtures")}, 1},
        {{"card", dir.path(), "--kind", "id", "--field", "address=北京市东城区朝阳门外大街甲6号"}, 1},
        {{"card", dir.path(), "--kind", "id", "--field", "address=北京市||东城区"}, 1},
        {{"card", dir.path(), "--kind", "id", "--size", "256x256", "--field",
          "id=110101199003070020110101199003070020"},
         1},
    };
    for (const Case& c : cases) {
        const auto r = RunOcrkit(dir, c.args);
        std::string joined;
        // The arguments joined with spaces identify the failing row in the message, next to the
        // tool's stderr.
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        // Only the --help row expects 0, and it must print the usage on standard output.
        if (c.status == 0) {
            EXPECT_NE(r.out.find("usage: ocrkit"), std::string::npos);
        }
    }
}

TEST(OcrkitTool, WrittenModelsReadBack) {
    TempDir dir;
    // Writes a 128-pixel square detector for the fields name and num, with one num box from x 16
    // to 112 and y 64 to 80 at score 0.5.
    ASSERT_EQ(RunOcrkit(dir, {"east", dir.path(), "--side", "128", "--fields", "name,num", "--box", "num", "16", "64",
                              "112", "64", "112", "80", "16", "80", "--score", "0.5", "--second"})
                  .status,
              0);
    {
        // The inner scope closes the stream, so both labels are on disk before bandline reads
        // them.
        std::ofstream labels(dir.file("labels.txt"));
        labels << "4\n2\n";
    }
    // Draws the text 4224 from the labels 4 and 2 as a 40-pixel-high line into line.png.
    ASSERT_EQ(RunOcrkit(dir, {"bandline", dir.file("line.png"), "--labels", dir.file("labels.txt"), "--text", "4224",
                              "--height", "40"})
                  .status,
              0);
    // The band line serves as the whole image: detect maps the square input onto it.
    auto d = RunOcrkit(dir, {"detect", dir.path(), dir.file("line.png")});
    ASSERT_EQ(d.status, 0) << d.err;
    std::istringstream fields(d.out);
    std::string name;
    float score = 0;
    std::vector<int> corners(8);
    // detect prints the field name, its score and eight integer corners; only the name and score
    // are compared.
    fields >> name >> score;
    for (int& v : corners) fields >> v;
    EXPECT_EQ(name, "num");
    EXPECT_FLOAT_EQ(score, 0.5f);
    // bands writes the recognizer into the same folder that already holds the detector.
    ASSERT_EQ(RunOcrkit(dir, {"bands", dir.path(), "--labels", dir.file("labels.txt")}).status, 0);
    auto r = RunOcrkit(dir, {"recognize", dir.path(), dir.file("line.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line must read back as exactly the drawn text and one newline.
    EXPECT_EQ(r.out, "4224\n");
}

// Each case starts from a working folder, breaks one file and expects status 1, nothing on
// standard output and the broken file's full path in the error.
TEST(OcrkitTool, SideFilesAndInputsItCannotUseAreRefused) {
    TempDir dir;
    // A detector and recognizer folder (as WrittenModelsReadBack reads it back) and an image.
    const std::string good = dir.file("good");
    ASSERT_TRUE(std::filesystem::create_directory(good));
    ocrkit::EastSpec east;
    east.side = 64;
    east.fields = {"num"};
    ocrkit::EastBox box;
    box.field = "num";
    // Corners go top left, top right, bottom right, bottom left: a box from x 8 to 56 and y 24 to
    // 40 inside the 64-pixel square.
    const float corners[8] = {8, 24, 56, 24, 56, 40, 8, 40};
    std::copy(corners, corners + 8, box.points);
    east.boxes = {box};
    std::string error;
    ASSERT_TRUE(ocrkit::WriteEastFolder(good, east, error)) << error;
    // The recognizer goes into the same folder with the labels 4 and 2.
    ASSERT_TRUE(ocrkit::WriteBandsFolder(good, {"4", "2"}, error)) << error;
    const std::string image = dir.file("line.png");
    ASSERT_TRUE(cv::imwrite(image, cv::Mat(40, 120, CV_8UC3, cv::Scalar::all(255))));

    struct Case {
        std::string command;
        std::string file;     // in the folder
        const char* contents; // nullptr: the file is removed
        std::string copy;     // else a file copied over it
    };
    // Rows cover a removed detector config, unparsable JSON, an empty field list, channel counts
    // of 7 and -3, dictionary lines with malformed bytes or a control byte, and a dictionary line
    // without a numeric label.
    std::vector<Case> cases = {
        {"detect", "det.json", nullptr, ""},
        {"detect", "det.json", "\x93\x01{random", ""},
        {"detect", "fields.txt", "", ""},
        {"recognize", "rec.json", "\x93\x01{random", ""},
        {"recognize", "rec.json", "{\"channel\": 7}", ""},
        {"recognize", "rec.json", "{\"channel\": -3}", ""},
        {"recognize", "dict.txt", "\x93\x01\xfe 1\n\xc0\xaf 2\n", ""},
        {"recognize", "dict.txt", "4 1\n\x01 2\n", ""},
        {"recognize", "dict.txt", "no entry\n", ""},
    };
    // When the fixture exists, a real network file that is not this detector takes the place of
    // det.mnn.
    if (test_support::fixtureExists("mnn/mtcnn/det1.mnn"))
        cases.push_back({"detect", "det.mnn", "", test_support::fixturePath("mnn/mtcnn/det1.mnn")});
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        // Each case works on its own copy named caseK, so one broken file never carries into the
        // next case.
        const std::string folder = dir.file("case" + std::to_string(k)), target = folder + "/" + c.file;
        // With no copy options, the entries directly inside good are copied into the new folder.
        std::filesystem::copy(good, folder);
        if (c.contents == nullptr) {
            ASSERT_TRUE(std::filesystem::remove(target));
        } else if (!c.copy.empty()) {
            // overwrite_existing is needed because the target was already copied from good.
            std::filesystem::copy_file(c.copy, target, std::filesystem::copy_options::overwrite_existing);
        } else {
            ASSERT_TRUE(test_support::writeText(target, c.contents));
        }
        const auto r = RunOcrkit(dir, {c.command, folder, image});
        EXPECT_EQ(r.status, 1) << c.command << " " << c.file;
        EXPECT_EQ(r.out, "") << c.command << " " << c.file;
        // The error must name the broken file by the full path built above.
        EXPECT_NE(r.err.find(target), std::string::npos) << r.err;
    }

    // What east and bands cannot use leaves the output folder as it was.
    const std::string out = dir.file("out");
    ASSERT_TRUE(std::filesystem::create_directory(out));
    // A marker file shows whether a refused run rewrote or removed anything in the output folder.
    ASSERT_TRUE(test_support::writeText(out + "/det.mnn", "before"));
    // The length 6 keeps the NUL byte inside the second label; a string built from the pointer
    // alone would stop at it.
    ASSERT_TRUE(test_support::writeText(dir.file("nul.txt"), std::string("4\n2\0x\n", 6)));
    // The east box has all eight coordinates at 8, a box of no area; the bands labels carry the
    // NUL byte.
    const std::vector<std::vector<std::string>> refused = {
        {"east", out, "--side", "64", "--fields", "a", "--box", "a", "8", "8", "8", "8", "8", "8", "8", "8"},
        {"bands", out, "--labels", dir.file("nul.txt")},
    };
    for (const auto& args : refused) {
        const auto r = RunOcrkit(dir, args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
        // The marker keeps its content and stays the only entry, so no partial model file was left
        // behind.
        EXPECT_EQ(test_support::readText(out + "/det.mnn"), "before");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
    }
}

// Each line of expected.tsv names an image under lines and, after a tab, the text that recognize
// must print for it.
TEST(OcrkitTool, RecognizesTheFixtureLines) {
    if (!test_support::fixtureExists("ocr/textline/textline_rec.mnn")) {
        GTEST_SKIP() << "fixtures ocr/textline not found";
    }
    TempDir dir;
    const std::string rec = test_support::fixturePath("ocr/textline");
    std::ifstream in(rec + "/lines/expected.tsv");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        // Lines without a tab are skipped and not counted.
        if (tab == std::string::npos) continue;
        auto r = RunOcrkit(dir, {"recognize", rec, rec + "/lines/" + line.substr(0, tab)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, line.substr(tab + 1) + "\n");
        ++count;
    }
    // The count makes a missing or short expected.tsv fail instead of passing with no checks.
    EXPECT_EQ(count, 8);
}

} // namespace
