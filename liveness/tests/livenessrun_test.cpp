// livenessrun on the shipped stage scripts, with the packs livenessmodels writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace {

using namespace test_support;

const std::string kRun = test_support::toolPath("livenessrun");
const std::string kModels = test_support::toolPath("livenessmodels");
const std::string kScripts = test_support::sourceRoot() + "/tools/livenessrun/scripts";

ToolRun Tool(const TempDir& dir, const std::string& tool, const std::vector<std::string>& args) {
    return runTool(dir, tool, args);
}

// A TempDir holding the packs of livenessmodels.
struct Packs {
    Packs() { made = Tool(dir, kModels, {dir.file("m")}).status == 0; }
    std::string pack(const std::string& name) const { return dir.file("m/" + name); }
    TempDir dir;
    bool made = false;
};

struct Frame {
    std::string stage;
    int result = 0;
};

// The "T_MS STAGE RESULT BEST" lines of an output.
std::vector<Frame> Frames(const std::string& out) {
    std::vector<Frame> frames;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        double t = 0, best = 0;
        Frame f;
        if (line.rfind("end ", 0) != 0 && words >> t >> f.stage >> f.result >> best) frames.push_back(f);
    }
    return frames;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

} // namespace

TEST(LivenessRun, UsageAndRefusedInput) {
    Packs p;
    ASSERT_TRUE(p.made);
    TempDir dir;
    ToolRun help = Tool(dir, kRun, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: livenessrun PACK SCRIPT", 0), 0u);
    const std::string script = dir.file("s.txt");
    WriteText(script, "stage eye\nhold 0.1\n");
    const std::vector<std::vector<std::string>> usage = {
        {},
        {p.pack("hi.pack")},
        {p.pack("hi.pack"), script, "extra"},
        {p.pack("hi.pack"), script, "--repeat", "0"},
        {p.pack("hi.pack"), script, "--repeat", "2x"},
        {p.pack("hi.pack"), script, "--ops"},
        {p.pack("hi.pack"), script, "--bogus"},
    };
    for (const auto& args : usage) EXPECT_EQ(Tool(dir, kRun, args).status, 2) << (args.empty() ? "" : args.back());

    // a refused pack
    ToolRun bad = Tool(dir, kRun, {p.pack("meter.marlin"), script});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");

    // a bad directive stops with SCRIPT:LINE: and the reason, before any frame
    const struct {
        const char* text;
        const char* reason;
    } scripts[] = {
        {"stage eye\nhold 0.1\nwobble 3\n", ":3: unknown directive wobble"},
        {"stage sideways\n", ":1: unknown stage sideways"},
        {"# fine\nset yaw\n", ":2: set takes a name and a value"},
        {"set nose 1\n", ":1: unknown value nose"},
        {"set eye1 1.5\n", ":1: eye1 is a level from 0 to 1"},
        {"set box 1 2 3\n", ":1: set box takes 4 values"},
        {"set texture 2\n", ":1: texture is 0 or 1"},
        {"config min_face big\n", ":1: min_face takes a number, not big"},
        {"config nothing 1\n", ":1: unknown config key nothing"},
        {"config strict_action maybe\n", ":1: strict_action takes true or false, not maybe"},
        {"hold -1\n", ":1: hold takes 0 to 36000 seconds"},
        {"hold nan\n", ":1: bad number in: hold nan"},
        {"ramp nose 0 1 1\n", ":1: cannot ramp nose"},
        {"fps 0\n", ":1: fps must be above 0 and at most 1000"},
        {"size 10 10\n", ":1: size takes whole numbers from 16 to 8192"},
        {"reset now\n", ":1: reset takes 0 values"},
    };
    for (const auto& s : scripts) {
        WriteText(script, s.text);
        ToolRun r = Tool(dir, kRun, {p.pack("hi_face.pack"), script});
        EXPECT_EQ(r.status, 1) << s.text;
        EXPECT_EQ(r.out, "") << s.text;
        EXPECT_EQ(r.err, "livenessrun: " + script + s.reason + "\n") << s.text;
    }
    EXPECT_EQ(Tool(dir, kRun, {p.pack("hi_face.pack"), dir.file("absent.txt")}).status, 1);
}

// Every shipped script states what it shows in "# expect STAGE CODE" (some frame of that stage
// gives CODE) and "# never negative" lines.
TEST(LivenessRun, ShippedScripts) {
    Packs p;
    ASSERT_TRUE(p.made);
    size_t scripts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kScripts)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        TempDir dir;
        ToolRun r = Tool(dir, kRun, {p.pack("hi_face.pack"), path});
        ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.err.find("exception"), std::string::npos) << name;
        const std::vector<Frame> frames = Frames(r.out);
        ASSERT_FALSE(frames.empty()) << name;
        std::map<std::string, std::vector<int>> by_stage;
        for (const Frame& f : frames) by_stage[f.stage].push_back(f.result);
        std::ifstream in(path);
        size_t claims = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string hash, what, stage;
            int code = 0;
            if (!(words >> hash >> what) || hash != "#") continue;
            if (what == "expect" && words >> stage >> code) {
                const std::vector<int>& rs = by_stage[stage];
                EXPECT_NE(std::find(rs.begin(), rs.end(), code), rs.end()) << name << ": " << line;
                ++claims;
            } else if (what == "never" && words >> stage && stage == "negative") {
                for (const Frame& f : frames) EXPECT_GE(f.result, 0) << name << ": " << f.stage;
                ++claims;
            }
        }
        EXPECT_GT(claims, 0u) << name;
        const std::string last = r.out.substr(r.out.rfind("end frames"));
        EXPECT_EQ(last.rfind("end frames " + std::to_string(frames.size()) + " rss_kb ", 0), 0u) << last;
        ++scripts;
    }
    EXPECT_GE(scripts, 2u);
}

