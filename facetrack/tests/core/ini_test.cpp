// INI configuration: plain and enciphered files beside the liveness pack, applied through
// "impl_config".
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/des.h"
#include "ft_test_util.h"
#include "test_support/tool_run.h"

namespace qmFaceDetTrack {
namespace {

// Each numbered section supplies one case. Config1 is empty, so applying 1 changes only
// impl_config itself. Config2 also sets keys the INI path must ignore. Config3 holds a
// perfmonLevel of 9, which is refused. Config4 holds "nan" and "abc" values. Config123 and
// Config1234 check that sections are chosen by their whole number and not by prefix. The
// configIniInfo section supplies the version read into ini_version.
const char kPlain[] =
    "[configIniInfo]\n"
    "version = ini-2.7\n"
    "[Config1]\n"
    "[Config2]\n"
    "perfmonLevel = 3\n"
    "min_brightness = 0.3\n"
    "zero_action = 0\n"
    "message_max_pics_num = 2\n"
    "face_move_thres = 0.2\n"
    "[Config3]\n"
    "perfmonLevel = 9\n"
    "compress_level = 70\n"
    "[Config4]\n"
    "perfmonLevel = nan\n"
    "maxFaceNumPerImg = abc\n"
    "compress_level = 60\n"
    "light_width_ratio = 1.9\n"
    "[Config123]\n"
    "compress_level = 11\n"
    "[Config1234]\n"
    "compress_level = 12\n";

// A loaded detector whose liveness pack lies in its own folder.
struct IniDetector : testutil::FakeDetector {
    // models is the folder that holds the liveness pack path, so the detector looks for both INI
    // names there.
    test_support::TempDir models;
    // logs holds the plain source while it is enciphered, and one test also uses it as the log
    // root.
    test_support::TempDir logs;
    // The files are written before Load, but they are read only when impl_config is applied. Load
    // gets a quality name the fakes never open and a liveness path inside models, and must return
    // 0.
    explicit IniDetector(const std::string& plain = "", const std::string& security = "",
                         const std::string& key = DES::DefaultKey()) {
        if (!plain.empty()) test_support::writeText(models.file("FaceDetTrackPlain.ini"), plain);
        // The enciphered copy is made with the same key that the caller later expects the detector
        // to use.
        if (!security.empty()) Encipher(security, models.file("FaceDetTrackSecurity.ini"), key);
        EXPECT_EQ(Load("m/fa_quality255.bin", models.file("live_attack119.bin")), 0);
    }
    // The plain source is removed after enciphering, so logs stays empty.
    // EncipheredFileGivesThePlainFilesParameters relies on that when it checks that deciphering
    // writes no file there.
    void Encipher(const std::string& text, const std::string& to, const std::string& key) {
        const std::string plain = logs.file("plain-source.txt");
        test_support::writeText(plain, text);
        ASSERT_EQ(DES::DesFile(plain.c_str(), to.c_str(), key.c_str(), DES::ENCRYPT), 0);
        std::remove(plain.c_str());
    }
    // out is replaced on every call, so each check of out sees only the last SetParam's printing.
    int Apply(float config) {
        int r = -1;
        out = test_support::captureStdout([&] { r = det->SetParam("impl_config", config); });
        return r;
    }
    // -1 is returned if GetParam fails, and the EXPECT names the failing key.
    float Get(const std::string& key) {
        float v = -1;
        EXPECT_EQ(det->GetParam(key, v), 0) << key;
        return v;
    }
};

// perfmonLevel 5, maxFaceNumPerImg 1 and compress_level 11 are the values that survive a skipped
// or absent setting, as the cases below show.
TEST(FaceTrackIni, PlainConfigurations) {
    {
        IniDetector f(kPlain);
        EXPECT_EQ(f.Apply(2), 0);
        EXPECT_EQ(f.Get("perfmonLevel"), 3.0f);
        EXPECT_FLOAT_EQ(f.Get("min_brightness"), 0.3f);
        // The fake liveness engine receives min_brightness, so the value is handed over and not
        // only stored.
        EXPECT_FLOAT_EQ(f.engines.liveness->config.min_brightness, 0.3f);
        EXPECT_EQ(f.det->impl_config_, 2);
        EXPECT_EQ(f.det->ini_version, "ini-2.7");
        // keys an INI file cannot set
        EXPECT_EQ(f.Get("zero_action"), 1.0f);
        // 6 and 0.7 are the prior values of these keys; the file's 2 and 0.2 must not replace
        // them.
        EXPECT_EQ(f.Get("message_max_pics_num"), 6.0f);
        EXPECT_FLOAT_EQ(f.Get("face_move_thres"), 0.7f);
    }
    {
        IniDetector f(kPlain);
        // configs counts the hand-overs made during loading. The empty Config1 adds exactly one:
        // the hand-over of impl_config itself.
        const size_t configs = f.engines.liveness->configs.size();
        EXPECT_EQ(f.Apply(1), 0);
        EXPECT_EQ(f.det->impl_config_, 1);
        EXPECT_EQ(f.Get("perfmonLevel"), 5.0f);
        EXPECT_EQ(f.det->ini_version, "ini-2.7");
        // the closing hand-over of impl_config itself
        EXPECT_EQ(f.engines.liveness->configs.size(), configs + 1);
    }
    {
        // a refused value is skipped, the others applied
        IniDetector f(kPlain);
        // Config3's perfmonLevel of 9 is refused and stays 5, while its compress_level of 70 still
        // applies.
        EXPECT_EQ(f.Apply(3), 0);
        EXPECT_EQ(f.Get("perfmonLevel"), 5.0f);
        EXPECT_EQ(f.Get("compress_level"), 70.0f);
    }
    {
        // texts that are not whole numbers are skipped
        IniDetector f(kPlain);
        // "nan" and "abc" are skipped, so perfmonLevel and maxFaceNumPerImg keep 5 and 1. The
        // other two lines of Config4 apply.
        EXPECT_EQ(f.Apply(4), 0);
        EXPECT_EQ(f.Get("perfmonLevel"), 5.0f);
        EXPECT_EQ(f.Get("maxFaceNumPerImg"), 1.0f);
        EXPECT_EQ(f.Get("compress_level"), 60.0f);
        EXPECT_FLOAT_EQ(f.Get("light_width_ratio"), 1.9f);
    }
    {
        // the section name carries the whole number; an absent section changes nothing else
        IniDetector f(kPlain);
        // 1234 picks Config1234 (12), and 123 then picks Config123 (11).
        EXPECT_EQ(f.Apply(1234), 0);
        EXPECT_EQ(f.Get("compress_level"), 12.0f);
        EXPECT_EQ(f.Apply(123), 0);
        EXPECT_EQ(f.Get("compress_level"), 11.0f);
        // No Config-5 exists, yet the call returns 0, impl_config_ takes -5, and compress_level
        // keeps 11.
        EXPECT_EQ(f.Apply(-5), 0);
        EXPECT_EQ(f.det->impl_config_, -5);
        EXPECT_EQ(f.Get("compress_level"), 11.0f);
        EXPECT_EQ(f.Apply(2.7f), 0); // truncated
        EXPECT_EQ(f.det->impl_config_, 2);
    }
}

// With neither file present, 20023 comes back. Only the missing security path is printed while
// openlog_ is off; turning openlog_ on adds the missing plain path.
TEST(FaceTrackIni, NoFileAndBrokenFiles) {
    {
        IniDetector f;
        EXPECT_EQ(f.Apply(1), 20023);
        const std::string security = f.models.path() + "/FaceDetTrackSecurity.ini";
        EXPECT_EQ(f.out,
                  "FaceDetTrack_Impl::SetParam:: Config Open Error. openlog_: 0\n"
                  "FaceDetTrack_Impl::SetParam:: r_t_security: " +
                      security + " not exist\n");
        f.det->openlog_ = true;
        EXPECT_EQ(f.Apply(1), 20023);
        EXPECT_NE(f.out.find("Config Open Error. openlog_: 1\n"), std::string::npos);
        EXPECT_NE(f.out.find("FaceDetTrack_Impl::SetParam:: r_t_plain: " + f.models.path() +
                             "/FaceDetTrackPlain.ini not exist\n"),
                  std::string::npos);
        f.det->openlog_ = false;
        // NaN and 1e10 are refused with 20005 rather than 20023.
        EXPECT_EQ(f.Apply(std::numeric_limits<float>::quiet_NaN()), 20005);
        EXPECT_EQ(f.Apply(1e10f), 20005);
    }
    {
        // The unclosed section header makes the plain file fail to parse, so 20023 comes back.
        IniDetector f("[Config1\nperfmonLevel = 3\n");
        EXPECT_EQ(f.Apply(1), 20023);
        EXPECT_NE(f.out.find("FaceDetTrack_Impl::SetParam:: plain Config Open Error\n"), std::string::npos);
    }
    {
        // an enciphered file that cannot be read
        IniDetector f;
        // A folder under the security file's name exists but cannot be read as a file.
        ASSERT_EQ(::mkdir(f.models.file("FaceDetTrackSecurity.ini").c_str(), 0755), 0);
        EXPECT_EQ(f.Apply(2), 20023);
        EXPECT_NE(f.out.find("FaceDetTrack_Impl::SetParam:: security Config Open Error\n"), std::string::npos);
    }
}

// Bytes of an enciphered file: the text enciphered with the key.
std::string Enciphered(const std::string& text, const std::string& key) {
    // The enciphered bytes are returned so that cases can cut them short or mix them with other
    // data.
    test_support::TempDir work;
    test_support::writeText(work.file("plain"), text);
    EXPECT_EQ(DES::DesFile(work.file("plain").c_str(), work.file("sec").c_str(), key.c_str(), DES::ENCRYPT), 0);
    return test_support::readText(work.file("sec"));
}

// An enciphered file that is not whole blocks, does not decipher to INI text or is larger than the
// bound is refused with 20023 and changes no setting; zero bytes filling the last block are allowed.
TEST(FaceTrackIni, DamagedEncipheredFiles) {
    // The fixed seed gives the same 1 KB of noise on every run.
    std::mt19937 rng(5);
    std::string noise(1024, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    std::string filled = kPlain;
    // The text is padded with zero bytes up to the next whole block. A length that is already
    // whole blocks gains a full block of zeros; with 8-byte blocks, 301 bytes become 304 and 304
    // become 312.
    filled.resize((filled.size() / DES::kBlockSize + 1) * DES::kBlockSize, '\0');
    const struct Case {
        const char* name;
        std::string bytes;
        uintmax_t sparse_size; // above 0: a sparse file of this size instead
        int code;
    } cases[] = {
        {"7 bytes", std::string(7, 'q'), 0, 20023},
        {"17 bytes", Enciphered(kPlain, DES::DefaultKey()).substr(0, 17), 0, 20023},
        {"1 KB of noise", noise, 0, 20023},
        {"another key", Enciphered(kPlain, "otherkey"), 0, 20023},
        {"a broken section line", Enciphered("[Config2\nperfmonLevel = 3\n", DES::DefaultKey()), 0, 20023},
        {"one block above the bound", "", DES::kMaxIniFileBytes + DES::kBlockSize, 20023},
        {"100 MB", "", uintmax_t(100) << 20, 20023},
        {"zero filler in the last block", Enciphered(filled, DES::DefaultKey()), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniDetector f;
        const std::string path = f.models.file("FaceDetTrackSecurity.ini");
        ASSERT_TRUE(test_support::writeText(path, c.bytes));
        // resize_file lengthens the empty file to sparse_size with zero bytes, so only its size
        // can cause the refusal.
        if (c.sparse_size > 0) std::filesystem::resize_file(path, c.sparse_size);
        const size_t configs = f.engines.liveness->configs.size();
        EXPECT_EQ(f.Apply(2), c.code);
        if (c.code != 0) {
            EXPECT_NE(f.out.find("FaceDetTrack_Impl::SetParam:: security Config Open Error\n"), std::string::npos);
            // After a refusal, every value stays as it was after loading, impl_config_ included.
            // This differs from the absent-section case, where impl_config_ still changed.
            EXPECT_EQ(f.Get("perfmonLevel"), 5.0f);
            EXPECT_EQ(f.det->impl_config_, 0);
            EXPECT_EQ(f.det->ini_version, "none");
            EXPECT_EQ(f.engines.liveness->configs.size(), configs);
        } else {
            EXPECT_EQ(f.Get("perfmonLevel"), 3.0f);
            EXPECT_EQ(f.det->ini_version, "ini-2.7");
        }
    }
}

// Only the enciphered file exists. The run happens inside the work folder with logs as log root,
// so a deciphered copy written to either place, or beside the pack, would show up in the listings.
TEST(FaceTrackIni, EncipheredFileGivesThePlainFilesParameters) {
    IniDetector f("", kPlain);
    test_support::TempDir work;
    f.det->log_root_dir = f.logs.path();
    int r = -1;
    testutil::InDir(work.path(), [&] { r = f.Apply(2); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(f.Get("perfmonLevel"), 3.0f);
    EXPECT_FLOAT_EQ(f.Get("min_brightness"), 0.3f);
    EXPECT_EQ(f.det->ini_version, "ini-2.7");
    // deciphered in memory: no new file anywhere
    EXPECT_TRUE(testutil::Tree(work.path()).empty());
    EXPECT_TRUE(testutil::Tree(f.logs.path()).empty());
    EXPECT_EQ(testutil::Tree(f.models.path()), std::vector<std::string>{"FaceDetTrackSecurity.ini"});
}

TEST(FaceTrackIni, EncipheredValuesAreLoggedByKeyOnly) {
    IniDetector f("", kPlain);
    // With logging on, the enciphered file's keys are printed but their values are not, and
    // des_key must not appear in the output.
    f.det->openlog_ = true;
    EXPECT_EQ(f.Apply(2), 0);
    EXPECT_NE(f.out.find("SetParam:: in, key: perfmonLevel, value: (hidden)\n"), std::string::npos) << f.out;
    EXPECT_EQ(f.out.find("key: perfmonLevel, value: 3"), std::string::npos);
    EXPECT_EQ(f.out.find(f.det->des_key), std::string::npos);
}

TEST(FaceTrackIni, OnlyThePlainFileIsReadWhenBothExist) {
    // The plain file's 33 wins over the enciphered 44.
    IniDetector f("[Config1]\ncompress_level = 33\n", "[Config1]\ncompress_level = 44\n");
    EXPECT_EQ(f.Apply(1), 0);
    EXPECT_EQ(f.Get("compress_level"), 33.0f);
}

TEST(FaceTrackIni, RunTimeKey) {
    // The new default key applies to the detector made below, which enciphers with the same key.
    // ResetDefaultKey restores the default for the tests that follow.
    ASSERT_EQ(DES::SetDefaultKey("runtime8"), 0);
    {
        IniDetector f("", kPlain, "runtime8");
        EXPECT_EQ(f.det->des_key, "runtime8");
        EXPECT_EQ(f.Apply(2), 0);
        EXPECT_EQ(f.Get("perfmonLevel"), 3.0f);
    }
    DES::ResetDefaultKey();
}

TEST(FaceTrackIni, FileMadeByTheTool) {
    test_support::TempDir work;
    const std::string plain = work.file("plain.ini");
    test_support::writeText(plain, kPlain);
    IniDetector f;
    // The inicrypt tool enciphers the plain file into the pack folder. Reading Config4 back shows
    // the tool and the detector agree on the format.
    const test_support::ToolRun run = test_support::runTool(
        work, test_support::toolPath("inicrypt"), {"encrypt", plain, f.models.file("FaceDetTrackSecurity.ini")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(f.Apply(4), 0);
    EXPECT_EQ(f.Get("compress_level"), 60.0f);
    EXPECT_FLOAT_EQ(f.Get("light_width_ratio"), 1.9f);
}

} // namespace
} // namespace qmFaceDetTrack
