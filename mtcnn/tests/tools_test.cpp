// The command-line tools end to end.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cascade_folder.h"
#include "stage_models.h"
#include "test_support/support.h"

namespace {

using namespace test_support;

// status is -1 when the pipe failed to open or the command did not exit normally.
struct ToolRun {
    int status;
    std::string out;
};

// The command's exit status and standard output; its standard error goes to the file err.
ToolRun Shell(const std::string& cmd, const std::string& err = "/dev/null") {
    ToolRun run{-1, {}};
    // Standard error is redirected inside the shell command; standard output is read in 4 KB
    // blocks until end of file.
    FILE* pipe = popen((cmd + " 2>" + err).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, got);
    int status = pclose(pipe);
    // A command ended by a signal counts as -1, not as an exit code.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A tool built here as a shell command (through the emulator in a cross build).
std::string Tool(const std::string& path) {
    return toolLauncher() + path;
}

// Keeps only lines whose first word is "face" and collects the numbers after it; reading stops at
// the first word that is not a number, and other lines are ignored.
std::vector<std::vector<double>> FaceLines(const std::string& text) {
    std::vector<std::vector<double>> faces;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "face") continue;
        std::vector<double> values;
        double v;
        while (words >> v) values.push_back(v);
        faces.push_back(values);
    }
    return faces;
}

// A working two-stage folder (a proposal stage and an output stage finding bright squares) made by
// cascadefolder in dir; its path.
std::string TwoStageFolder(const TempDir& dir) {
    // A 12 proposal stage and a 48 output stage with thresholds 0.6 and 0.7. Any failed write or
    // tool run gives an empty string, which callers assert against.
    std::vector<std::string> stages;
    const int sizes[2] = {12, 48};
    for (int i = 0; i < 2; ++i) {
        stagemodels::StageSpec s;
        s.bright = true;
        s.proposal = i == 0;
        s.input = sizes[i];
        stages.push_back(dir.path() + "/stage" + std::to_string(i) + ".mnn");
        if (!cascadefolder::WriteFileBytes(stages.back(), stagemodels::Stage(s))) return "";
    }
    const std::string folder = dir.path() + "/folder";
    const ToolRun made = Shell(Tool(test_support::toolPath("cascadefolder")) + " " + folder + " " + stages[0] +
                               " 0.6 " + stages[1] + " 0.7");
    return made.status == 0 ? folder : "";
}

