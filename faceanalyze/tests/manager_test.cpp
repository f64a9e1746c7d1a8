/*
 * Drives FaceAnalyzeMgr and the FaceAnalyze facade end to end, using containers built in memory by
 * the test kit from its constant member models. Helpers build a container from records, load it
 * with stdout captured, and count the occupied module slots. Tests cover which records load under
 * which masks, refusal of truncated or inconsistent containers, parsing of single records, log
 * files and their descriptors, and the analysis entry points with their input checks. They also
 * cover the facade's forms and the quality and photo-flag scoring. A FakeNet attached to a loaded
 * module scripts its outputs or makes one step fail.
 */
#include "faceanalyze/FaceAnalyze.h"
#include "faceanalyze/FaceAnalyzeMgr.h"
#include "faceanalyze/quality.h"
#include "faceanalyze_kit.h"
#include "fake_net.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <test_support/support.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace qmFaceAnalyze {
namespace {

using kit::ContainerEntry;
using kit::ContainerSpec;

const std::vector<ContainerEntry>& Members() {
    // Built once per process and shared by every test; building the members prints loader lines,
    // which are captured to keep them out of the test output.
    static const std::vector<ContainerEntry> members = [] {
        std::vector<ContainerEntry> m;
        test_support::captureStdout([&] { m = kit::ConstantMembers(); });
        return m;
    }();
    return members;
}

// An unknown name fails the current test but returns an empty entry, so the caller runs on instead
// of crashing.
ContainerEntry Member(const std::string& name) {
    for (const auto& e : Members()) {
        if (e.name == name) return e;
    }
    ADD_FAILURE() << name;
    return {};
}

std::vector<uint8_t> Container(const std::vector<ContainerEntry>& records) {
    ContainerSpec spec;
    spec.records = records;
    return kit::ContainerBytes(spec);
}

// Loads with the mask given (all bits by default) and processor -1, swallowing the loader's
// printed progress.
int Load(FaceAnalyzeMgr& m, const std::vector<uint8_t>& bytes, int mask = 0x3FFFFF) {
    int code = 0;
    test_support::captureStdout(
        [&] { code = m.LoadModelFromMem(reinterpret_cast<const char*>(bytes.data()), bytes.size(), mask, -1); });
    return code;
}

int LoadedCount(const FaceAnalyzeMgr& m) {
    int n = 0;
    // Counts the non-null slots from 0 to SLOT_COUNT; brightness occupies a slot as well, even
    // though it has no record of its own in these tables.
    for (int s = 0; s < SLOT_COUNT; ++s) n += m.Module(s) != nullptr;
    return n;
}

TEST(Loading, Table) {
    // The broken clarity record keeps only half its model bytes; the empty record has no name; the
    // two race records and the capitalised 'Hat' carry a hat model under names no module takes.
    ContainerEntry broken = Member("clarity");
    broken.model = kit::Truncated(broken.model, broken.model.size() / 2);
    ContainerEntry empty;
    empty.model = Member("hat").model;
    ContainerEntry race1 = Member("hat"), race2 = Member("hat");
    race1.name = "raceAsianBlackWhite";
    race2.name = "raceHanUygur";
    ContainerEntry unknown = Member("hat");
    unknown.name = "Hat";
    struct Case {
        const char* what;
        std::vector<ContainerEntry> records;
        int mask;
        int code;
        int modules;
        bool brightness;
    };
    // Brightness comes from mask bit 0x400 alone: 'brightness only' loads 1 module with it, and
    // 'race records skipped' counts pose plus brightness as 2. 'Hat' differs from 'hat' only in
    // case and is skipped, so 3 modules load. A second pose record adds nothing. In the damaged
    // row, skin after the broken record is not loaded, leaving pose and brightness.
    const Case cases[] = {
        {"all members", Members(), 0x3FFFFF, 26160200, 24, true},
        {"brightness only", Members(), 0x400, 26160200, 1, true},
        {"nothing asked", Members(), 0, 26160200, 0, false},
        {"unknown between two", {Member("pose"), unknown, Member("skin")}, 0x3FFFFF, 26160200, 3, true},
        {"race records skipped", {race1, Member("pose"), race2}, 0x3FFFFF, 26160200, 2, true},
        {"empty name", {empty, Member("pose")}, 0x3FFFFF, 26160200, 2, true},
        {"pose twice", {Member("pose"), Member("pose")}, 0x800, 26160200, 1, false},
        {"damaged model", {Member("pose"), broken, Member("skin")}, 0x3FFFFF, 26160203, 2, true},
    };
    for (const Case& c : cases) {
        FaceAnalyzeMgr m;
        EXPECT_EQ(Load(m, Container(c.records), c.mask), c.code) << c.what;
        EXPECT_EQ(LoadedCount(m), c.modules) << c.what;
        EXPECT_EQ(m.Module(SLOT_BRIGHTNESS) != nullptr, c.brightness) << c.what;
        // Both version strings appear only after a load that returned 26160200; every other code
        // leaves the 'not initialized' text.
        EXPECT_EQ(m.GetModelVers(), c.code == 26160200 ? "20210705" : "FaceAnalyze not initialized") << c.what;
        EXPECT_EQ(m.GetSDKVers(), c.code == 26160200 ? "1.4.1.20210705_pose0414" : "FaceAnalyze not initialized");
    }
    ContainerSpec wrong;
    // The container's own name differs only in case, and that alone refuses the whole container:
    // nothing loads, and the message names both spellings.
    wrong.name = "faceAnalyze";
    wrong.records = {Member("pose")};
    FaceAnalyzeMgr m;
    std::string out = test_support::captureStdout([&] {
        m.SilenceMode(false);
        const auto bytes = kit::ContainerBytes(wrong);
        EXPECT_EQ(m.LoadModelFromMem(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0x3FFFFF, -1),
                  26160203);
    });
    EXPECT_NE(out.find("model name check failed -> [ faceAnalyze ] vs [ faceanalyze ]"), std::string::npos);
    EXPECT_EQ(LoadedCount(m), 0);
}

TEST(Loading, ModelsMadeForAnotherAttributeAreRefused) {
    // A record holding the model of another member (or a model whose outputs its module cannot
    // decode) fails to load like a damaged model; the sound record before it stays loaded.
    ContainerEntry longPoints = Member("keypoints");
    // A loaded keypoint run gives 212 values, so constant models giving 214 values, or an odd 211,
    // are refused as not this attribute's outputs.
    longPoints.model = kit::ConstantModel(3, 112, 112, {{"pts", std::vector<float>(214, 0.5f)}});
    ContainerEntry oddPoints = Member("keypoints");
    oddPoints.model = kit::ConstantModel(3, 112, 112, {{"pts", std::vector<float>(211, 0.5f)}});
    const struct {
        const char* record;
        ContainerEntry holding;
    } cases[] = {
        {"emotion", Member("pose")},       {"age", Member("ageGroup")},
        {"pose", Member("gender")},        {"clarity", Member("glass")},
        {"glass", Member("landmark")},     {"eyesopen", Member("hat")},
        {"landmark", Member("pose")},      {"landmarkOcc", Member("keypoints")},
        {"keypoints", Member("landmark")}, {"glassMaskOcclusion", Member("landmark")},
        {"keypoints", longPoints},         {"keypoints", oddPoints},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " holding " + c.holding.name);
        ContainerEntry wrong = c.holding;
        wrong.name = c.record;
        FaceAnalyzeMgr m;
        std::string out;
        int code = 0;
        out = test_support::captureStdout([&] {
            m.SilenceMode(false);
            // The wrong record sits between skin and hat, so the test can see that the record
            // before it stays loaded and loading stops at it.
            const auto bytes = Container({Member("skin"), wrong, Member("hat")});
            code = m.LoadModelFromMem(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0x3FFFFF, -1);
        });
        EXPECT_EQ(code, 26160203);
        EXPECT_NE(out.find("the model's outputs are not those of this attribute"), std::string::npos) << out;
        EXPECT_NE(m.Module(SLOT_SKIN), nullptr);
        EXPECT_EQ(m.Module(SLOT_HAT), nullptr);
        // the same model under its own name loads
        ContainerEntry own = c.holding;
        // The two altered keypoint entries already carry their own name but a changed model, so
        // they have no sound own-name load to try.
        if (own.name == "keypoints" && own.model != Member("keypoints").model) continue;
        FaceAnalyzeMgr sound;
        EXPECT_EQ(Load(sound, Container({own})), 26160200);
    }
}

