// yolomodel and cardboxes as a user runs them.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "cardrender.h"
#include "test_support/support.h"

namespace {

// Result of one tool run: the exit code plus the captured stdout and stderr. The code is -1 when
// the process did not exit normally, for example when a signal ended it.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// Runs one command through the shell, with the launcher prefix put before args, and sends stdout
// and stderr to two files in dir that are then read back. Every call writes to the same two files,
// so read a result before calling again. args reach the shell exactly as written.
ToolRun run(const std::string& args, const test_support::TempDir& dir) {
    const std::string outFile = dir.file("stdout.txt"), errFile = dir.file("stderr.txt");
    // std::system returns a wait status, not the exit code. WIFEXITED and WEXITSTATUS unpack it in
    // the ToolRun initialiser below.
    const int status = std::system((test_support::toolLauncher() + args + " > " + outFile + " 2> " + errFile).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::readText(outFile),
            test_support::readText(errFile)};
}

// Tool paths are resolved once, during static initialisation, and shared by every test in this
// file.
const std::string kYolo = test_support::toolPath("yolomodel");
const std::string kBoxes = test_support::toolPath("cardboxes");
const std::string kRender = test_support::toolPath("cardrender");

} // namespace

// m is never created here, yet for cardboxes a missing file gives exit 1 (next test). So the
// exit-2 rows show that argument checks run before any file is opened. For example, "a b
// --score-thresh x" fails on the threshold and not on the missing a.
TEST(CardTools, UsageErrorsExit2AndHelpExits0) {
    test_support::TempDir dir;
    const std::string m = dir.file("m.mnn");
    struct Case {
        std::string args;
        int code;
    };
    // The rules these rows pin down are as follows. --score-thresh must be a number within [0, 1],
    // so -1 and 1.01 are refused. The cardrender seed must be a non-negative integer. The blur
    // must be finite and not huge (1e6 is refused). --corners needs exactly eight comma-separated
    // finite numbers: seven, nine, a trailing "8x", nan and 1e30 all fail.
    const Case cases[] = {
        {kYolo + " --help", 0},
        {kBoxes + " --help", 0},
        {kYolo, 2},
        {kYolo + " " + m + " --image 930 600 --box 1 0 0 10 10", 2},          // no --input
        {kYolo + " " + m + " --input 416 --box 1 0 0 10 10", 2},              // no --image
        {kYolo + " " + m + " --input 416 --image 930 600 --box 1 0 0 10", 2}, // short box
        {kYolo + " " + m + " --input 416 --image 930 600 --prob 0.5", 2},     // --prob before a box
        {kYolo + " " + m + " --input x --image 930 600", 2},
        {kYolo + " " + m + " --input 416 --image 930 600 --letterbox", 2}, // no --anchors
        {kYolo + " " + m + " --input 416 --image 930 600 --by-darkness 1 1", 2},
        {kYolo + " " + m + " --input 416 --image 930 600 --bogus", 2},
        {kBoxes + " " + m, 2},
        {kBoxes + " a b --score-thresh x", 2},
        {kBoxes + " a b --score-thresh -1", 2},
        {kBoxes + " a b --score-thresh 1.01", 2},
        {kBoxes + " a b c", 2},
        {kRender + " --help", 0},
        {kRender + " --seed many out.png", 2},
        {kRender + " --seed -1 out.png", 2},
        {kRender + " --blur inf out.png", 2},
        {kRender + " --blur 1e6 out.png", 2},
        {kRender + " --blur -1 out.png", 2},
        {kRender + " --corners 1,2,3,4,5,6,7 out.png", 2},
        {kRender + " --corners 1,2,3,4,5,6,7,8,9 out.png", 2},
        {kRender + " --corners 1,2,3,4,5,6,7,8x out.png", 2},
        {kRender + " --corners 1,2,3,4,5,6,7,nan out.png", 2},
        {kRender + " --corners 1,2,3,4,5,6,7,1e30 out.png", 2},
    };
    // Every case shares one temp dir. The streamed args name the command that gave the wrong code.
    for (const Case& c : cases) EXPECT_EQ(run(c.args, dir).code, c.code) << c.args;
}

TEST(CardTools, RefusedInputExits1NamingTheFile) {
    test_support::TempDir dir;
    const std::string m = dir.file("m.mnn");
    // A box whose centre lies outside the grid cannot be placed.
    EXPECT_EQ(run(kYolo + " " + m + " --input 416 --image 930 600 --box 1 2000 0 10 10", dir).code, 1);
    // Neither file exists. The test only requires that stderr names the model file.
    const ToolRun missing = run(kBoxes + " " + dir.file("nope.mnn") + " " + dir.file("nope.png"), dir);
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("nope.mnn"), std::string::npos);
    // This writes a real model to m, so the not.png case below fails on the image and not on the
    // model.
    EXPECT_EQ(run(kYolo + " " + m + " --input 416 --image 930 600 --box 1 10 10 100 80", dir).code, 0);
    // A file with a .png name but text content, so it cannot decode as an image.
    ASSERT_TRUE(test_support::writeText(dir.file("not.png"), "text"));
    const ToolRun notImage = run(kBoxes + " " + m + " " + dir.file("not.png"), dir);
    EXPECT_EQ(notImage.code, 1);
    EXPECT_NE(notImage.err.find("not.png"), std::string::npos);
}

