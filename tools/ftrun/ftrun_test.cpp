// ftrun: usage, refused input, and frames through a detector folder of bright-square stages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "stage_models.h"
#include "test_support/support.h"
#include "test_support/tool_run.h"
#ifdef HAVE_MODEL_KITS
#include "faceanalyze_kit.h"
#include "liveness_testkit/models.h"
#include "liveness_testkit/pack.h"
#endif

namespace {

using test_support::TempDir;

test_support::ToolRun Ftrun(const TempDir& dir, const std::vector<std::string>& args) {
    return test_support::runTool(dir, test_support::toolPath("ftrun"), args);
}

struct Folder {
    Folder() {
        EXPECT_TRUE(stagemodels::WriteBrightFolder(dir.file("det"), stagemodels::FolderSpec{}));
        // two bright squares on black; an odd width and height are cut
        cv::Mat image(481, 641, CV_8UC3, cv::Scalar(0, 0, 0));
        image(cv::Rect(100, 120, 160, 160)).setTo(cv::Scalar(255, 255, 255));
        image(cv::Rect(400, 200, 120, 120)).setTo(cv::Scalar(255, 255, 255));
        EXPECT_TRUE(cv::imwrite(dir.file("two.png"), image));
        EXPECT_TRUE(cv::imwrite(dir.file("none.png"), cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0))));
        test_support::writeText(dir.file("text.png"), "not an image");
    }
    TempDir dir;
};

TEST(FtrunTool, Usage) {
    Folder f;
    const std::string det = f.dir.file("det");
    const std::string two = f.dir.file("two.png");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err = ""; // a part of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{det}, 2},
        {{det, two, "--op"}, 2},
        {{det, two, "--op", "200"}, 2},
        {{det, two, "--angle", "4"}, 2},
        {{det, two, "--mirror", "x"}, 2},
        {{det, two, "--set", "perfmonLevel"}, 2},
        {{det, two, "--quality", "q"}, 2},
        {{det, two, "--bogus"}, 2},
        {{det, f.dir.file("missing.png")}, 1},
        {{det, f.dir.file("text.png")}, 1},
        {{f.dir.file("nofolder"), two}, 1},
        {{det, two, "--set", "perfmonLevel=9"}, 1},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
#ifdef HAVE_MODEL_KITS
    // Real models whose liveness pack has a flow network of one output value: refused at load.
    const std::string quality = f.dir.file("fa_quality255.bin");
    qmFaceAnalyze::kit::ContainerSpec container;
    test_support::captureStdout([&] { container.records = qmFaceAnalyze::kit::ConstantMembers(); });
    ASSERT_TRUE(qmFaceAnalyze::kit::WriteFile(quality, qmFaceAnalyze::kit::ContainerBytes(container)));
    for (const size_t flow : {2, 3}) { // "opticalflow", "prepareflow"
        livenesskit::PackSpec pack = livenesskit::StandardPack(true, true);
        pack.records[flow].data = livenesskit::OneOutputModel();
        const std::string live = f.dir.file("live" + std::to_string(flow) + "_attack119.bin");
        ASSERT_TRUE(livenesskit::WritePack(live, pack));
        all.push_back({{det, two, "--quality", quality, "--liveness", live}, 1, "cannot load the models (20013)"});
    }
#endif
    for (const Case& c : all) {
        const test_support::ToolRun r = Ftrun(f.dir, c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args.back()) << " " << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("usage: ftrun FOLDER IMAGE..."), std::string::npos);
        }
        if (c.status != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(FtrunTool, Frames) {
    Folder f;
    test_support::ToolRun r = Ftrun(f.dir, {f.dir.file("det"), f.dir.file("two.png"), f.dir.file("none.png"), "--set",
                                            "maxFaceNumPerImg=2", "--set", "min_face_detect=40"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t second = r.out.find("frame 1 ");
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("frame 0 code 0 faces 2 next 0\nface ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(second), "frame 1 code 20002 faces 0 next 0\n");
    // two face lines with nine landmark pairs each: 4 + 18 numbers
    size_t lines = 0;
    for (size_t at = r.out.find("face "); at != std::string::npos && at < second; at = r.out.find("\nface ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(r.out.find("FaceDetTrack_Impl"), std::string::npos);

    // the action road reports the stand-in's answer and only the largest face
    r = Ftrun(f.dir, {f.dir.file("det"), f.dir.file("two.png"), f.dir.file("two.png"), "--op", "62", "--stage", "2",
                      "--set", "maxFaceNumPerImg=2", "--set", "min_face_detect=40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frame 1 code 0 faces 1 next 0\n"), std::string::npos) << r.out;

    // logging into a folder, which must exist
    r = Ftrun(f.dir, {f.dir.file("det"), f.dir.file("two.png"), "--log", f.dir.file("logs")});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(::mkdir(f.dir.file("logs").c_str(), 0755), 0);
    r = Ftrun(f.dir, {f.dir.file("det"), f.dir.file("two.png"), "--op", "62", "--stage", "2", "--log",
                      f.dir.file("logs"), "--set", "min_face_detect=40"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(test_support::readText(f.dir.file("logs") + "/quillmore/process.txt").empty());
}

// Each image is decoded as its frame comes: one whose header is sound but whose pixels do not
// decode ends the run after the frames before it, naming the file.
TEST(FtrunTool, AnImageThatDoesNotDecodeEndsTheRunWhereItComes) {
    Folder f;
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0)), png));
    png.resize(40); // the signature and the header chunk, no pixels
    const std::string cut = f.dir.file("cut.png");
    ASSERT_TRUE(test_support::writeFile(cut, png.data(), png.size()));
    const std::string none = f.dir.file("none.png");
    const test_support::ToolRun r = Ftrun(f.dir, {f.dir.file("det"), none, none, cut, none});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "frame 0 code 20002 faces 0 next 0\nframe 1 code 20002 faces 0 next 0\n");
    EXPECT_NE(r.err.find("ftrun: cannot read '" + cut + "' as an image: a PNG image that does not decode"),
              std::string::npos)
        << r.err;
}

} // namespace