TEST(Loading, FailedModuleIsDroppedAndReloadedLater) {
    ContainerEntry broken = Member("clarity");
    // Cutting 20 bytes from the end damages the model without touching the container layout ahead
    // of it.
    broken.model = kit::Truncated(broken.model, broken.model.size() - 20);
    FaceAnalyzeMgr m;
    EXPECT_EQ(Load(m, Container({Member("pose"), broken})), 26160203);
    EXPECT_EQ(m.Module(SLOT_CLARITY), nullptr);
    EXPECT_NE(m.Module(SLOT_POSE), nullptr);
    // A load that stops part-way leaves model_loaded false even though pose is in place.
    EXPECT_FALSE(m.model_loaded());
    // The same manager loads again after the failure and fills the clarity slot this time.
    EXPECT_EQ(Load(m, Container({Member("pose"), Member("clarity")})), 26160200);
    EXPECT_NE(m.Module(SLOT_CLARITY), nullptr);
}

TEST(Loading, MalformedContainersAreRefusedWithoutReadingPastThem) {
    const auto good = Container({Member("pose"), Member("skin")});
    // Every prefix, from 0 bytes to one short of the whole container, must be refused.
    for (size_t n = 0; n < good.size(); ++n) {
        // a copy of exactly n bytes, so ASan sees any read past it
        std::vector<char> prefix(good.begin(), good.begin() + static_cast<long>(n));
        FaceAnalyzeMgr m;
        int code = 0;
        test_support::captureStdout([&] { code = m.LoadModelFromMem(prefix.data(), n, 0x3FFFFF, -1); });
        ASSERT_EQ(code, 26160203) << n;
    }
    struct Case {
        const char* what;
        int64_t name_delta, model_delta;
        bool end;
    };
    // L and M are the declared name and model lengths. The deltas move them past the end, to an
    // extreme value, or 16 bytes short of the model actually written. The last row leaves out the
    // end marker.
    const Case cases[] = {{"L past the end", 1000, 0, true},     {"L huge", INT64_MAX, 0, true},
                          {"M past the end", 0, 1000, true},     {"M huge", 0, -2, true},
                          {"model longer than M", 0, -16, true}, {"no end marker", 0, 0, false}};
    for (const Case& c : cases) {
        ContainerSpec spec;
        ContainerEntry e = Member("pose");
        e.name_length_delta = c.name_delta;
        // The 'M huge' row's model length delta becomes INT64_MIN; every other row uses its delta
        // as given.
        e.model_length_delta = c.model_delta == -2 ? INT64_MIN : c.model_delta;
        spec.records = {e};
        spec.end_marker = c.end;
        FaceAnalyzeMgr m;
        EXPECT_EQ(Load(m, kit::ContainerBytes(spec)), 26160203) << c.what;
    }
    {
        // M of 0 with a model cut short after it: the model must not be read by its own lengths
        ContainerSpec spec;
        ContainerEntry e = Member("pose");
        // The declared model length becomes 0, while the model bytes are still written after the
        // name.
        e.model_length_delta = -static_cast<int64_t>(e.model.size());
        spec.records = {e};
        const auto bytes = kit::ContainerBytes(spec);
        // A record is 24 fixed bytes, then the name, then the model; the cut falls halfway through
        // the model bytes.
        const size_t cut = kContainerHeaderSize + 24 + e.name.size() + e.model.size() / 2;
        std::vector<char> head(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        FaceAnalyzeMgr m;
        int code = 0;
        test_support::captureStdout([&] { code = m.LoadModelFromMem(head.data(), head.size(), 0x3FFFFF, -1); });
        EXPECT_EQ(code, 26160203);
        EXPECT_EQ(m.Module(SLOT_POSE), nullptr);
    }
    // A container with no records at all is refused, as is a null pointer passed through the
    // overload without a size.
    ContainerSpec none;
    FaceAnalyzeMgr m;
    EXPECT_EQ(Load(m, kit::ContainerBytes(none)), 26160203);
    int code = 0;
    test_support::captureStdout([&] { code = m.LoadModelFromMem(nullptr, 0x3FFFFF, -1); });
    EXPECT_EQ(code, 26160203);
}

TEST(Loading, ParseMarlinModelReadsOneRecord) {
    ContainerEntry pose = Member("pose");
    // A version other than the kit's default shows that vers is read from the record itself.
    pose.version = "v2";
    const auto bytes = Container({pose, Member("skin")});
    const char* data = reinterpret_cast<const char*>(bytes.data());
    const char* record = data + kContainerHeaderSize;
    FaceAnalyzeMgr m;
    MarlinInfo info;
    const char* next = nullptr;
    const std::string out = test_support::captureStdout([&] {
        m.SilenceMode(false);
        next = m.ParseMarlinModel(record, &info);
    });
    // ParseMarlinModel returns a pointer just past the record, and info.model points into the
    // caller's buffer at the model bytes, not into a copy.
    const size_t record_size = 24 + pose.name.size() + pose.model.size();
    EXPECT_EQ(next, record + record_size);
    EXPECT_EQ(info.name, "pose");
    EXPECT_EQ(info.vers, "v2");
    EXPECT_EQ(info.model, record + 24 + pose.name.size());
    EXPECT_EQ(info.length, pose.model.size());
    // With silence off, each field is printed on its own line, padded name, colon, value.
    EXPECT_NE(out.find("Loading model .. parsing sub-model [marlin]: name            : pose\n"), std::string::npos);
    EXPECT_NE(out.find("Loading model .. parsing sub-model [marlin]: model length    : " +
                       std::to_string(pose.model.size()) + "\n"),
              std::string::npos);
    // The next record follows, then the end marker.
    MarlinInfo skin;
    test_support::captureStdout([&] { next = m.ParseMarlinModel(next, &skin); });
    EXPECT_EQ(skin.name, "skin");
    // After the second record the next bytes are the end marker.
    EXPECT_TRUE(m.DetectModelsEnds(next));
    // A record cut short, or no record at all, gives null and writes nothing.
    const std::string refused = test_support::captureStdout([&] {
        std::string error;
        // The bounded overload refuses a size one byte short of the record and names the cause; 7
        // bytes is too few for the fixed part.
        EXPECT_EQ(m.ParseMarlinModel(record, record_size - 1, &info, &error), nullptr);
        EXPECT_EQ(error, "model length past the end");
        EXPECT_EQ(m.ParseMarlinModel(record, 7, &info), nullptr);
        EXPECT_EQ(m.ParseMarlinModel(nullptr, &info), nullptr);
        EXPECT_EQ(m.ParseMarlinModel(record, nullptr), nullptr);
    });
    // Silence is still off here, so an empty capture shows that refusals print nothing at all.
    EXPECT_EQ(refused, "");
}

TEST(Loading, FromFile2LoadsOnlyTheProcedureMaskModule) {
    test_support::TempDir dir;
    const ContainerEntry procedure = Member("procedureMask");
    ASSERT_TRUE(test_support::writeFile(dir.file("mask.marlin"), procedure.model.data(), procedure.model.size()));
    ASSERT_TRUE(test_support::writeFile(dir.file("broken.marlin"), procedure.model.data(), procedure.model.size() / 2));
    struct Case {
        const char* what;
        const char* file;
        int mask;
        int code;
        bool loaded;
    };
    // LoadModelFromFile2 reads one plain model file, not a container, into the procedure-mask
    // slot. A mask without that module loads nothing yet still returns 26160200. A damaged or
    // missing file returns 26160203.
    const Case cases[] = {
        {"plain model file", "mask.marlin", 0x3FFFFF, 26160200, true},
        {"mask without the module", "mask.marlin", 0x800, 26160200, false},
        {"damaged model", "broken.marlin", 0x3FFFFF, 26160203, false},
        {"missing file", "none.marlin", 0x3FFFFF, 26160203, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaceAnalyzeMgr m;
        int code = 0;
        const std::string out = test_support::captureStdout([&] {
            m.SilenceMode(false);
            code = m.LoadModelFromFile2(dir.file(c.file), c.mask, -1);
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(m.Module(SLOT_PROCEDURE_MASK) != nullptr, c.loaded);
        EXPECT_EQ(LoadedCount(m), c.loaded ? 1 : 0);
        // model_loaded stays false in every case of this path, even after a successful load.
        EXPECT_FALSE(m.model_loaded());
        EXPECT_EQ(out.find("Reading model file failed") != std::string::npos, std::string(c.file) == "none.marlin");
    }
}

// Counts the entries under /proc/self/fd, including '.', '..' and the directory's own descriptor;
// callers compare two counts, so that constant part cancels out.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST(Logging, ReopenedLogReachesTheModulesAndClosesWithTheManager) {
    test_support::TempDir dir;
    const int before = OpenDescriptors();
    {
        FaceAnalyzeMgr m;
        ASSERT_TRUE(m.EnableLog(dir.file("a.log")));
        // Enabling the same file twice must succeed; the two starts together leave 10 lines with
        // an empty message.
        ASSERT_TRUE(m.EnableLog(dir.file("a.log")));
        const std::string text = test_support::readText(dir.file("a.log"));
        size_t empties = 0;
        for (size_t p = text.find(" | \r\n"); p != std::string::npos; p = text.find(" | \r\n", p + 1)) ++empties;
        EXPECT_EQ(empties, 10u);
        EXPECT_NE(text.find("o "), std::string::npos);
        EXPECT_EQ(Load(m, Container({Member("pose")})), 26160200);
        ASSERT_TRUE(m.EnableLog(dir.file("b.log")));
        // a failing run writes the base's error line through the module
        testing::FakeScript shortPose;
        shortPose.outputs = {{"out", {1.0f}}};
        // A pose net with a single output makes the pose run fail, so the analysis returns
        // 26160210 and writes an error line.
        m.Module(SLOT_POSE)->AttachNet(std::unique_ptr<AnalyzeNet>(new testing::FakeNet(&shortPose)));
        const cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(5));
        std::vector<qmFaceAnalyzeResults_t> r;
        EXPECT_EQ(m.AnalyzeFace({{image, cv::Rect(10, 10, 50, 50)}}, 0x800, true, &r), 26160210);
        // The error line reaches b.log and not a.log, so modules follow the manager's current log
        // after it is switched.
        EXPECT_NE(test_support::readText(dir.file("b.log")).find("x "), std::string::npos);
        EXPECT_NE(test_support::readText(dir.file("b.log")).find("AnalyzeBase::AnalyzeBase"), std::string::npos);
        EXPECT_EQ(test_support::readText(dir.file("a.log")).find("AnalyzeBase::AnalyzeBase"), std::string::npos);
    }
    // Destroying the manager closes its log, bringing the descriptor count back to where it
    // started.
    EXPECT_EQ(OpenDescriptors(), before);
    FaceAnalyze facade;
    // The facade refuses a null log path and answers 26160203 for a null, missing or directory
    // path to load.
    EXPECT_FALSE(facade.EnableLog(nullptr));
    EXPECT_EQ(facade.LoadModelFromFile(nullptr, 0x3FFFFF, -1), 26160203);
    EXPECT_EQ(facade.LoadModelFromFile("/no/such/file", 0x3FFFFF, -1), 26160203);
    EXPECT_EQ(facade.LoadModelFromFile(dir.path().c_str(), 0x3FFFFF, -1), 26160203);
}

// EnableLog of a new manager on path in a child whose file size limit is the file's size (its
// signal ignored): 0 refused, 1 taken, -1 when the child did not end normally.
int EnableLogUnderSizeLimit(const std::string& path) {
    // The limit is set in a child, so the test process keeps its own file-size limit.
    const pid_t child = ::fork();
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        struct stat st {};
        // The limit equals the file's current size, so not one byte can be appended; if stat
        // fails, the limit is 0.
        const rlim_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<rlim_t>(st.st_size) : 0;
        const rlimit limit{size, size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        FaceAnalyzeMgr m;
        // _exit leaves the child without running the parent's exit handlers or test teardown.
        _exit(m.EnableLog(path) ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Logging, LogThatTakesNoLineIsRefusedAndNotKept) {
    test_support::TempDir dir;
    FaceAnalyzeMgr m;
    // /dev/full refuses every write, so the first log line fails and the sink is not left open.
    EXPECT_FALSE(m.EnableLog("/dev/full"));
    EXPECT_FALSE(m.sink().IsOpen());
    // A FIFO would take lines until its buffer fills, then hold every call: refused at once.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(m.EnableLog(dir.file("fifo")));
    EXPECT_FALSE(m.sink().IsOpen());

    const std::string capped = dir.file("capped.log");
    ASSERT_TRUE(test_support::writeText(capped, "kept\n"));
    // The capped file is refused, and its old text survives the attempt untouched.
    EXPECT_EQ(EnableLogUnderSizeLimit(capped), 0);
    EXPECT_EQ(test_support::readText(capped), "kept\n");

    // The same manager takes a writable log afterwards.
    ASSERT_TRUE(m.EnableLog(dir.file("ok.log")));
    // A refused log does not stop the same manager from taking a writable one later.
    EXPECT_NE(test_support::readText(dir.file("ok.log")).find("start logging"), std::string::npos);
}

// Each test starts with every constant member loaded and a uniform 640x480 colour image.
class Run : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Load(mgr, Container(Members())), 26160200);
        image = cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 90, 160));
    }
    int Analyze(const std::vector<FacePair>& faces, int mask, std::vector<qmFaceAnalyzeResults_t>* r) {
        int code = 0;
        test_support::captureStdout([&] { code = mgr.AnalyzeFace(faces, mask, true, r); });
        return code;
    }
    FaceAnalyzeMgr mgr;
    cv::Mat image;
};