TEST(CardTools, AnchorsAndModelsCardboxesCannotUseAreRefused) {
    test_support::TempDir dir;
    const std::string q = dir.file("q.mnn"), a = dir.file("anchors.json");
    // --letterbox with --anchors makes yolomodel write the quality-form model q together with its
    // anchors file a. The loop below overwrites a for each case.
    ASSERT_EQ(
        run(kYolo + " " + q + " --input 320 --image 930 600 --box 2 100 80 500 300 --letterbox --anchors " + a, dir)
            .code,
        0);
    // A flat grey 90x60 picture, there only so the image argument names a readable file.
    ASSERT_TRUE(cv::imwrite(dir.file("card.png"), cv::Mat(60, 90, CV_8UC3, cv::Scalar::all(128))));
    struct Case {
        std::string model;
        const char* anchors; // the anchors text with --quality, else nullptr
        std::string named;   // the file the message names
    };
    // The rows give, in order: a negative anchor, an anchor of 1e38, an odd count of numbers, and
    // a well-formed list whose pair count does not fit the model. In that last row the message
    // blames q and not a.
    std::vector<Case> cases = {
        {q, "-0.2, 0.15, 0.45, 0.35, 0.9, 0.6", a},
        {q, "1e38, 0.15, 0.45, 0.35, 0.9, 0.6", a},
        {q, "0.2, 0.15, 0.45, 0.35, 0.9", a},
        {q, "0.2, 0.15, 0.45, 0.35, 0.9, 0.6, 0.5, 0.5, 0.3, 0.3", q}, // five pairs on 24 channels
    };
    // Cascade stages: 4-D outputs of 2 and 4 channels, and outputs of a fully connected stage.
    const std::string det1 = test_support::fixturePath("mnn/mtcnn/det1.mnn");
    const std::string det3 = test_support::fixturePath("mnn/mtcnn/det3.mnn");
    // The cascade fixtures are added only when present, so the test still runs without them. det1
    // is tried without anchors and det3 with one pair.
    if (test_support::fixtureExists("mnn/mtcnn/det1.mnn")) cases.push_back({det1, nullptr, det1});
    if (test_support::fixtureExists("mnn/mtcnn/det3.mnn")) cases.push_back({det3, "0.2, 0.15", det3});
    for (const Case& c : cases) {
        std::string args = kBoxes + " " + c.model + " " + dir.file("card.png");
        if (c.anchors != nullptr) {
            // Each case rewrites a as a JSON object whose "anchors" value is a string of
            // comma-separated numbers, not an array.
            ASSERT_TRUE(test_support::writeText(a, std::string("{\"anchors\": \"") + c.anchors + "\"}"));
            args += " --quality " + a;
        }
        const ToolRun r = run(args, dir);
        // A refusal prints nothing on stdout and names the file inside single quotes on stderr.
        EXPECT_EQ(r.code, 1) << args << " " << (c.anchors ? c.anchors : "");
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("'" + c.named + "'"), std::string::npos) << r.err;
    }
}

TEST(CardTools, BoxesPlacedByYolomodelArePrintedByCardboxes) {
    test_support::TempDir dir;
    cardrender::CardOptions o;
    ASSERT_TRUE(cv::imwrite(dir.file("card.png"), cardrender::renderCard(o)));
    const std::string m = dir.file("m.mnn");
    // --prob and --obj follow the class-1 box. Since "--prob before a box" is a usage error, they
    // apply to the box just before them, and the class-0 box keeps whatever defaults yolomodel
    // uses.
    ASSERT_EQ(run(kYolo + " " + m +
                      " --input 416 --grid 13 --grid 26 --image 930 600 --box 1 100 80 300 200 "
                      "--prob 0.8 --obj 0.9 --box 0 50 400 500 60",
                  dir)
                  .code,
              0);
    const ToolRun r = run(kBoxes + " " + m + " " + dir.file("card.png"), dir);
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    int cls, x, y, w, h;
    float score, prob;
    // Each output line reads class, x, y, w, h, score, prob. Class 0 is printed first even though
    // it was given second.
    ASSERT_TRUE(lines >> cls >> x >> y >> w >> h >> score >> prob);
    EXPECT_EQ(cls, 0);
    EXPECT_NEAR(x, 50, 1);
    EXPECT_NEAR(w, 500, 1);
    ASSERT_TRUE(lines >> cls >> x >> y >> w >> h >> score >> prob);
    EXPECT_EQ(cls, 1);
    EXPECT_NEAR(x, 100, 1);
    EXPECT_NEAR(y, 80, 1);
    // 0.72 is the product of --prob 0.8 and --obj 0.9.
    EXPECT_NEAR(score, 0.72f, 1e-3);
    EXPECT_NEAR(prob, 0.8f, 1e-3);
    // Exactly two lines are expected, one per placed box.
    EXPECT_FALSE(lines >> cls);

    // The quality form with its anchors JSON.
    const std::string q = dir.file("q.mnn"), a = dir.file("anchors.json");
    ASSERT_EQ(
        run(kYolo + " " + q + " --input 320 --image 930 600 --box 2 100 80 500 300 --letterbox --anchors " + a, dir)
            .code,
        0);
    const ToolRun rq = run(kBoxes + " " + q + " " + dir.file("card.png") + " --quality " + a, dir);
    ASSERT_EQ(rq.code, 0) << rq.err;
    std::istringstream ql(rq.out);
    // Only the first five fields are read for the quality form.
    ASSERT_TRUE(ql >> cls >> x >> y >> w >> h);
    EXPECT_EQ(cls, 2);
    EXPECT_NEAR(x, 100, 1);
    EXPECT_NEAR(h, 300, 1);
    // A higher threshold finds nothing.
    const ToolRun none = run(kBoxes + " " + m + " " + dir.file("card.png") + " --score-thresh 0.95", dir);
    // 0.95 is above both scores printed earlier, so stdout is empty while the exit code stays 0.
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "");
}