// A black image of w x h with a white square at square, written to path.
bool WriteSquare(const std::string& path, int w, int h, const cv::Rect& square) {
    cv::Mat image(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    image(square).setTo(cv::Scalar(255, 255, 255));
    return cv::imwrite(path, image);
}

// For each tool, --help exits 0 with standard output starting "usage: " and no arguments exits 2.
// Mode 3 and threshold 1.5 are refused as usage errors, also 2.
TEST(ToolsTest, HelpAndUsageErrors) {
    for (const char* name : {"cascadefolder", "mtcnnfixup", "detectfaces"}) {
        const std::string tool = test_support::toolPath(name);
        ToolRun help = Shell(Tool(tool) + " --help");
        EXPECT_EQ(help.status, 0) << tool;
        // rfind from position 0 returning 0 tests for a prefix.
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << tool;
        EXPECT_EQ(Shell(Tool(tool)).status, 2) << tool;
    }
    EXPECT_EQ(Shell(Tool(test_support::toolPath("detectfaces")) + " a b --mode 3").status, 2);
    EXPECT_EQ(Shell(Tool(test_support::toolPath("cascadefolder")) + " out a.mnn 1.5 b.mnn 0.5").status, 2);
}

TEST(ToolsTest, CascadeFolderThenDetectFaces) {
    TempDir dir;
    std::vector<std::string> stages;
    const int sizes[3] = {12, 24, 48};
    for (int i = 0; i < 3; ++i) {
        stagemodels::StageSpec s;
        s.bright = true;
        s.proposal = i == 0;
        s.input = sizes[i];
        if (i == 2) {
            s.reg[0] = s.reg[1] = 1.0f / 6;
            s.reg[2] = s.reg[3] = -1.0f / 6;
        }
        std::vector<uint8_t> model = stagemodels::Stage(s);
        stages.push_back(dir.path() + "/stage" + std::to_string(i) + ".mnn");
        ASSERT_TRUE(cascadefolder::WriteFileBytes(stages.back(), model));
    }
    const std::string folder = dir.path() + "/folder";
    ToolRun made = Shell(Tool(test_support::toolPath("cascadefolder")) + " " + folder + " " + stages[0] + " 0.6 " +
                         stages[1] + " 0.7 " + stages[2] + " 0.7 --batch 16,16,8");
    ASSERT_EQ(made.status, 0);
    std::string param = readText(folder + "/param");
    EXPECT_NE(param.find("netnum 3\n"), std::string::npos);
    EXPECT_NE(param.find("net3_batchsize 8\n"), std::string::npos);
    // The stage specs leave keypoints off, so the folder records none.
    EXPECT_NE(param.find("have_keypnt 0\n"), std::string::npos);

    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    // An 80 x 80 white square at (100, 60) in a 320 x 240 black image; exactly one face is
    // expected.
    image(cv::Rect(100, 60, 80, 80)).setTo(cv::Scalar(255, 255, 255));
    const std::string photo = dir.path() + "/square.png";
    ASSERT_TRUE(cv::imwrite(photo, image));
    ToolRun found = Shell(Tool(test_support::toolPath("detectfaces")) + " " + folder + " " + photo +
                          " --min-face 20 --out " + dir.path() + "/annotated.png");
    ASSERT_EQ(found.status, 0);
    std::vector<std::vector<double>> faces = FaceLines(found.out);
    ASSERT_EQ(faces.size(), 1u) << found.out;
    // Five values are four box values and the score.
    EXPECT_EQ(faces[0].size(), 5u); // no key points in this folder
    EXPECT_FALSE(cv::imread(dir.path() + "/annotated.png").empty());
}

TEST(ToolsTest, FixupThenDetectFacesOnPhoto) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    ASSERT_EQ(
        Shell(Tool(test_support::toolPath("mtcnnfixup")) + " " + fixturePath("mnn/mtcnn") + " " + dir.path()).status,
        0);
    ToolRun found = Shell(Tool(test_support::toolPath("detectfaces")) + " " + dir.path() + " " +
                          fixturePath("images/test1.jpg") + " --min-face 20");
    ASSERT_EQ(found.status, 0);
    std::vector<std::vector<double>> faces = FaceLines(found.out);
    ASSERT_EQ(faces.size(), 2u) << found.out;
    for (const auto& f : faces) EXPECT_EQ(f.size(), 15u); // box, score, five points
    // A missing input folder makes the fixup tool exit 1.
    EXPECT_EQ(
        Shell(Tool(test_support::toolPath("mtcnnfixup")) + " " + dir.path() + "/none " + dir.path() + "/out").status,
        1);
}