TEST_F(Run, DriverSetFillsExactlyItsSteps) {
    std::vector<qmFaceAnalyzeResults_t> r;
    // With mask 0x197DC2, each asked-for step writes the value the kit's constant model gives. For
    // example, landmark[4] is the logistic of 1, and motion blur follows the softmax-shaped
    // formula below.
    ASSERT_EQ(Analyze({{image, cv::Rect(200, 150, 120, 140)}}, 0x197DC2, &r), 26160200);
    ASSERT_EQ(r.size(), 1u);
    const qmFaceAnalyzeResults_t& f = r[0];
    EXPECT_EQ(f.glass, 0);                          // glass
    EXPECT_FLOAT_EQ(f.scores.procedure_mask, 0.2f); // procedure mask
    EXPECT_FLOAT_EQ(f.face_confidence, 0.9f);
    EXPECT_FLOAT_EQ(f.occlusion, 0.1f);
    EXPECT_GT(f.brightness, 0.0f);
    EXPECT_FLOAT_EQ(f.pose[1], 2.0f);
    EXPECT_FLOAT_EQ(f.skin, 0.4f);
    EXPECT_FLOAT_EQ(f.eyes_open[0], 0.9f);
    EXPECT_FLOAT_EQ(f.mouth_open, 0.2f);
    EXPECT_FLOAT_EQ(f.landmark[4], 1.0f / (1.0f + std::exp(-1.0f)));
    EXPECT_EQ(f.keypoints_vec.size(), 212u);
    EXPECT_FLOAT_EQ(f.motion_blur, 1.0f - (std::exp(-1.0f) + 2 * std::exp(-1.0f)) / (1 + 2 * std::exp(-1.0f)) / 2);
    // steps not asked keep their defaults
    EXPECT_FALSE(f.hat);
    EXPECT_EQ(f.gender, -1);
    EXPECT_EQ(f.emotion, -1);
    EXPECT_EQ(f.race, -1);
    EXPECT_EQ(f.clarity, 0.0f);
    EXPECT_EQ(f.photo_quality, 0.0f);
    EXPECT_EQ(f.glass_mask_occlusion, -1);
    EXPECT_EQ(f.filter, 0.0f);
    EXPECT_EQ(f.age, -1);
}

