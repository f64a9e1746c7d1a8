// livenessmodels and ldompack end to end.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "liveness/ModelArchiver.h"
#include "liveness_testkit/pack.h"
#include "test_support/support.h"

namespace {

using namespace test_support;

// status stays -1 when popen fails or when the tool does not exit normally.
struct ShellRun {
    int status = -1;
    std::string out, err;
};

// Runs cmd through the shell with stderr sent to a file in dir, reads stdout to its end, and then
// waits for the exit status. Every call overwrites stderr.txt, so err holds only this command's
// error text.
ShellRun Shell(const TempDir& dir, const std::string& cmd) {
    ShellRun run;
    const std::string err_path = dir.file("stderr.txt");
    FILE* pipe = popen((cmd + " 2>" + err_path).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, got);
    const int status = pclose(pipe);
    // A tool killed by a signal has no exit code, so it is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readText(err_path);
    return run;
}

// The tools as shell commands (through the emulator in a cross build).
const std::string kModelsCommand = toolLauncher() + test_support::toolPath("livenessmodels");
const std::string kPackCommand = toolLauncher() + test_support::toolPath("ldompack");

} // namespace

TEST(LivenessTools, HelpAndUsage) {
    TempDir dir;
    // For each tool, --help exits 0 with output starting with "usage: " (rfind at position 0 tests
    // for a prefix). No arguments, or an unknown flag, exits 2.
    for (const std::string& tool : {kModelsCommand, kPackCommand}) {
        ShellRun help = Shell(dir, tool + " --help");
        EXPECT_EQ(help.status, 0) << tool;
        EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << tool;
        EXPECT_EQ(Shell(dir, tool).status, 2) << tool;
        EXPECT_EQ(Shell(dir, tool + " --bogus").status, 2) << tool;
    }
    // Every one of these argument lists is a usage error with exit 2. The nine-digit versions are
    // refused, while the eight-digit 12345678 used below is accepted.
    const char* bad[] = {
        " out.pack",           // no records
        " out.pack eye",       // not NAME=FILE
        " out.pack =m.marlin", // empty name
        " out.pack eye=",      // no file
        " out.pack --file-version 123456789 eye=m",
        " out.pack --model-version 123456789 eye=m",
        " out.pack --framework",
        " --show a.pack b.pack c=d",
    };
    for (const char* args : bad) EXPECT_EQ(Shell(dir, kPackCommand + args).status, 2) << args;
}

TEST(LivenessTools, ModelsPacksAndShow) {
    TempDir dir;
    // livenessmodels writes its files under m and prints nothing to stdout on success.
    ShellRun made = Shell(dir, kModelsCommand + " " + dir.file("m"));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "");
    for (const char* name : {"meter", "tint", "flow_hi", "flow_lo", "prepare_hi", "prepare_lo", "motion",
                             "bad_one_output", "bad_truncated", "bad_garbage"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("m/") + name + ".marlin"))) << name;
    }
    // Expected record count per pack; each face pack holds one more record than its plain pack.
    const struct {
        const char* pack;
        size_t models;
    } packs[] = {{"hi.pack", 4}, {"lo.pack", 4}, {"hi_face.pack", 5}, {"lo_face.pack", 5}};
    for (const auto& p : packs) {
        auto r = qmActLiveness::ModelArchiver::deserialize(dir.file(std::string("m/") + p.pack));
        EXPECT_EQ(r.models.size(), p.models) << p.pack;
    }

    ShellRun show = Shell(dir, kPackCommand + " --show " + dir.file("m/hi_face.pack"));
    EXPECT_EQ(show.status, 0);
    // Data Size in the show output is the byte size of the model file, so it is compared with
    // meter.marlin's size. With no options, a pack shows file version v1, framework MNN and
    // version 1.0.
    const std::string size = std::to_string(readFile(dir.file("m/meter.marlin")).size());
    EXPECT_NE(show.out.find("File Version: v1\nModel: eye | Framework: MNN | Version: 1.0 | Data Size: " + size +
                            " bytes\nModel: face |"),
              std::string::npos)
        << show.out;
    // The summary line lists every record name in pack order.
    EXPECT_NE(show.out.find("\nrecords 5: eye mouth opticalflow prepareflow face\n"), std::string::npos);

    // eye is given twice. The expected show output has one Model line for eye, with tint's size,
    // and one for mouth, while the records line still lists all three, including both eyes.
    ShellRun packed =
        Shell(dir, kPackCommand + " " + dir.file("two.pack") + " --file-version 12345678 --framework tf " +
                       "--model-version abc eye=" + dir.file("m/meter.marlin") + " eye=" + dir.file("m/tint.marlin") +
                       " mouth=" + dir.file("m/meter.marlin"));
    ASSERT_EQ(packed.status, 0) << packed.err;
    show = Shell(dir, kPackCommand + " --show " + dir.file("two.pack"));
    EXPECT_EQ(show.status, 0);
    const std::string tint = std::to_string(readFile(dir.file("m/tint.marlin")).size());
    EXPECT_EQ(show.out,
              "File Version: 12345678\n"
              "Model: eye | Framework: tf | Version: abc | Data Size: " +
                  tint +
                  " bytes\n"
                  "Model: mouth | Framework: tf | Version: abc | Data Size: " +
                  size +
                  " bytes\n"
                  "records 3: eye eye mouth\n");

    // A missing input file exits 1, unlike the usage errors, which exit 2.
    EXPECT_EQ(Shell(dir, kPackCommand + " " + dir.file("x.pack") + " eye=" + dir.file("absent")).status, 1);
}

TEST(LivenessTools, ShowRefusesBrokenPacks) {
    TempDir dir;
    // The base pack holds one record, eye, of 4 bytes. Each copy below breaks it in exactly one
    // way.
    livenesskit::PackSpec base = livenesskit::MakePack({{"eye", {1, 2, 3, 4}}});
    livenesskit::PackSpec modl = base;
    modl.magic = "MODL";
    livenesskit::PackSpec cut = base;
    cut.truncate = 20;
    livenesskit::PackSpec big = base;
    big.oversize_record = 0;
    big.oversize_by = 1000;
    livenesskit::PackSpec none = base;
    none.count = 0;
    // For each broken pack, show must exit 1, print nothing to stdout, and write one stderr line
    // of the form "ldompack: PATH: fault". The big case's 1004 is the 4-byte record plus
    // oversize_by 1000.
    const struct {
        const char* name;
        livenesskit::PackSpec spec;
        const char* fault;
    } cases[] = {
        {"modl", modl, "bad magic"},
        {"cut", cut, "truncated at byte 18"},
        {"big", big, "size 1004 beyond the 17 bytes left"},
        {"none", none, "no model records"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(livenesskit::WritePack(dir.file(c.name), c.spec));
        ShellRun r = Shell(dir, kPackCommand + " --show " + dir.file(c.name));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "ldompack: " + dir.file(c.name) + ": " + c.fault + "\n") << c.name;
    }
    // A missing pack also exits 1.
    EXPECT_EQ(Shell(dir, kPackCommand + " --show " + dir.file("absent")).status, 1);
}
