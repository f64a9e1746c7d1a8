/*
 * Runs the fakit tool through runTool in a fresh temporary directory per test and checks its exit
 * status, its standard output and error, and the bytes of the model files it writes. Before each
 * test the fixture writes a plain 200x150 face.png. Most tests build a model with const or patch
 * and then pass it to analyse, comparing the printed lines exactly. Other tests check usage and
 * refusal statuses, and check that --then chains write the same bytes as separate runs and write
 * nothing when one of their files cannot be written.
 */
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <test_support/tool_run.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using test_support::runTool;
using test_support::TempDir;

// Builds a const output "out=" of count values that are all 0.1, except 0.9 at index. For example,
// PeakAt(1, 3) gives "out=0.1,0.9,0.1".
std::string PeakAt(int index, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += std::string(i ? "," : "") + (i == index ? "0.9" : "0.1");
    return "out=" + s;
}

class Fakit : public ::testing::Test {
protected:
    void SetUp() override {
        // cv::Mat takes rows first, so the image is 200 wide and 150 high, filled with one BGR
        // colour.
        cv::Mat image(150, 200, CV_8UC3, cv::Scalar(10, 120, 200));
        ASSERT_TRUE(cv::imwrite(dir.file("face.png"), image));
    }
    test_support::ToolRun Run(const std::vector<std::string>& args) {
        return runTool(dir, test_support::toolPath("fakit"), args);
    }
    TempDir dir;
};

TEST_F(Fakit, AnalyseAgePrintsTheDecodedField) {
    // The model has 101 values with the peak at index 42, which the age module reports as age 42.
    ASSERT_EQ(Run({"const", dir.file("age.marlin"), "--input", "1,64,64", PeakAt(42, 101)}).status, 0);
    // The second face is only 9x9, yet it also reads 42, because a const model ignores its input.
    const auto r = Run({"analyse", "age", dir.file("age.marlin"), dir.file("face.png"), "10,10,50,50", "0,0,9,9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "code 26160200\nface 0\nage 42\nface 1\nage 42\n");

    ASSERT_EQ(Run({"const", dir.file("two.marlin"), "--input", "1,64,64", "out=0.2,0.8"}).status, 0);
    // two values where age decodes 101: a model of another kind, refused when it loads
    const auto shortRun = Run({"analyse", "age", dir.file("two.marlin"), dir.file("face.png"), "10,10,50,50"});
    EXPECT_EQ(shortRun.status, 1);
    EXPECT_EQ(shortRun.out, "");
    EXPECT_NE(shortRun.err.find("the model did not load"), std::string::npos) << shortRun.err;

    // ageGroup loads the same 101-value model file, and the expected line is what it writes for
    // that model.
    const auto group = Run({"analyse", "ageGroup", dir.file("age.marlin"), dir.file("face.png"), "1,1,5,5"});
    EXPECT_EQ(group.out, "code 26160200\nface 0\nage_group 0\nscores.age_group 4 0.1 0.1 0.1 0.1\n");
}

TEST_F(Fakit, MembersOnTheFixturePhoto) {
    const std::string photo = test_support::fixturePath("images/test1.jpg");
    // Skips instead of failing when the fixture images are not present.
    if (!test_support::fixtureExists("images/test1.jpg")) GTEST_SKIP() << "no fixtures";
    ASSERT_EQ(Run({"const", dir.file("pose.marlin"), "--input", "3,64,64", "out=0.1,12,3,0,0.8"}).status, 0);
    auto r = Run({"analyse", "pose", dir.file("pose.marlin"), photo, "89,19,61,83"});
    EXPECT_EQ(r.out, "code 26160200\nface 0\npose 72 0.1 3\n") << r.err;

    const cv::Mat image = cv::imread(photo, cv::IMREAD_COLOR);
    cv::Mat grey, scaled;
    cv::cvtColor(image(cv::Rect(89, 19, 61, 83)), grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, scaled, cv::Size(128, 128), 0, 0, cv::INTER_LINEAR);
    std::vector<int> levels;
    const cv::Mat centre = scaled(cv::Rect(32, 32, 64, 64));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) levels.push_back(centre.at<uchar>(y, x));
    std::sort(levels.begin(), levels.end());
    char want[64];
    // Repeats the brightness measure in the test: grey crop of the face, scaled linearly to
    // 128x128, central 64x64 block of 4096 levels sorted, element 2048 divided by 255. The result
    // goes through float and %g, so it prints exactly as the tool does.
    std::snprintf(want, sizeof(want), "brightness %g\n", static_cast<double>(static_cast<float>(levels[2048] / 255.0)));
    r = Run({"analyse", "brightness", "-", photo, "89,19,61,83"});
    EXPECT_EQ(r.out, std::string("code 26160200\nface 0\n") + want) << r.err;

    ASSERT_EQ(Run({"const", dir.file("hat.marlin"), "--input", "3,64,64", "out=0.9"}).status, 0);
    // The face rectangle runs 300 rows down an image that is only 150 rows high. Only the code
    // line is expected, with no face lines.
    r = Run({"analyse", "hat", dir.file("hat.marlin"), photo, "0,0,4,300"});
    EXPECT_EQ(r.out, "code 26160210\n");
}

// A patch model answers the level of its window: a pose stand-in reads yaw from a painted square.
TEST_F(Fakit, PatchReadsThePaintedSquare) {
    // The window covers the middle 0.4 to 0.6 of a 32x32 input. The pairs 0:0 and 1:0 give the
    // constants 0 and 1, and -45:90 gives -45 plus 90 times the window's level.
    ASSERT_EQ(Run({"patch", dir.file("pose.marlin"), "--input", "3,32,32", "--window", "0.4,0.4,0.6,0.6", "0:0",
                   "-45:90", "1:0"})
                  .status,
              0);
    for (const int level : {64, 200}) {
        cv::Mat image(150, 200, CV_8UC3, cv::Scalar(10, 120, 200));
        // The square is painted the same level on all three channels, so the window's mean level
        // is level/255. For level 200 the expected yaw is -45 + 90 x 200/255, about 25.6.
        image(cv::Rect(40, 40, 40, 40)).setTo(cv::Scalar::all(level)); // face 10,10,100,100: 0.3 to 0.7
        ASSERT_TRUE(cv::imwrite(dir.file("painted.png"), image));
        const auto r = Run({"analyse", "pose", dir.file("pose.marlin"), dir.file("painted.png"), "10,10,100,100"});
        ASSERT_EQ(r.status, 0) << r.err;
        // pitch and roll start at -1, so that a line which fails to parse cannot pass the checks
        // below.
        float yaw = 0, pitch = -1, roll = -1;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "code 26160200\nface 0\npose %f %f %f", &yaw, &pitch, &roll), 3) << r.out;
        EXPECT_NEAR(yaw, -45.0 + 90.0 * level / 255.0, 0.05) << level;
        EXPECT_FLOAT_EQ(pitch, 0.0f);
        EXPECT_FLOAT_EQ(roll, 1.0f);
    }
}