TEST_F(Run, MasksAndInputChecks) {
    std::vector<qmFaceAnalyzeResults_t> r;
    const cv::Rect face(10, 10, 100, 100);
    // Mask 0 still gives one record per face, each holding defaults such as mouth_open -1.
    EXPECT_EQ(Analyze({{image, face}, {image, face}}, 0, &r), 26160200);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].mouth_open, -1.0f);
    // Mask 1 alone is refused with 26160205, while 3 runs and writes glass 0.
    EXPECT_EQ(Analyze({{image, face}}, 1, &r), 26160205);
    EXPECT_EQ(Analyze({{image, face}}, 3, &r), 26160200);
    EXPECT_EQ(r[0].glass, 0);
    EXPECT_EQ(Analyze({{image, face}}, 0x20, &r), 26160205); // race is not built

    const cv::Mat grey(480, 640, CV_8UC1), four(480, 640, CV_8UC4), floats(480, 640, CV_32FC3);
    struct Case {
        std::vector<FacePair> faces;
        int code;
    };
    // Input checks, each with its own code: no faces 26160206; an empty image 26160207; grey,
    // four-channel or float images 26160208; a face not wholly inside the image 26160209. The face
    // spanning the full 640x480 passes. A single bad face, even the second one, refuses the whole
    // call.
    const Case cases[] = {
        {{}, 26160206},
        {{{cv::Mat(), face}}, 26160207},
        {{{grey, face}}, 26160208},
        {{{four, face}}, 26160208},
        {{{floats, face}}, 26160208},
        {{{image, {0, 0, 640, 480}}}, 26160200},
        {{{image, {1, 0, 640, 480}}}, 26160209},
        {{{image, {10, 10, 0, 10}}}, 26160209},
        {{{image, {-1, 10, 10, 10}}}, 26160209},
        {{{image, {INT32_MAX - 5, 10, 10, 10}}}, 26160209},
        {{{image, face}, {image, {600, 10, 100, 10}}}, 26160209},
    };
    for (const Case& c : cases) {
        // The caller's three records must survive any refused call unchanged in number.
        std::vector<qmFaceAnalyzeResults_t> kept(3);
        EXPECT_EQ(Analyze(c.faces, 0x800, &kept), c.code);
        if (c.code != 26160200) {
            EXPECT_EQ(kept.size(), 3u);
        }
    }
    int code = 0;
    // With results null, an empty face list is still answered 26160206 first; with a face present,
    // null results give 26160210.
    test_support::captureStdout([&] { code = mgr.AnalyzeFace({}, 0x800, true, nullptr); });
    EXPECT_EQ(code, 26160206);
    test_support::captureStdout([&] { code = mgr.AnalyzeFace({{image, face}}, 0x800, true, nullptr); });
    EXPECT_EQ(code, 26160210);
}