TEST(ToolsTest, HostileFilesFoldersAndNumbers) {
    TempDir dir;
    // A small working folder and photo.
    const std::string folder = TwoStageFolder(dir);
    ASSERT_FALSE(folder.empty());
    const std::string stages[2] = {dir.path() + "/stage0.mnn", dir.path() + "/stage1.mnn"};
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
    const std::string photo = dir.path() + "/photo.png";
    ASSERT_TRUE(cv::imwrite(photo, image));
    // A 4 KB file that is not a model, for the refusal cases.
    writeText(dir.path() + "/random.mnn", std::string(4096, '\x5a'));
    writeText(dir.path() + "/plain", "x");

    const std::string cf = Tool(test_support::toolPath("cascadefolder")) + " ";
    const std::string df = Tool(test_support::toolPath("detectfaces")) + " " + folder + " ";
    const std::string fx = Tool(test_support::toolPath("mtcnnfixup")) + " ";
    const std::string two = " 0.6 " + stages[1] + " 0.7";
    // status 1 is a refusal after the arguments parsed and 2 a usage error; absent, when set, must
    // not exist after the run.
    struct Case {
        const char* name;
        std::string cmd;
        int status;
        std::string absent; // a path the refusal must not create
    };
    const Case cases[] = {
        {"cascadefolder directory as model", cf + dir.path() + "/o1 " + dir.path() + two, 1, dir.path() + "/o1"},
        {"cascadefolder endless model", cf + dir.path() + "/o2 /dev/zero" + two, 1, dir.path() + "/o2"},
        {"cascadefolder random bytes as model", cf + dir.path() + "/o3 " + dir.path() + "/random.mnn" + two, 1,
         dir.path() + "/o3"},
        {"cascadefolder output is a file", cf + dir.path() + "/plain " + stages[0] + two, 1, ""},
        {"cascadefolder output under a file", cf + dir.path() + "/plain/o4 " + stages[0] + two, 1, ""},
        {"cascadefolder text threshold", cf + dir.path() + "/o5 " + stages[0] + " high " + stages[1] + " 0.7", 2,
         dir.path() + "/o5"},
        {"cascadefolder text cell size", cf + dir.path() + "/o6 " + stages[0] + two + " --cellsize big", 2,
         dir.path() + "/o6"},
        {"mtcnnfixup directory of nothing", fx + dir.path() + " " + dir.path() + "/o7", 1, dir.path() + "/o7"},
        {"mtcnnfixup endless input", fx + "/dev/zero " + dir.path() + "/o8", 1, dir.path() + "/o8"},
        {"detectfaces directory as image", df + dir.path(), 1, ""},
        {"detectfaces endless image", df + "/dev/zero", 1, ""},
        {"detectfaces unknown extension", df + photo + " --out " + dir.path() + "/a.xyz", 1, dir.path() + "/a.xyz"},
        {"detectfaces no extension", df + photo + " --out " + dir.path() + "/annotated", 1, dir.path() + "/annotated"},
        {"detectfaces directory as output", df + photo + " --out " + dir.path(), 1, ""},
        {"detectfaces missing output folder", df + photo + " --out " + dir.path() + "/none/a.png", 1,
         dir.path() + "/none"},
        {"detectfaces text minimum face", df + photo + " --min-face tiny", 2, ""},
        {"detectfaces minimum face 1", df + photo + " --min-face 1", 1, ""},
        {"detectfaces negative minimum face", df + photo + " --min-face -5", 2, ""},
        {"detectfaces huge face cap", df + photo + " --max-faces 99999999999", 2, ""},
        {"detectfaces text face cap", df + photo + " --max-faces many", 2, ""},
        {"detectfaces folder is a file", Tool(test_support::toolPath("detectfaces")) + " " + photo + " " + photo, 1,
         ""},
    };
    // SCOPED_TRACE labels any failure inside this iteration with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Shell(c.cmd).status, c.status) << c.cmd;
        if (!c.absent.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.absent)) << c.absent;
        }
    }
    // The plain file used as a wrong output target still holds its single "x".
    EXPECT_EQ(readText(dir.path() + "/plain"), "x");
    // No file with ".tmp" in its name may be left in the folder after all the refused runs.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    // The working folder still detects.
    EXPECT_EQ(Shell(df + photo).status, 0);
}

// Several images in one run: each image's section holds exactly the lines of a run on it alone,
// whatever the order and sizes (beyond the folder's default bounds of 4000 x 3000 too).
TEST(ToolsTest, SeveralImagesGiveTheFacesOfOneRunEach) {
    TempDir dir;
    const std::string folder = TwoStageFolder(dir);
    ASSERT_FALSE(folder.empty());
    struct Image {
        const char* name;
        int w, h;
        cv::Rect square;
    };
    // The squares sit near the far edge of images wider than 4000 or taller than 3000, beyond the
    // folder's default bounds.
    const Image images[] = {
        {"wide.png", 4100, 120, {4000, 20, 80, 80}},
        {"small.png", 160, 120, {40, 20, 60, 60}},
        {"tall.png", 120, 3050, {20, 2950, 80, 80}},
    };
    const std::string df = Tool(test_support::toolPath("detectfaces")) + " " + folder + " ";
    const std::string options = " --min-face 20 --max-faces 8";
    std::string paths;
    std::string expected;
    for (const Image& im : images) {
        const std::string path = dir.path() + "/" + im.name;
        ASSERT_TRUE(WriteSquare(path, im.w, im.h, im.square));
        // Each image is first run alone, which must find a face and print no "image " header.
        const ToolRun alone = Shell(df + path + options);
        ASSERT_EQ(alone.status, 0) << im.name;
        ASSERT_FALSE(FaceLines(alone.out).empty()) << im.name;
        EXPECT_EQ(alone.out.find("image "), std::string::npos) << alone.out;
        paths += " " + path;
        // The expected output for several images is, in argument order, an "image <path>" line
        // followed by that image's single-run output.
        expected += "image " + path + "\n" + alone.out;
    }
    const ToolRun together = Shell(df + paths + options);
    ASSERT_EQ(together.status, 0);
    EXPECT_EQ(together.out, expected);
}