TEST_F(Fakit, RefusesBadInputAndArguments) {
    // mean.marlin is a real model file. The analyse cases that use it are expected to fail on
    // their other arguments.
    ASSERT_EQ(Run({"probe", dir.file("mean.marlin"), "--input", "3,8,8", "mean"}).status, 0);
    ASSERT_TRUE(test_support::writeText(dir.file("junk.marlin"), "not a model"));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Each case expects status 2 for a usage mistake, including an unknown member, a short
    // rectangle and a misplaced --then. It expects 1 for a junk model, a missing model or image
    // file, or an output directory that does not exist.
    const Case cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"const", dir.file("x.marlin"), "out=1"}, 2},
        {{"const", dir.file("x.marlin"), "--input", "3,8", "out=1"}, 2},
        {{"const", dir.file("x.marlin"), "--input", "3,8,8", "out=1,x"}, 2},
        {{"probe", dir.file("x.marlin"), "--input", "3,8,8", "median"}, 2},
        {{"patch", dir.file("x.marlin"), "--input", "3,8,8", "0:1"}, 2},
        {{"patch", dir.file("x.marlin"), "--input", "3,8,8", "--window", "0.6,0,0.4,1", "0:1"}, 2},
        {{"patch", dir.file("x.marlin"), "--input", "3,8,8", "--window", "0,0,1,1", "0;1"}, 2},
        {{"patch", dir.file("x.marlin"), "--input", "3,8,8", "--window", "0,0,1,1"}, 2},
        {{"analyse", "race", dir.file("mean.marlin"), dir.file("face.png"), "1,1,5,5"}, 2},
        {{"analyse", "age", dir.file("mean.marlin"), dir.file("face.png"), "1,1,5"}, 2},
        {{"analyse", "age", dir.file("junk.marlin"), dir.file("face.png"), "1,1,5,5"}, 1},
        {{"analyse", "age", dir.file("none.marlin"), dir.file("face.png"), "1,1,5,5"}, 1},
        {{"analyse", "age", dir.file("mean.marlin"), dir.file("none.png"), "1,1,5,5"}, 1},
        {{"const", dir.file("no/such/dir/x.marlin"), "--input", "3,8,8", "out=1"}, 1},
        {{"--then", "probe", dir.file("x.marlin"), "--input", "3,8,8", "mean"}, 2},
        {{"probe", dir.file("x.marlin"), "--input", "3,8,8", "mean", "--then"}, 2},
        {{"probe", dir.file("x.marlin"), "--input", "3,8,8", "mean", "--then", "--then", "probe", dir.file("y.marlin"),
          "--input", "3,8,8", "mean"},
         2},
        {{"probe", dir.file("x.marlin"), "--input", "3,8,8", "mean", "--then", "const", dir.file("y.marlin"), "--input",
          "3,8", "out=1"},
         2},
        {{"probe", dir.file("x.marlin"), "--input", "3,8,8", "mean", "--then", "analyse", "age",
          dir.file("mean.marlin"), dir.file("face.png"), "1,1,5,5"},
         2},
    };
    for (const Case& c : cases) {
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << " " << r.err;
        if (c.status != 0) {
            // No failing run may print anything on standard output.
            EXPECT_EQ(r.out, "");
        }
    }
    // A usage error anywhere in a chain writes nothing.
    EXPECT_TRUE(test_support::readFile(dir.file("x.marlin")).empty());
}