TEST_F(Run, AFailingStepLeavesTheCallersRecords) {
    testing::FakeScript script;
    script.fail_run = 1;
    // Pose is the last of the steps asked for, and its run fails on the first call.
    mgr.Module(SLOT_POSE)->AttachNet(std::unique_ptr<AnalyzeNet>(new testing::FakeNet(&script)));
    std::vector<qmFaceAnalyzeResults_t> r(1);
    r[0].age = 77;
    // glass, procedure mask, hat, gender, emotion, face confidence, occlusion, then pose
    EXPECT_EQ(Analyze({{image, cv::Rect(10, 10, 100, 100)}}, 0x9DE | 0x800 | 0x1000, &r), 26160210);
    ASSERT_EQ(r.size(), 1u);
    // The failure leaves r as the caller had it: age keeps 77 and glass its default -1, though
    // glass ran earlier in the same call.
    EXPECT_EQ(r[0].age, 77);
    EXPECT_EQ(r[0].glass, -1);
}

TEST(RunGlass, SplitModelsMerge) {
    ContainerEntry sun = Member("glassSunglass");
    ContainerEntry frame = Member("glassBlackframe");
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 90, 160));
    const std::vector<FacePair> faces{{image, cv::Rect(10, 10, 100, 100)}};
    {
        FaceAnalyzeMgr m;
        ASSERT_EQ(Load(m, Container({sun})), 26160200);
        std::vector<qmFaceAnalyzeResults_t> r;
        // The sunglass model alone is not enough for the glass step, which is refused with
        // 26160205.
        EXPECT_EQ(m.AnalyzeFace(faces, 2, true, &r), 26160205);
    }
    struct Case {
        float sun0, frame0;
        int glass;
    };
    // Each row sets the first output of the sunglass and black-frame models and the glass value
    // the merge must give; the two models take different input sizes, 32x32 and 32x48.
    for (const Case& c : {Case{0.2f, 0.2f, 2}, Case{0.8f, 0.2f, 1}, Case{0.8f, 0.8f, 0}}) {
        std::vector<ContainerEntry> split{sun, frame};
        test_support::captureStdout([&] {
            split[0].model = kit::ConstantModel(3, 32, 32, {{"out", {c.sun0, 0.3f}}});
            split[1].model = kit::ConstantModel(3, 32, 48, {{"out", {c.frame0, 0.4f}}});
        });
        FaceAnalyzeMgr m;
        ASSERT_EQ(Load(m, Container(split)), 26160200);
        std::vector<qmFaceAnalyzeResults_t> r;
        ASSERT_EQ(m.AnalyzeFace(faces, 2, true, &r), 26160200);
        EXPECT_EQ(r[0].glass, c.glass);
        // The merged result fills glass only; both glass scores stay 0.
        EXPECT_EQ(r[0].scores.glass, 0.0f);
        EXPECT_EQ(r[0].scores.sunglass, 0.0f);
    }
}

