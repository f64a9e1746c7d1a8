// The ftframe tool end to end.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace {

using namespace test_support;

// Words split at blanks (no blank inside a word here).
ToolRun Ftframe(const TempDir& dir, const std::string& args) {
    // Splits the arguments at whitespace. An empty string gives no words at all, which is the
    // first bad case.
    std::vector<std::string> words;
    std::istringstream in(args);
    std::string w;
    while (in >> w) words.push_back(w);
    return runTool(dir, test_support::toolPath("ftframe"), words);
}

TEST(FtframeTool, UsageErrors) {
    TempDir dir;
    const ToolRun help = Ftframe(dir, "--help");
    EXPECT_EQ(help.status, 0);
    // rfind at position 0 returning 0 means the help text begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: ftframe", 0), 0u);
    // A readable image, so that only the arguments are at fault; the output never appears.
    const std::string in = dir.file("in.png");
    const std::string out = dir.file("out.png");
    ASSERT_TRUE(cv::imwrite(in, cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90))));
    // Each entry breaks one rule: no arguments, a missing output path, an unknown format, a
    // non-numeric turn, --length without a value or with a fraction, an unknown option, and turn
    // or mirror codes out of range, including both int extremes.
    const std::string bad[] = {
        "",
        in + " nv21 0 0 5",
        in + " yuv 0 0 5 " + out,
        in + " nv21 1x 0 5 " + out,
        in + " nv21 0 0 5 " + out + " --length",
        in + " nv21 0 0 5 " + out + " --length 12.5",
        in + " nv21 0 0 5 " + out + " --bogus",
        // turn and mirror codes outside 0..3
        in + " nv21 -1 0 5 " + out,
        in + " nv21 4 0 5 " + out,
        in + " nv21 2147483647 0 5 " + out,
        in + " nv21 -2147483648 0 5 " + out,
        in + " nv21 0 -1 5 " + out,
        in + " nv21 0 4 5 " + out,
    };
    for (const std::string& args : bad) {
        SCOPED_TRACE(args);
        const ToolRun run = Ftframe(dir, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty());
        // out is never written by any row, so this check holds on every pass through the loop.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(FtframeTool, FramesOfEveryFormat) {
    TempDir dir;
    cv::Mat img(480, 640, CV_8UC3, cv::Scalar(40, 90, 160));
    img(cv::Rect(100, 50, 200, 100)).setTo(cv::Scalar(220, 30, 60));
    const std::string png = dir.file("in.png");
    ASSERT_TRUE(cv::imwrite(png, img));
    // An image 65 pixels wide; an odd width makes the nv21 row fail with code 20001.
    cv::Mat odd(48, 65, CV_8UC3, cv::Scalar(1, 2, 3));
    const std::string odd_png = dir.file("odd.png");
    ASSERT_TRUE(cv::imwrite(odd_png, odd));
    const std::string out = dir.file("out.png");
    struct Case {
        std::string args;
        int status;
        std::string line;
        cv::Size written;
    };
    // fscale is the full size over the working size, for example 640/160 = 4 and 480/360 =
    // 1.33333. Turns 1 and 3 swap the sides to 480x640. For --length, gray needs 640*480 = 307200
    // bytes, while 460799 is one short of the 460800 bytes of an nv21 frame.
    const Case cases[] = {
        {png + " nv21 0 0 5 " + out, 0, "fscale 1 working 640x480 full 640x480\n", {640, 480}},
        {png + " nv21 0 0 1 " + out, 0, "fscale 4 working 160x120 full 640x480\n", {160, 120}},
        {png + " i420 1 0 6 " + out, 0, "fscale 1 working 480x640 full 480x640\n", {480, 640}},
        {png + " bgra 3 2 4 " + out, 0, "fscale 1.33333 working 360x480 full 480x640\n", {360, 480}},
        {png + " file 0 0 2 " + out, 0, "fscale 2.5 working 256x192 full 640x480\n", {256, 192}},
        {png + " gray 0 0 5 " + out + " --length 307200", 0, "fscale 1 working 640x480 full 640x480\n", {640, 480}},
        {png + " nv21 0 0 5 " + out + " --length 460799", 1, "code 20001\n", {}},
        {png + " bgr 0 0 5 " + out + " --length -1", 1, "code 20001\n", {}},
        {png + " file 0 0 5 " + out + " --length 0", 1, "code 20001\n", {}},
        {png + " file 0 0 5 " + out + " --length 100", 1, "code 20001\n", {}},
        {odd_png + " nv21 0 0 5 " + out, 1, "code 20001\n", {}},
        {dir.file("missing.png") + " nv21 0 0 5 " + out, 1, "", {}},
        {png + " nv21 0 0 5 " + dir.file("out.unknown"), 1, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The output is removed before each row so that a file left by an earlier row cannot pass.
        // imread of a missing file gives an empty Mat, whose size matches the empty expected size
        // of the failing rows.
        std::remove(out.c_str());
        const ToolRun run = Ftframe(dir, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.line);
        const cv::Mat written = cv::imread(out);
        EXPECT_EQ(written.size(), c.written);
    }
}

} // namespace