TEST(LivenessRun, SamplesRepeatQuietAndLog) {
    Packs p;
    ASSERT_TRUE(p.made);
    TempDir dir;
    const std::string script = dir.file("s.txt");
    WriteText(script, "start 5000\nfps 20\nstage prepare\nhold 0.5\nstage eye\nhold 0.25\n");
    ToolRun r =
        Tool(dir, kRun, {p.pack("hi_face.pack"), script, "--samples", dir.file("out"), "--repeat", "2", "--log"});
    ASSERT_EQ(r.status, 0) << r.err;
    // the clock runs on across passes: 15 frames 50 ms apart
    EXPECT_EQ(r.out.rfind("5000 prepare ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n5700 eye "), std::string::npos);
    EXPECT_NE(r.out.find("\n[eye 00005700] "), std::string::npos);
    EXPECT_NE(r.out.find("\n5750 prepare "), std::string::npos);
    EXPECT_NE(r.out.find("\n6450 eye "), std::string::npos);
    // six samples and four differences per pass; the first sample is the best image, that of the
    // pass's first frame (all alike), in "prepare"
    EXPECT_NE(r.out.find("\nsample 0 stage 1 t 5000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsample 0 stage 1 t 5750\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsample 5 stage "), std::string::npos);
    EXPECT_NE(r.out.find("\ndiff 3 stage "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/pass1_sample0.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/pass2_diff0.png")));
    EXPECT_EQ(r.out.substr(r.out.rfind("end frames")).rfind("end frames 30 rss_kb ", 0), 0u);

    // A second run of one pass into the same folder: the first run's second pass goes with it, other
    // files stay.
    WriteText(dir.file("out/notes.txt"), "mine");
    ToolRun again = Tool(dir, kRun, {p.pack("hi_face.pack"), script, "--samples", dir.file("out"), "--quiet"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/pass1_sample0.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/pass2_diff0.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/pass2_sample0.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/notes.txt")));

    ToolRun quiet = Tool(dir, kRun, {p.pack("hi_face.pack"), script, "--quiet", "--repeat", "3"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out.rfind("end frames 45 rss_kb ", 0), 0u) << quiet.out;
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1);
}

// A run ended by an error (a face shifted out of the frame on the third pass) leaves neither samples
// nor the folders it made for them.
TEST(LivenessRun, AFailedRunRemovesTheFoldersItMade) {
    Packs p;
    ASSERT_TRUE(p.made);
    TempDir dir;
    const std::string script = dir.file("s.txt"), made = dir.file("new");
    WriteText(script, "set texture 1\nstage prepare\nhold 0.2\nset shift 40 0\nhold 0.5\n");
    ToolRun r = Tool(dir, kRun, {p.pack("hi_face.pack"), script, "--samples", made + "/out", "--quiet"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(made)) << r.err;
}

// SIGTERM in the middle of a run with --samples: the run stops after its frame, removes the samples
// it staged and the folders it made for them, and ends by that signal.
TEST(LivenessRun, ASignalStopsTheRunAndRemovesWhatItStaged) {
    Packs p;
    ASSERT_TRUE(p.made);
    TempDir dir;
    const std::string script = dir.file("s.txt"), made = dir.file("new"), samples = made + "/out";
    WriteText(script, "start 5000\nfps 20\nstage prepare\nhold 0.5\nstage eye\nhold 0.25\n");
    const std::string line = "exec " + toolLauncher() + shellQuote(kRun) + " " + shellQuote(p.pack("hi_face.pack")) +
                             " " + shellQuote(script) + " --samples " + shellQuote(samples) + " --repeat 1000000";
    const std::string err = dir.file("err.txt");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e < 0 || ::dup2(out[1], 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        ::close(out[0]);
        ::close(out[1]);
        ::close(e);
        ::alarm(120); // a run that does not stop ends by SIGALRM
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads what the run prints until `done` holds or the run closes its output; false when a
    // minute passes without a line.
    std::string text;
    auto read = [&](const std::function<bool()>& done) {
        char buffer[4096];
        while (!done()) {
            struct pollfd ready = {out[0], POLLIN, 0};
            if (::poll(&ready, 1, 60000) <= 0) return false;
            const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
            if (got <= 0) return true;
            text.append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    // Two passes' samples staged, a third pass running.
    const bool staged = read([&] {
        size_t passes = 0;
        for (size_t at = text.find("\nsample 5 "); at != std::string::npos; at = text.find("\nsample 5 ", at + 1)) {
            ++passes;
        }
        return passes >= 2;
    });
    EXPECT_TRUE(staged) << text;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(read([] { return false; }));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << " " << readText(err);
    EXPECT_FALSE(std::filesystem::exists(made));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}