TEST_F(Run, AlignedAndDirectCalls) {
    std::vector<qmFaceAnalyzeResults_t> r;
    const cv::Mat aligned(100, 100, CV_8UC3, cv::Scalar::all(50));
    // Aligned faces follow the same order of checks: mask 3 refused, no faces, null results, grey
    // image.
    EXPECT_EQ(mgr.AnalyzeAlignedFace({aligned}, 3, true, &r), 26160205);
    EXPECT_EQ(mgr.AnalyzeAlignedFace({}, 1, true, &r), 26160206);
    EXPECT_EQ(mgr.AnalyzeAlignedFace({aligned}, 1, true, nullptr), 26160210);
    EXPECT_EQ(mgr.AnalyzeAlignedFace({cv::Mat(10, 10, CV_8UC1)}, 1, true, &r), 26160208);
    ASSERT_EQ(mgr.AnalyzeAlignedFace({aligned, aligned}, 1, true, &r), 26160200);
    ASSERT_EQ(r.size(), 2u);
    // age 30 in group 1 stays
    EXPECT_EQ(r[0].age, 30);
    EXPECT_EQ(r[0].age_group, -1);

    // Direct input must be a 32x32 single-channel image: three channels or a 31-pixel width give
    // 26160208, and an empty image gives 26160207.
    const cv::Mat ready(32, 32, CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(mgr.AnalyzeFaceDirectly({{ready}}, 0x82, true, &r), 26160205);
    EXPECT_EQ(mgr.AnalyzeFaceDirectly({{cv::Mat(32, 32, CV_8UC3)}}, 128, true, &r), 26160208);
    EXPECT_EQ(mgr.AnalyzeFaceDirectly({{cv::Mat(32, 31, CV_8UC1)}}, 128, true, &r), 26160208);
    EXPECT_EQ(mgr.AnalyzeFaceDirectly({{cv::Mat()}}, 128, true, &r), 26160207);
    ASSERT_EQ(mgr.AnalyzeFaceDirectly({{ready}, {ready}}, 128, true, &r), 26160200);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_FLOAT_EQ(r[1].face_confidence, 0.9f);
    FaceAnalyzeMgr empty;
    // A manager with nothing loaded answers 26160201 on both entry points before looking at its
    // input.
    EXPECT_EQ(empty.AnalyzeFaceDirectly({{ready}}, 128, true, &r), 26160201);
    EXPECT_EQ(empty.AnalyzeAlignedFace({aligned}, 1, true, &r), 26160201);
}

TEST(Facade, FormsAndFolderLoading) {
    const auto bytes = Container(Members());
    FaceAnalyze facade;
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 90, 160));
    std::vector<qmFaceAnalyzeResults_t> r;
    EXPECT_EQ(facade.AnalyzeFace(image, {}, 0x800, true, &r), 26160201);
    // LoadModelFromFolder returns 26160204 both before and after a successful file load.
    EXPECT_EQ(facade.LoadModelFromFolder(nullptr, 0x3FFFFF, -1), 26160204);
    EXPECT_EQ(facade.GetSDKVers(), "FaceAnalyze not initialized");
    test_support::TempDir dir;
    ASSERT_TRUE(kit::WriteFile(dir.file("c.bin"), bytes));
    int code = 0;
    test_support::captureStdout([&] { code = facade.LoadModelFromFile(dir.file("c.bin").c_str(), 0x3FFFFF, -1); });
    ASSERT_EQ(code, 26160200);
    EXPECT_EQ(facade.LoadModelFromFolder("x", 0x3FFFFF, -1), 26160204);
    EXPECT_EQ(facade.GetModelVers(), "20210705");
    EXPECT_EQ(facade.AnalyzeFace(image, {}, 0x800, true, &r), 26160206);
    const std::vector<cv::Rect> rects{{10, 10, 100, 100}, {300, 200, 80, 90}};
    std::vector<qmFaceAnalyzeResults_t> a, b;
    ASSERT_EQ(facade.AnalyzeFace(image, rects, 0x197DC2, true, &a), 26160200);
    ASSERT_EQ(facade.AnalyzeFace({{image, rects[0]}, {image, rects[1]}}, 0x197DC2, true, &b), 26160200);
    ASSERT_EQ(a.size(), 2u);
    // The rectangle-list form and the face-pair form give records identical in every field.
    EXPECT_EQ(kit::AllFieldLines(a[1]), kit::AllFieldLines(b[1]));
    EXPECT_EQ(kit::AllFieldLines(a[0]), kit::AllFieldLines(b[0]));

    std::vector<float> scores{7.0f};
    int best = 9;
    // A refused quality call leaves scores and best as the caller set them.
    EXPECT_EQ(facade.GetQualityScore({{image, rects[0]}}, scores, 0x80, 0x1, best, r), 26160205);
    EXPECT_EQ(scores.size(), 1u);
    EXPECT_EQ(best, 9);
    // Scores are resized to one per face. Both faces score 0.9, confidence alone under mask 0x80,
    // and the tie picks the first index, 0.
    ASSERT_EQ(facade.GetQualityScore({{image, rects[0]}, {image, rects[1]}}, scores, 0x80, 0x80, best, r), 26160200);
    EXPECT_EQ(scores.size(), 2u);
    EXPECT_FLOAT_EQ(scores[0], 0.9f);
    EXPECT_EQ(best, 0);
    int flags = 5;
    // VerifyPBOC's flags equal PhotoFlagsOf applied to a kPhotoCheckMask analysis of the same
    // face; when unloaded, it leaves flags untouched.
    ASSERT_EQ(facade.VerifyPBOC(image, rects[0], flags), 26160200);
    std::vector<qmFaceAnalyzeResults_t> checked;
    ASSERT_EQ(facade.AnalyzeFace(image, {rects[0]}, kPhotoCheckMask, true, &checked), 26160200);
    EXPECT_EQ(flags, PhotoFlagsOf(checked[0], image.size()));
    FaceAnalyze unloaded;
    flags = 5;
    EXPECT_EQ(unloaded.VerifyPBOC(image, rects[0], flags), 26160201);
    EXPECT_EQ(flags, 5);
}

