// ftparams: usage, loading codes, settings and INI configurations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace {

using test_support::TempDir;

// Runs the built ftparams tool in dir with args and returns its exit status and both captured
// streams.
test_support::ToolRun Ftparams(const TempDir& dir, const std::vector<std::string>& args) {
    return test_support::runTool(dir, test_support::toolPath("ftparams"), args);
}

// Whether line appears in text as a whole line. The leading line feed lets the first line match,
// and the trailing one rejects prefixes. For example, "perfmonLevel 3" does not match a line
// "perfmonLevel 30", and the last line only matches if it ends in a line feed.
bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Every usage error must exit 2 and leave standard output empty; only --help exits 0 and prints
// the usage line. The cases are: no arguments, no --liveness, --set without '=', a value that is
// not a number, an empty key, a fractional --impl-config, an unknown option, and a --set with no
// value.
TEST(FtparamsTool, Usage) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{}, 2},
        {{"--quality", "q_quality1.bin"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--set", "perfmonLevel"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--set", "perfmonLevel=3x"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--set", "=3"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--impl-config", "1.5"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--bogus"}, 2},
        {{"--quality", "a_quality255", "--liveness", "b_attack119", "--set"}, 2},
    };
    for (const auto& c : cases) {
        const test_support::ToolRun r = Ftparams(dir, c.args);
        // The error stream is attached, so a failing case shows the tool's own message.
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("usage: ftparams --quality FILE --liveness FILE"), std::string::npos);
        }
        if (c.status == 2) {
            EXPECT_TRUE(r.out.empty());
        }
    }
}

TEST(FtparamsTool, LoadingAndSettings) {
    TempDir dir;
    // A quality file named fa_model.bin fails to load: the tool exits 1 and prints only its load
    // line, with code 20012.
    test_support::ToolRun r = Ftparams(dir, {"--quality", "m/fa_model.bin", "--liveness", "m/live_attack119.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "load 20012\n");

    // Each --set is tried in order and gets its own "set" line. perfmonlevel differs from
    // perfmonLevel only in case and is refused with 20005, so the run exits 1 even though the two
    // earlier settings took.
    r = Ftparams(dir, {"--quality", "m/fa_quality255.bin", "--liveness", "m/live_attack119.bin", "--set",
                       "perfmonLevel=3", "--set", "message_max_pics_num=2.5", "--set", "perfmonlevel=1"});
    EXPECT_EQ(r.status, 1); // the unknown key is refused
    // rfind(..., 0) == 0 holds only when the output starts with these four lines, in this order.
    EXPECT_EQ(r.out.rfind("load 0\nset perfmonLevel 0\nset message_max_pics_num 0\nset perfmonlevel 20005\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "perfmonLevel 3"));
    // The setting 2.5 is accepted and reads back as 3.
    EXPECT_TRUE(HasLine(r.out, "message_max_pics_num 3"));
    EXPECT_TRUE(HasLine(r.out, "min_brightness 0.25"));
    EXPECT_TRUE(HasLine(r.out, "antihook 0"));
    EXPECT_FALSE(HasLine(r.out, "face_move_output 1"));
    // The library's own lines, which name FaceDetTrack_Impl, must stay out of both streams when
    // --verbose is not given.
    EXPECT_EQ(r.out.find("FaceDetTrack_Impl"), std::string::npos);
    EXPECT_EQ(r.err.find("FaceDetTrack_Impl"), std::string::npos);

    // Bare file names load as well. With --verbose, the library's lines go to standard error only.
    r = Ftparams(dir, {"--quality", "fa_quality255.bin", "--liveness", "live_attack119.bin", "--set", "perfmonLevel=2",
                       "--verbose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Load live model successfully."), std::string::npos);
    EXPECT_EQ(r.out.find("Load live model"), std::string::npos);
}

TEST(FtparamsTool, IniBesideTheLivenessFile) {
    TempDir dir;
    // FaceDetTrackPlain.ini sits in the same folder as the liveness file. --impl-config 2 reads
    // its [Config2] section, so perfmonLevel becomes 4 and compress_level becomes 75, and the tool
    // reports impl_config 0 and antihook 1.
    test_support::writeText(dir.file("FaceDetTrackPlain.ini"), "[Config2]\nperfmonLevel = 4\ncompress_level = 75\n");
    const std::string live = dir.file("live_attack119.bin");
    test_support::ToolRun r =
        Ftparams(dir, {"--quality", "fa_quality255.bin", "--liveness", live, "--impl-config", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(HasLine(r.out, "impl_config 0"));
    EXPECT_TRUE(HasLine(r.out, "antihook 1"));
    EXPECT_TRUE(HasLine(r.out, "perfmonLevel 4"));
    EXPECT_TRUE(HasLine(r.out, "compress_level 75"));

    // A liveness path in a folder with no INI file: impl_config reports 20023, antihook stays 0
    // and the run exits 1.
    TempDir empty;
    r = Ftparams(
        dir, {"--quality", "fa_quality255.bin", "--liveness", empty.file("live_attack119.bin"), "--impl-config", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.out, "impl_config 20023"));
    EXPECT_TRUE(HasLine(r.out, "antihook 0"));

    // an enciphered file that is not whole blocks is refused and changes no setting
    TempDir damaged;
    // 17 bytes is two 8-byte blocks plus 1 byte. The run fails with 20023, and perfmonLevel reads
    // 5 rather than the 4 from the plain file in dir.
    test_support::writeText(damaged.file("FaceDetTrackSecurity.ini"), std::string(17, 'x'));
    r = Ftparams(dir, {"--quality", "fa_quality255.bin", "--liveness", damaged.file("live_attack119.bin"),
                       "--impl-config", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.out, "impl_config 20023"));
    EXPECT_TRUE(HasLine(r.out, "perfmonLevel 5"));
}

} // namespace
