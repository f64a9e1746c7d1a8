/*
 * Runs the built tlvwrite and marlinpack programs end to end through the shell and checks their
 * exit statuses, messages and the bytes they leave on disk. run builds one command line with every
 * argument single-quoted, sends standard output and standard error to files in the test's TempDir,
 * and reads them back into a ToolRun. WholeBoxes re-walks the length-word framing that both tools
 * write, so tests can count boxes without the library. The hostile cases share HostileCase and
 * ExpectRefused, which check status and message per case; the untouched files are checked once
 * after the loop.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlin_model_file.h"
#include "test_support/support.h"

using test_support::contains;
using test_support::readFile;
using test_support::readText;
using test_support::TempDir;
using test_support::writeText;
using Bytes = std::vector<unsigned char>;

namespace {

// status is the tool's exit code, or -1 when the shell did not exit normally, as when it is killed
// by a signal.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Wraps s in single quotes and turns each ' into '\'' to close, escape and reopen the quote: a'b
// becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a tool with arguments (and optional environment assignments), capturing its output.
ToolRun run(const TempDir& dir, const std::string& tool, const std::vector<std::string>& args,
            const std::string& env = "") {
    // Assignments placed before the command apply to this one command only, as
    // TLVWRITE_CIPHER_TEXT does in the cipher tests.
    std::string cmd = env.empty() ? "" : env + " ";
    cmd += test_support::toolLauncher() + quote(tool);
    for (const std::string& a : args) cmd += " " + quote(a);
    // Both capture files are overwritten on each run, so a ToolRun holds only its own command's
    // output.
    cmd += " >" + quote(dir.file("stdout")) + " 2>" + quote(dir.file("stderr"));
    int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readText(dir.file("stdout"));
    r.err = readText(dir.file("stderr"));
    return r;
}

// How many whole boxes bytes holds, one after another to its end (each a length word, then a box
// beginning with the start record); -1 when they are not that.
int WholeBoxes(const Bytes& bytes) {
    // Example: 00 00 00 07 followed by 7 bytes whose first two are 00 00 is one box ending at 11.
    // Three further bytes give -1, since fewer than 6 remain.
    size_t at = 0;
    int boxes = 0;
    while (at < bytes.size()) {
        // Six bytes are the least that holds a length word plus the two zero bytes that open a
        // box.
        if (bytes.size() - at < 6 || bytes[at + 4] != 0 || bytes[at + 5] != 0) return -1;
        const size_t n =
            (size_t(bytes[at]) << 24) | (size_t(bytes[at + 1]) << 16) | (size_t(bytes[at + 2]) << 8) | bytes[at + 3];
        // An n below 2 cannot hold those two bytes, and an n past the remaining bytes means the
        // last box is cut short. Comparing against bytes.size() - at - 4 keeps the sum from
        // wrapping.
        if (n < 2 || n > bytes.size() - at - 4) return -1;
        at += 4 + n;
        ++boxes;
    }
    return boxes;
}

} // namespace

// No arguments, or a selection that is not a whole number in range, exits with 2, distinct from
// the 1 used for refused input.
TEST(TlvWrite, HelpAndUsage) {
    TempDir dir;
    ToolRun help = run(dir, test_support::toolPath("tlvwrite"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "usage: tlvwrite OUTPUT LIST"));
    EXPECT_TRUE(contains(help.out, "tlvwrite OUTPUT --cipher N"));
    EXPECT_EQ(run(dir, test_support::toolPath("tlvwrite"), {}).status, 2);
    EXPECT_EQ(run(dir, test_support::toolPath("tlvwrite"), {dir.file("o"), "--cipher", "x"}).status, 2);
    EXPECT_EQ(run(dir, test_support::toolPath("tlvwrite"), {dir.file("o"), "--cipher", "256"}).status, 2);
}

// Both runs append to the same OUTPUT, so the file must equal the fixed bytes exactly: the list
// box, then the cipher box, each with its length word and nothing between them.
TEST(TlvWrite, ListThenCipherBoxesLieBackToBack) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("list"), "1 int32 7 w\n"));
    ToolRun list = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), dir.file("list")});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    ToolRun cipher = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), "--cipher", "0"});
    ASSERT_EQ(cipher.status, 0) << cipher.out << cipher.err;
    Bytes expected = {0, 0,    0, 0x12, 0,    0, 1, 7, 0, 0, 0, 7, 0x65, 0x0C, 0,    0,   0,
                      2, 0x77, 0, 0xFF, 0xFF, 0, 0, 0, 7, 0, 0, 1, 2,    0,    0xFF, 0xFF};
    EXPECT_EQ(readFile(dir.file("out")), expected);
}

TEST(TlvWrite, RefusalsWriteNothing) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("bad"), "1 int32 7 w\n2 quad 1 q\n"));
    ToolRun bad = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), dir.file("bad")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "unsupported data type [quad]"));
    EXPECT_TRUE(bad.out.empty()) << bad.out;
    ToolRun sel = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), "--cipher", "2"});
    EXPECT_EQ(sel.status, 1);
    EXPECT_TRUE(contains(sel.err, "unsupported encryption algorithm selection [2]"));
    ToolRun text =
        run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), "--cipher", "1"}, "TLVWRITE_CIPHER_TEXT=XYZ");
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(readFile(dir.file("out")).empty());
}

// The text from the environment must appear byte for byte at offsets 24 to 63 of a 67-byte file,
// and never on standard output.
TEST(TlvWrite, CipherTextFromEnvironment) {
    TempDir dir;
    const std::string text = "00112233445566778899aabbccddeeff00112233";
    ToolRun r = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), "--cipher", "1"},
                    "TLVWRITE_CIPHER_TEXT=" + text);
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes bytes = readFile(dir.file("out"));
    ASSERT_EQ(bytes.size(), 67u);
    EXPECT_EQ(std::string(bytes.begin() + 24, bytes.begin() + 64), text);
    EXPECT_FALSE(contains(r.out, text));
}

// OUTPUT ending in a box cut short (a writer stopped mid-append): the box is cut away, a note on
// standard error, and the new box is read back. OUTPUT that does not hold boxes: refused untouched,
// with the reason. OUTPUT a dangling link: the file it names is made, the link kept.
TEST(TlvWrite, CutsAwayABoxCutShortRefusesOtherFilesFollowsLinks) {
    TempDir dir;
    ASSERT_TRUE(writeText(dir.file("list"), "1 int32 7 w\n"));
    const std::string out = dir.file("out");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run(dir, test_support::toolPath("tlvwrite"), {out, dir.file("list")}).status, 0);
    const Bytes two = readFile(out);
    ASSERT_EQ(WholeBoxes(two), 2);
    Bytes cut = two;
    // Appending the file's first 9 bytes fakes a box whose writing stopped partway: its length
    // word promises more bytes than follow it.
    cut.insert(cut.end(), two.begin(), two.begin() + 9);
    ASSERT_TRUE(test_support::writeFile(out, cut.data(), cut.size()));
    ToolRun mended = run(dir, test_support::toolPath("tlvwrite"), {out, "--cipher", "0"});
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_TRUE(mended.out.empty()) << mended.out;
    EXPECT_TRUE(contains(mended.err, "ends in a TLV box cut short (9 bytes")) << mended.err;
    const Bytes now = readFile(out);
    EXPECT_EQ(WholeBoxes(now), 3);
    // The mended file keeps both original boxes byte for byte as its prefix, with the new box
    // after them.
    EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<long>(two.size())), two);

    ASSERT_TRUE(writeText(dir.file("text"), "hello world\n"));
    ToolRun refused = run(dir, test_support::toolPath("tlvwrite"), {dir.file("text"), dir.file("list")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "does not hold TLV boxes")) << refused.err;
    EXPECT_EQ(readText(dir.file("text")), "hello world\n");

    // The target is relative, so it resolves inside the temp dir; lstat later shows the path is
    // still a link after the write.
    ASSERT_EQ(::symlink("target.tlv", dir.file("t.tlv").c_str()), 0);
    ToolRun linked = run(dir, test_support::toolPath("tlvwrite"), {dir.file("t.tlv"), dir.file("list")});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(WholeBoxes(readFile(dir.file("target.tlv"))), 1);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("t.tlv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(MarlinPack, WrapsModelBytesWithParameters) {
    TempDir dir;
    Bytes model(300);
    // i * 13 cut to a byte varies along the model, so bytes placed at a wrong offset would not
    // compare equal.
    for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<unsigned char>(i * 13);
    ASSERT_TRUE(test_support::writeFile(dir.file("m.mnn"), model.data(), model.size()));
    ToolRun r = run(dir, test_support::toolPath("marlinpack"),
                    {dir.file("m.mnn"), dir.file("m.marlin"), "--mean-type", "1", "--mean", "104,117,123", "--scale",
                     "0.5", "--input", "3,112,96"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Bytes file = readFile(dir.file("m.marlin"));
    marlin::marlin_file_info info;
    std::string ignored = test_support::captureStdout(
        [&] { ASSERT_EQ(marlin::marlin_read_file_info(file.data(), file.size(), info), 0); });
    EXPECT_EQ(info.model_size, 300);
    EXPECT_EQ(static_cast<size_t>(info.total_bytes), file.size());
    // 11 bytes is the cipher box of selection 0, the size --show reports below.
    EXPECT_EQ(info.second_box_bytes, 11u);
    EXPECT_EQ(info.param.input_channel, 3);
    EXPECT_EQ(info.param.input_h, 112);
    EXPECT_EQ(info.param.input_w, 96);
    EXPECT_TRUE(info.use_norm);
    EXPECT_EQ(info.means[0], 104.0f);
    EXPECT_EQ(info.means[2], 123.0f);
    EXPECT_EQ(info.scales[3], 0.5f);
    // The bytes from model_offset to the end must be exactly the model, so nothing follows it.
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(info.model_offset), file.end()), model);

    // Packing again replaces the file rather than extending it.
    ASSERT_EQ(run(dir, test_support::toolPath("marlinpack"), {dir.file("m.mnn"), dir.file("m.marlin")}).status, 0);
    Bytes again = readFile(dir.file("m.marlin"));
    EXPECT_EQ(again.size(), file.size());
    ignored = test_support::captureStdout(
        [&] { ASSERT_EQ(marlin::marlin_read_file_info(again.data(), again.size(), info), 0); });
    // Without --mean-type the default 0 applies, so normalisation is off after repacking.
    EXPECT_FALSE(info.use_norm);

    ToolRun show = run(dir, test_support::toolPath("marlinpack"), {"--show", dir.file("m.marlin")});
    EXPECT_EQ(show.status, 0) << show.out << show.err;
    EXPECT_TRUE(contains(show.out, "second box: 11 bytes at offset")) << show.out;
    EXPECT_TRUE(contains(show.out, "parameter box: 217 bytes")) << show.out;
    EXPECT_TRUE(contains(show.out, "modelSize")) << show.out;
    EXPECT_TRUE(contains(show.out, "scale_value")) << show.out;
    EXPECT_TRUE(contains(show.out, "engine model: 300 bytes")) << show.out;

    // A file cut short does not load.
    ASSERT_TRUE(test_support::writeFile(dir.file("cut"), again.data(), again.size() - 1));
    ToolRun cut = run(dir, test_support::toolPath("marlinpack"), {"--show", dir.file("cut")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(contains(cut.out, "not loadable")) << cut.out;
}

TEST(MarlinPack, HelpAndBadArguments) {
    TempDir dir;
    ToolRun help = run(dir, test_support::toolPath("marlinpack"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out,
                         "usage: marlinpack MODEL.mnn OUTPUT [--mean-type N] [--mean B,G,R] [--scale S] "
                         "[--input C,H,W]"));
    EXPECT_TRUE(contains(help.out, "marlinpack --show FILE"));
    ASSERT_TRUE(writeText(dir.file("m.mnn"), "model"));
    // Missing OUTPUT, two means, a non-numeric scale and an unknown option are usage errors (2); a
    // missing or empty model is an input failure (1).
    EXPECT_EQ(run(dir, test_support::toolPath("marlinpack"), {dir.file("m.mnn")}).status, 2);
    EXPECT_EQ(
        run(dir, test_support::toolPath("marlinpack"), {dir.file("m.mnn"), dir.file("o"), "--mean", "1,2"}).status, 2);
    EXPECT_EQ(
        run(dir, test_support::toolPath("marlinpack"), {dir.file("m.mnn"), dir.file("o"), "--scale", "abc"}).status, 2);
    EXPECT_EQ(
        run(dir, test_support::toolPath("marlinpack"), {dir.file("m.mnn"), dir.file("o"), "--colour", "1"}).status, 2);
    EXPECT_EQ(run(dir, test_support::toolPath("marlinpack"), {dir.file("missing.mnn"), dir.file("o")}).status, 1);
    ASSERT_TRUE(writeText(dir.file("empty.mnn"), ""));
    EXPECT_EQ(run(dir, test_support::toolPath("marlinpack"), {dir.file("empty.mnn"), dir.file("o")}).status, 1);
}

namespace {

// One hostile invocation: the exit status, a part of the message and the files that must stay.
struct HostileCase {
    // name labels the case in SCOPED_TRACE; error need only occur somewhere in standard error.
    const char* name;
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string error;
};

// Checks only status and message; the caller checks once, after all cases, that files were left
// alone.
void ExpectRefused(const TempDir& dir, const HostileCase& c) {
    SCOPED_TRACE(c.name);
    ToolRun r = run(dir, c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
}

} // namespace

TEST(TlvWrite, WholeValuesOnly) {
    TempDir dir;
    using namespace std::string_literals;
    struct Line {
        std::string text;
        bool ok;
    };
    // The s suffix makes std::string literals, so embedded NULs stay in the line instead of ending
    // it, and each such line must be refused. The accepted lines include uint8 255 and the
    // smallest int64.
    const Line lines[] = {
        {"1 int32 7 w\0x"s, false}, {"1 string ab\0cd w"s, false},
        {"1 int32 7\0 w"s, false},  {"1 int32 forty-two w", false},
        {"1 uint8 300 w", false},   {"1 uint8 -1 w", false},
        {"1 int32", false},         {"1 int8 12abc w", false},
        {"1 float 1e39 w", false},  {"1 double inf w", false},
        {"1 bool 2 w", false},      {"1 uint64 -5 w", false},
        {"1 uint8 255 w", true},    {"1 int64 -9223372036854775808 w", true},
        {"1 float -0.5 w", true},
    };
    for (const Line& l : lines) {
        SCOPED_TRACE(l.text);
        ASSERT_TRUE(writeText(dir.file("list"), l.text + "\n"));
        // out is removed before each line so that an empty file after a refusal cannot come from
        // an earlier run.
        std::remove(dir.file("out").c_str());
        ToolRun r = run(dir, test_support::toolPath("tlvwrite"), {dir.file("out"), dir.file("list")});
        EXPECT_EQ(r.status, l.ok ? 0 : 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        if (!l.ok) {
            EXPECT_TRUE(contains(r.err, "line 1")) << r.err;
            EXPECT_TRUE(readFile(dir.file("out")).empty());
        }
    }
}

TEST(MarlinTools, HostileFilesAndNumbers) {
    TempDir dir;
    Bytes model(64, 7);
    ASSERT_TRUE(test_support::writeFile(dir.file("m.mnn"), model.data(), model.size()));
    ASSERT_TRUE(writeText(dir.file("list"), "1 int32 7 w\n"));
    ASSERT_TRUE(writeText(dir.file("keep"), "keep"));
    const std::string m = dir.file("m.mnn");
    const std::string o = dir.file("o");
    // Directories and the devices /dev/zero and /dev/full, as input or output, must give 1 with
    // "not a regular file"; malformed or out-of-range numbers give 2.
    const HostileCase cases[] = {
        {"marlinpack directory model", test_support::toolPath("marlinpack"), {dir.path(), o}, 1, "not a regular file"},
        {"marlinpack endless model", test_support::toolPath("marlinpack"), {"/dev/zero", o}, 1, "not a regular file"},
        {"marlinpack directory output", test_support::toolPath("marlinpack"), {m, dir.path()}, 1, "not a regular file"},
        {"marlinpack device output", test_support::toolPath("marlinpack"), {m, "/dev/full"}, 1, "not a regular file"},
        {"marlinpack missing output folder", test_support::toolPath("marlinpack"), {m, dir.file("no/o")}, 1, "cannot"},
        {"marlinpack mean type -1",
         test_support::toolPath("marlinpack"),
         {m, o, "--mean-type", "-1"},
         2,
         "--mean-type"},
        {"marlinpack mean type 9", test_support::toolPath("marlinpack"), {m, o, "--mean-type", "9"}, 2, "--mean-type"},
        {"marlinpack mean type 2, which the loader refuses",
         test_support::toolPath("marlinpack"),
         {m, o, "--mean-type", "2"},
         2,
         "--mean-type takes 0 or 1"},
        {"marlinpack infinite scale", test_support::toolPath("marlinpack"), {m, o, "--scale", "inf"}, 2, "--scale"},
        {"marlinpack NaN mean",
         test_support::toolPath("marlinpack"),
         {m, o, "--mean-type", "1", "--mean", "1,nan,3"},
         2,
         "--mean"},
        {"marlinpack text mean type",
         test_support::toolPath("marlinpack"),
         {m, o, "--mean-type", "one"},
         2,
         "--mean-type"},
        {"marlinpack negative input", test_support::toolPath("marlinpack"), {m, o, "--input", "3,-1,96"}, 2, "--input"},
        {"marlinpack show directory",
         test_support::toolPath("marlinpack"),
         {"--show", dir.path()},
         1,
         "not a regular file"},
        {"marlinpack show endless",
         test_support::toolPath("marlinpack"),
         {"--show", "/dev/zero"},
         1,
         "not a regular file"},
        {"tlvwrite directory list", test_support::toolPath("tlvwrite"), {o, dir.path()}, 1, "not a regular file"},
        {"tlvwrite endless list", test_support::toolPath("tlvwrite"), {o, "/dev/zero"}, 1, "not a regular file"},
        {"tlvwrite directory output",
         test_support::toolPath("tlvwrite"),
         {dir.path(), dir.file("list")},
         1,
         "not a regular file"},
        {"tlvwrite device output",
         test_support::toolPath("tlvwrite"),
         {"/dev/full", dir.file("list")},
         1,
         "not a regular file"},
        {"tlvwrite text selection", test_support::toolPath("tlvwrite"), {o, "--cipher", "one"}, 2, "whole number"},
        {"tlvwrite missing output folder",
         test_support::toolPath("tlvwrite"),
         {dir.file("no/o"), dir.file("list")},
         1,
         "tlvwrite: cannot append a box to " + dir.file("no/o")},
        {"tlvwrite cipher box to a missing folder",
         test_support::toolPath("tlvwrite"),
         {dir.file("no/o"), "--cipher", "1"},
         1,
         "tlvwrite: cannot append"},
    };
    for (const HostileCase& c : cases) ExpectRefused(dir, c);
    // No case may create o, including those that name it as OUTPUT beside bad options.
    EXPECT_FALSE(std::filesystem::exists(o));
    EXPECT_EQ(readText(dir.file("keep")), "keep");
    struct stat st {};
    // /dev/full must still be a character device, so no case replaced it with a regular file.
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // No name containing .tmp may remain, so refused writes leave no partial file behind.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(contains(e.path().filename().string(), ".tmp")) << e.path();
    }
}