TEST(Quality, ScoreTable) {
    struct Case {
        const char* what;
        std::function<void(qmFaceAnalyzeResults_t&)> set;
        int mask;
        float want;
    };
    // Worked rows: a confidence of 0.9 scores 0.9 alone and 0.975 with pose bit 0x800 added. A
    // confidence of 0.5 drops to 0.4. Brightness 0.15 scores 1.38 * (1 - 0.4 / 0.55), about 0.376.
    // Occlusion 0.97 scores 0.3. A yaw of -60 scores 1 - 60/90, about 0.333.
    const Case cases[] = {
        {"confidence and pose", [](qmFaceAnalyzeResults_t& r) { r.face_confidence = 0.9f; }, 0x880, 0.975f},
        {"confidence alone", [](qmFaceAnalyzeResults_t& r) { r.face_confidence = 0.9f; }, 0x80, 0.9f},
        {"low confidence", [](qmFaceAnalyzeResults_t& r) { r.face_confidence = 0.5f; }, 0x80, 0.4f},
        {"dark", [](qmFaceAnalyzeResults_t& r) { r.brightness = 0.15f; }, 0x400,
         static_cast<float>(1.38 * static_cast<float>(1.0 - 0.4 / 0.55))},
        {"occluded", [](qmFaceAnalyzeResults_t& r) { r.occlusion = 0.97f; }, 0x100, 0.3f},
        {"yaw -60 fails",
         [](qmFaceAnalyzeResults_t& r) {
             r.face_confidence = 0.9f;
             r.pose[0] = -60.0f;
         },
         0x880, static_cast<float>(1.0 - 60.0 / 90.0)},
    };
    for (const Case& c : cases) {
        qmFaceAnalyzeResults_t r;
        c.set(r);
        EXPECT_NEAR(QualityScoreOf(r, c.mask), c.want, 1e-6) << c.what;
    }
    // Ties go to the lowest index, and an empty list gives -1.
    EXPECT_EQ(BestScoreIndex({0.7f, 0.9f, 0.9f}), 1);
    EXPECT_EQ(BestScoreIndex({}), -1);
}

