/*
 * Tests the inicrypt tool by running it as a shell command, with standard output and error
 * redirected into files in a temporary folder, then checking the exit status, both streams and the
 * files left behind. The cases cover usage errors (status 2), enciphering with the default key and
 * reading the result back in memory with DES::DesFile and IniFile, and an explicit key in both
 * --key forms. They also cover refused keys, the same file as IN and OUT, non-regular or missing
 * paths and partial blocks, none of which may leave an output or temporary file.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/des.h"
#include "common/inifile.h"
#include "test_support/support.h"

using qmFaceDetTrack::DES;

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun inicrypt(const std::string& args, const test_support::TempDir& dir) {
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");
    // Tool path and redirect files are single-quoted so the shell keeps them whole; args is pasted
    // in as shell text, so callers quote their own paths.
    const std::string cmd = test_support::toolLauncher() + "'" + test_support::toolPath("inicrypt") + "' " + args +
                            " >'" + out + "' 2>'" + err + "'";
    int raw = std::system(cmd.c_str());
    ToolRun r;
    // WEXITSTATUS is read only after a normal exit; a run ended by a signal gives -1, which
    // matches no expected status.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test_support::readText(out);
    r.err = test_support::readText(err);
    return r;
}

} // namespace

TEST(Inicrypt, HelpAndUsage) {
    test_support::TempDir dir;
    ToolRun r = inicrypt("--help", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: inicrypt encrypt|decrypt IN OUT [--key KEY]"), std::string::npos);

    // Empty, too few arguments, unknown command, four positionals, --key without a value, unknown
    // option: each must exit 2 and print the usage text on standard error.
    for (const char* bad : {"", "encrypt a", "scramble a b", "encrypt a b c", "encrypt a b --key", "--bogus a b c"}) {
        r = inicrypt(bad, dir);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << bad;
    }
}

TEST(Inicrypt, EncipheredIniDecipersInMemoryWithTheDefaultKey) {
    test_support::TempDir dir;
    const std::string ini = "[configIniInfo]\nversion=v1\n[Config1]\n";
    // 37 bytes is four 8-byte blocks plus 5, so enciphering pads with three line feeds to 40
    // bytes.
    ASSERT_EQ(ini.size(), 37u);
    ASSERT_TRUE(test_support::writeText(dir.file("plain.ini"), ini));
    const std::string sec = dir.file("FaceDetTrackSecurity.ini");
    ToolRun r = inicrypt("encrypt '" + dir.file("plain.ini") + "' '" + sec + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_support::readFile(sec).size(), 40u);

    std::vector<char> mem;
    // Deciphers straight into memory, with no output file.
    ASSERT_EQ(DES::DesFile(sec.c_str(), mem, DES::DefaultKey().c_str(), DES::DECRYPT), 0);
    qmFaceDetTrack::inifile::IniFile reader;
    ASSERT_EQ(reader.LoadFromString(std::string(mem.begin(), mem.end())), 0);
    std::string v;
    EXPECT_EQ(reader.GetStringValue("configIniInfo", "version", v), 0);
    EXPECT_EQ(v, "v1");
    EXPECT_TRUE(reader.HasSection("Config1"));

    // And back to a file with the tool.
    r = inicrypt("decrypt '" + sec + "' '" + dir.file("back.ini") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Deciphering keeps the padding, so the result is the original text plus three line feeds.
    EXPECT_EQ(test_support::readText(dir.file("back.ini")), ini + "\n\n\n");
}

TEST(Inicrypt, KeyOption) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("p.ini"), "[Config1]\nperfmonLevel=3\n"));
    ToolRun r = inicrypt("encrypt '" + dir.file("p.ini") + "' '" + dir.file("e.ini") + "' --key Deploy42", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The key must not be echoed on either stream.
    EXPECT_EQ(r.out.find("Deploy42"), std::string::npos);
    EXPECT_EQ(r.err.find("Deploy42"), std::string::npos);

    std::vector<char> mem;
    ASSERT_EQ(DES::DesFile(dir.file("e.ini").c_str(), mem, "Deploy42", DES::DECRYPT), 0);
    // The plain text is 25 bytes, so only those are compared; the 7 bytes after them, up to 32,
    // are padding.
    EXPECT_EQ(std::string(mem.begin(), mem.end()).substr(0, 25), "[Config1]\nperfmonLevel=3\n");

    r = inicrypt("decrypt --key=Deploy42 '" + dir.file("e.ini") + "' '" + dir.file("d.ini") + "'", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_support::readText(dir.file("d.ini")).substr(0, 25), "[Config1]\nperfmonLevel=3\n");

    // "short" is 5 bytes and "muchtoolong" is 11. Each exits 2 with the length message, does not
    // echo the key and creates no output.
    for (const char* bad : {"short", "muchtoolong"}) {
        r = inicrypt("encrypt '" + dir.file("p.ini") + "' '" + dir.file("x.ini") + "' --key " + bad, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("exactly 8 bytes"), std::string::npos);
        EXPECT_EQ(r.err.find(bad), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.file("x.ini")));
    }
}

TEST(Inicrypt, FileErrors) {
    test_support::TempDir dir;
    ToolRun r = inicrypt("decrypt '" + dir.file("none.ini") + "' '" + dir.file("o.ini") + "'", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot decrypt"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.ini")));

    ASSERT_TRUE(test_support::writeText(dir.file("p.ini"), "k=v\n"));
    // The same path as IN and OUT is refused with status 2, and the file is left as it was.
    r = inicrypt("encrypt '" + dir.file("p.ini") + "' '" + dir.file("p.ini") + "'", dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test_support::readText(dir.file("p.ini")), "k=v\n");
}

TEST(Inicrypt, HostileInputsAndOutputsAreRefusedWithoutLeavingFiles) {
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("p.ini"), "k=v\n"));
    // 13 bytes is one block plus 5, a partial block for decrypt.
    ASSERT_TRUE(test_support::writeText(dir.file("tail.ini"), std::string(13, 'x')));
    ASSERT_TRUE(test_support::writeText(dir.file("keep.ini"), "keep"));
    std::filesystem::create_directories(dir.file("folder"));
    struct Case {
        const char* name;
        std::string args;
        std::string error;
        std::string untouched; // an output that must not appear or change
    };
    // Each case must exit 1 with its message, print nothing on standard output, and leave the
    // named output absent. Outputs that already exist are checked as unchanged after the loop.
    const Case cases[] = {
        {"directory as input", "encrypt '" + dir.path() + "' '" + dir.file("o1.ini") + "'", "not a regular file",
         dir.file("o1.ini")},
        {"endless device as input", "encrypt /dev/zero '" + dir.file("o2.ini") + "'", "not a regular file",
         dir.file("o2.ini")},
        {"directory as output", "encrypt '" + dir.file("p.ini") + "' '" + dir.file("folder") + "'",
         "not a regular file", ""},
        {"device as output", "encrypt '" + dir.file("p.ini") + "' /dev/full", "not a regular file", ""},
        {"missing output folder", "encrypt '" + dir.file("p.ini") + "' '" + dir.file("no/o3.ini") + "'", "cannot",
         dir.file("no/o3.ini")},
        {"partial block", "decrypt '" + dir.file("tail.ini") + "' '" + dir.file("keep.ini") + "'",
         "whole 8-byte blocks", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = inicrypt(c.args, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        if (!c.untouched.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.untouched));
        }
    }
    EXPECT_EQ(test_support::readText(dir.file("keep.ini")), "keep");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    // No name containing ".tmp" may remain in the folder after all the failures.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}