// Commands joined by --then write the same files as one run each; a run that cannot write one of
// them writes none.
TEST_F(Fakit, ChainedCommandsWriteWhatSeparateRunsWrite) {
    // Commands are listed without OUT.marlin. The loop below inserts a path right after each
    // command name, for a separate run and for the chain.
    const std::vector<std::vector<std::string>> commands = {
        {"const", "--input", "1,64,64", PeakAt(42, 101)},
        {"probe", "--input", "3,8,8", "flatten"},
        {"patch", "--input", "3,32,32", "--window", "0.4,0.4,0.6,0.6", "0:0", "-45:90"},
        {"const", "--input", "3,16,32", "a=1,2", "b=3"},
    };
    std::vector<std::string> chain;
    for (size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> alone = commands[i];
        alone.insert(alone.begin() + 1, dir.file("alone" + std::to_string(i) + ".marlin"));
        ASSERT_EQ(Run(alone).status, 0) << alone[0];
        if (i > 0) chain.push_back("--then");
        chain.push_back(commands[i][0]);
        chain.push_back(dir.file("chained" + std::to_string(i) + ".marlin"));
        chain.insert(chain.end(), commands[i].begin() + 1, commands[i].end());
    }
    const auto r = Run(chain);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::vector<unsigned char> alone =
            test_support::readFile(dir.file("alone" + std::to_string(i) + ".marlin"));
        EXPECT_FALSE(alone.empty());
        // Each chained file must equal, byte for byte, what the separate run wrote.
        EXPECT_EQ(test_support::readFile(dir.file("chained" + std::to_string(i) + ".marlin")), alone) << i;
    }

    // The middle command's directory does not exist. Because writing is all or none, the first and
    // third files must not be written either.
    const auto failed = Run({"probe", dir.file("first.marlin"), "--input", "3,8,8", "mean", "--then", "const",
                             dir.file("no/such/dir/x.marlin"), "--input", "3,8,8", "out=1", "--then", "probe",
                             dir.file("third.marlin"), "--input", "3,8,8", "mean"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(dir.file("no/such/dir/x.marlin")), std::string::npos) << failed.err;
    EXPECT_TRUE(test_support::readFile(dir.file("first.marlin")).empty());
    EXPECT_TRUE(test_support::readFile(dir.file("third.marlin")).empty());
}

} // namespace