// A run on several images that one of them spoils prints nothing and names it.
TEST(ToolsTest, SeveralImagesRefusedBeforeAnyOutput) {
    TempDir dir;
    const std::string folder = TwoStageFolder(dir);
    ASSERT_FALSE(folder.empty());
    const std::string photo = dir.path() + "/photo.png";
    ASSERT_TRUE(WriteSquare(photo, 160, 120, cv::Rect(40, 20, 60, 60)));
    const std::string tiny = dir.path() + "/tiny.png";
    // 10 x 10 is below the 20-pixel minimum face used in its case.
    ASSERT_TRUE(WriteSquare(tiny, 10, 10, cv::Rect(2, 2, 4, 4)));
    writeText(dir.path() + "/plain.png", "not an image");
    const std::string df = Tool(test_support::toolPath("detectfaces")) + " " + folder + " " + photo + " ";
    const std::string err = dir.path() + "/err.txt";
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string named; // what the message names
    };
    // df already names the good photo first, so empty standard output shows each bad argument is
    // caught before anything is printed.
    const Case cases[] = {
        {"missing image", dir.path() + "/none.png " + photo, 1, dir.path() + "/none.png"},
        {"directory as image", dir.path() + "/sub", 1, dir.path() + "/sub"},
        {"endless image", "/dev/zero", 1, "/dev/zero"},
        {"text as image", dir.path() + "/plain.png", 1, dir.path() + "/plain.png"},
        {"image below the minimum face", tiny + " --min-face 20", 1, tiny},
        {"drawing with several images", photo + " --out " + dir.path() + "/a.png", 2, "--out takes one IMAGE"},
        {"line break in a path", "'" + dir.path() + "/a\nb.png'", 2, "line break"},
    };
    // The folder is created after the case list is built but before any case runs.
    std::filesystem::create_directory(dir.path() + "/sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = Shell(df + c.args, err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Standard error, captured to err, must name the offending argument.
        EXPECT_NE(readText(err).find(c.named), std::string::npos) << readText(err);
    }
    // The refused drawing run left no output image.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.png"));
}

TEST(ToolsTest, ToolOutputCarriesNoLibraryChatter) {
    TempDir dir;
    const std::string folder = TwoStageFolder(dir);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(WriteSquare(dir.path() + "/photo.png", 160, 120, cv::Rect(40, 20, 60, 60)));
    const std::string cmd =
        Tool(test_support::toolPath("detectfaces")) + " " + folder + " " + dir.path() + "/photo.png --min-face 20";
    // Everything, standard error included, without and with --verbose.
    ToolRun quiet = Shell("sh -c 'env -u HILOG_LEVEL " + cmd + " 2>&1'");
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.find("unpack box"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.rfind("face ", 0), 0u) << quiet.out;
    // With --verbose, "unpack box" appears somewhere in the combined output.
    ToolRun verbose = Shell("sh -c '" + cmd + " --verbose 2>&1'");
    ASSERT_EQ(verbose.status, 0);
    EXPECT_NE(verbose.out.find("unpack box"), std::string::npos) << verbose.out;
    // Standard output alone holds the faces only.
    ToolRun faces = Shell(cmd + " --verbose");
    EXPECT_EQ(faces.out.find("unpack box"), std::string::npos) << faces.out;
}

} // namespace