TEST(Quality, PhotoFlagTable) {
    qmFaceAnalyzeResults_t good;
    good.glass = 0;
    good.clarity = 0.9f;
    good.brightness = 0.5f;
    good.eyes_open[0] = good.eyes_open[1] = 0.9f;
    good.mouth_open = 0.1f;
    // A good record gives 0 at 640x480, at larger sizes, and at 480x640. Losing one column or one
    // row gives -1.
    EXPECT_EQ(PhotoFlagsOf(good, {640, 480}), 0);
    EXPECT_EQ(PhotoFlagsOf(good, {639, 480}), -1);
    EXPECT_EQ(PhotoFlagsOf(good, {640, 479}), -1);
    EXPECT_EQ(PhotoFlagsOf(good, {1280, 720}), 0);
    EXPECT_EQ(PhotoFlagsOf(good, {480, 640}), 0);
    qmFaceAnalyzeResults_t bad = good;
    bad.glass = 2;
    bad.eyes_open[1] = 0.1f;
    // Glass 2 and one closed eye set 1, 0x2 and 0x2000; on an undersized image the same flags come
    // back negated.
    EXPECT_EQ(PhotoFlagsOf(bad, {1280, 720}), 1 + 0x2 + 0x2000);
    EXPECT_EQ(PhotoFlagsOf(bad, {639, 480}), -(1 + 0x2 + 0x2000));
}

} // namespace
} // namespace qmFaceAnalyze
