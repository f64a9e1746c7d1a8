// Tools on hostile input: failed writes leave what was there, files written together are all new
// or all old, outputs that cannot be written (logs, standard output) or that the input does not
// yield fail the run, devices are refused untouched, endless inputs and values out of range are
// refused with an exit status and a reason, empty file or folder names are usage errors; under tight
// descriptor and memory limits library lines stay off standard output and a failed allocation is told.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/forged_images.h>
#include <test_support/tool_run.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using test_support::TempDir;

struct ToolCase {
    const char* name;
    std::string tool;
    std::vector<std::string> args; // "@OUT" stands for the output, "@DIR" for the folder
    bool folder;                   // the output is a folder
    const char* blocker = "";      // a folder output: one of its files (a folder put there blocks it)
};

std::vector<std::string> Expand(const std::vector<std::string>& args, const std::string& out, const TempDir& dir) {
    std::vector<std::string> expanded;
    for (const std::string& a : args) expanded.push_back(a == "@OUT" ? out : a == "@DIR" ? dir.path() : a);
    return expanded;
}

// The tool under a file size limit of one block, with the limit's signal ignored (as `ulimit -f 1`
// in a shell that ignores SIGXFSZ): every output here is larger.
test_support::ToolRun RunLimited(const TempDir& dir, const std::string& tool, const std::vector<std::string>& args) {
    std::string cmd =
        "trap '' XFSZ; ulimit -f 1; exec " + test_support::toolLauncher() + test_support::shellQuote(tool);
    for (const std::string& a : args) cmd += " " + test_support::shellQuote(a);
    return test_support::runTool(dir, "/bin/sh", {"-c", cmd});
}

bool IsCharDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Runs a shell command line in dir; its exit status.
int Shell(const TempDir& dir, const std::string& line) {
    return test_support::runTool(dir, "/bin/sh", {"-c", line}).status;
}

// The command line that starts a tool built here with arguments.
std::string ToolLine(const std::string& tool, const std::vector<std::string>& args) {
    std::string line = test_support::toolLauncher() + test_support::shellQuote(test_support::toolPath(tool));
    for (const std::string& a : args) line += " " + test_support::shellQuote(a);
    return line;
}

// Sets or clears the immutable flag of path; false where the file system or the user cannot.
bool SetImmutable(const TempDir& dir, const std::string& path, bool on) {
    return Shell(dir,
                 std::string("chattr ") + (on ? "+i " : "-i ") + test_support::shellQuote(path) + " 2>/dev/null") == 0;
}

// Runs a shell command line in dir with a resource limit (soft and hard) set first, the file size
// limit's signal ignored, standard input from /dev/null and no descriptor open beyond the standard
// three; standard output and error as runTool. A run still going after two minutes is ended by
// SIGALRM (status -1).
test_support::ToolRun RunUnderLimit(const TempDir& dir, const std::string& line, int resource, rlim_t value) {
    std::vector<int> inherited; // this process's descriptors beyond the standard three
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd > 2) inherited.push_back(fd);
    }
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        for (const int fd : inherited) ::close(fd);
        for (const int fd : {in, o, e}) {
            if (fd > 2) ::close(fd);
        }
        const struct rlimit limit = {value, value};
        if (::setrlimit(resource, &limit) != 0) ::_exit(126);
        std::signal(SIGXFSZ, SIG_IGN);
        ::alarm(120);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    const bool waited = pid > 0 && ::waitpid(pid, &raw, 0) == pid;
    test_support::ToolRun r;
    r.status = waited && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test_support::readText(out);
    r.err = test_support::readText(err);
    return r;
}

// A black frame of 160 x 120 as a binary PPM.
bool WriteBlackFrame(const std::string& path) {
    return test_support::writeText(path, "P6\n160 120\n255\n" + std::string(160 * 120 * 3, '\0'));
}

// What the writer rows read: band labels, liveness packs and a stage script (a pass of it gives
// six samples and four frame differences with the packs' face detector).
void WriterInputs(const TempDir& dir) {
    ASSERT_TRUE(test_support::writeText(dir.file("labels.txt"), "A\nB\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("stages.txt"),
                                        "start 5000\nfps 20\nstage prepare\nhold 0.5\nstage eye\nhold 0.25\n"));
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("livenessmodels"), {dir.file("packs")}).status, 0);
}

std::vector<ToolCase> Writers(const TempDir& dir) {
    const std::string labels = dir.file("labels.txt");
    return {
        {"cardrender png", test_support::toolPath("cardrender"), {"--seed", "1", "@OUT"}, false},
        {"yolomodel model",
         test_support::toolPath("yolomodel"),
         {"@OUT", "--input", "416", "--image", "640", "480"},
         false},
        {"ocrkit bandline",
         test_support::toolPath("ocrkit"),
         {"bandline", "@OUT", "--labels", labels, "--text", "ABBABAABBA", "--height", "400"},
         false},
        {"ocrkit bands", test_support::toolPath("ocrkit"), {"bands", "@OUT", "--labels", labels}, true, "dict.txt"},
        {"livenessmodels", test_support::toolPath("livenessmodels"), {"@OUT"}, true, "lo.pack"},
        {"ocrkit card",
         test_support::toolPath("ocrkit"),
         {"card", "@OUT", "--kind", "bank", "--size", "384x384"},
         true,
         "expected.txt"},
        {"cardfolder",
         test_support::toolPath("cardfolder"),
         {"@OUT", "--fixtures", test_support::fixturesDir()},
         true,
         "bankcard_num_detection.mnn"},
        {"livenessrun samples",
         test_support::toolPath("livenessrun"),
         {dir.file("packs/hi_face.pack"), dir.file("stages.txt"), "--samples", "@OUT"},
         true,
         "pass1_diff3.png"},
    };
}

} // namespace

TEST(HostileWrites, AFailedWriteLeavesTheOldOutput) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriterInputs(dir));
    const std::vector<ToolCase> writers = Writers(dir);
    for (size_t i = 0; i < writers.size(); ++i) {
        const ToolCase& c = writers[i];
        SCOPED_TRACE(c.name);
        // An existing output (a file, or a folder holding a file of each name) survives a full disk.
        const std::string out = dir.file(std::string("out-") + std::to_string(i) + (c.folder ? "" : ".png"));
        std::string marker = out;
        if (c.folder) {
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            marker = out + "/rec.mnn";
            ASSERT_TRUE(test_support::writeText(out + "/hi.pack", "old"));
            ASSERT_TRUE(test_support::writeText(out + "/det.mnn", "old"));
        }
        ASSERT_TRUE(test_support::writeText(marker, "old"));
        const auto run = RunLimited(dir, c.tool, Expand(c.args, out, dir));
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(test_support::readText(marker), "old");
        if (c.folder) {
            EXPECT_EQ(test_support::readText(out + "/hi.pack"), "old");
            EXPECT_EQ(test_support::readText(out + "/det.mnn"), "old");
            EXPECT_EQ(test_support::runTool(dir, "/bin/sh", {"-c", "ls " + test_support::shellQuote(out)}).out,
                      "det.mnn\nhi.pack\nrec.mnn\n");
        }
        // No temporary file is left beside the output.
        const auto list = test_support::runTool(dir, "/bin/sh",
                                                {"-c", "ls -a " + test_support::shellQuote(dir.path()) + " " +
                                                           test_support::shellQuote(out) + " | grep -c '[.]tmp'"});
        EXPECT_EQ(list.out, "0\n");
    }
}

TEST(HostileWrites, ADeviceOrFolderTargetIsRefusedUntouched) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriterInputs(dir));
    for (const ToolCase& c : Writers(dir)) {
        SCOPED_TRACE(c.name);
        if (!c.folder) {
            const auto run = test_support::runTool(dir, c.tool, Expand(c.args, "/dev/full", dir));
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_TRUE(IsCharDevice("/dev/full"));
        } else {
            // A folder where one file of the output should go: nothing of the output is written.
            const std::string out = dir.file(std::string("blocked-") + c.name);
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((out + "/" + c.blocker).c_str(), 0755), 0);
            const auto run = test_support::runTool(dir, c.tool, Expand(c.args, out, dir));
            EXPECT_EQ(run.status, 1) << run.err;
            const auto list = test_support::runTool(dir, "/bin/sh", {"-c", "ls " + test_support::shellQuote(out)});
            EXPECT_EQ(list.out, std::string(c.blocker) + "\n");
        }
    }
}

// A run that writes several files writes all of them or none: when the second cannot be written (it
// would go into no folder, a folder stands at its name, it is immutable), the first is as it was and
// nothing is left beside either.
TEST(HostileWrites, FilesWrittenTogetherAreAllNewOrAllOld) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    REQUIRE_FIXTURE("images/test2.jpg");
    TempDir dir;
    // A card model folder and a card front whose portrait cardalign finds.
    const std::string cards = dir.file("cards"), front = dir.file("front.png");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("cardfolder"),
                                    {cards, "--fixtures", test_support::fixturesDir()})
                  .status,
              0);
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("cardrender"),
                                    {"--photo", test_support::fixturePath("images/test2.jpg"), front})
                  .status,
              0);
    struct Case {
        const char* name;
        const char* tool;
        std::vector<std::string> args; // "@A" stands for the first output, "@B" for the second
        const char* first;             // the outputs' file names
        const char* second;
    };
    const Case cases[] = {
        {"yolomodel model and anchors",
         "yolomodel",
         {"@A", "--input", "64", "--image", "64", "64", "--letterbox", "--anchors", "@B"},
         "m.mnn",
         "a.json"},
        {"fakit chained models",
         "fakit",
         {"probe", "@A", "--input", "3,8,8", "mean", "--then", "const", "@B", "--input", "3,8,8", "out=1"},
         "p.marlin",
         "c.marlin"},
        {"cardalign card and portrait",
         "cardalign",
         {cards, front, "--type", "0", "--roi", "300", "90", "980", "550", "--card", "@A", "--face", "@B"},
         "card.png",
         "face.png"},
    };
    enum Staging { kNoFolder, kFolder, kImmutable };
    int number = 0;
    for (const Case& c : cases) {
        for (const Staging staging : {kNoFolder, kFolder, kImmutable}) {
            const char* how = staging == kNoFolder ? "in no folder" : staging == kFolder ? "a folder" : "immutable";
            SCOPED_TRACE(std::string(c.name) + ", the second " + how);
            const std::string work = dir.file("work" + std::to_string(++number));
            ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
            const std::string first = work + "/" + c.first;
            const std::string second = work + "/" + (staging == kNoFolder ? "nodir/" : "") + c.second;
            ASSERT_TRUE(test_support::writeText(first, "old"));
            if (staging == kFolder) {
                ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
            }
            if (staging == kImmutable) {
                ASSERT_TRUE(test_support::writeText(second, "old"));
                if (!SetImmutable(dir, second, true)) {
                    std::printf("immutable files cannot be staged here: that row is left out\n");
                    continue;
                }
            }
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "@A" ? first : a == "@B" ? second : a);
            const auto run = test_support::runTool(dir, test_support::toolPath(c.tool), args);
            if (staging == kImmutable) {
                EXPECT_TRUE(SetImmutable(dir, second, false));
            }
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_TRUE(test_support::contains(run.err, second)) << run.err;
            EXPECT_EQ(test_support::readText(first), "old");
            if (staging == kImmutable) {
                EXPECT_EQ(test_support::readText(second), "old");
            }
            // Nothing new beside either output.
            std::vector<std::string> expected = {c.first};
            if (staging != kNoFolder) expected.push_back(c.second);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(test_support::namesIn(work), expected);
        }
    }
}

// An output asked for that the input does not yield fails the run and writes nothing, so that no
// older file at its path passes for this run's: cardalign without a card or a portrait (and a
// portrait asked of a bank card), ocrkit card without --inset beside an older card.png. One file
// named twice is refused whether or not it exists yet.
TEST(HostileWrites, AnOutputNotMadeLeavesNoOlderFileAsTheResult) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    REQUIRE_FIXTURE("images/test2.jpg");
    TempDir dir;
    // A card model folder, a card front with its portrait, one whose photo block holds a ghost too
    // (a card but no portrait), a bank card and a black frame (no card).
    const std::string cards = dir.file("cards"), photo = test_support::fixturePath("images/test2.jpg");
    const std::string front = dir.file("front.png"), ghost = dir.file("ghost.png"), bank = dir.file("bank.png");
    const std::string black = dir.file("black.ppm");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("cardfolder"),
                                    {cards, "--fixtures", test_support::fixturesDir()})
                  .status,
              0);
    const std::string render = test_support::toolPath("cardrender");
    ASSERT_EQ(test_support::runTool(dir, render, {"--photo", photo, front}).status, 0);
    ASSERT_EQ(test_support::runTool(dir, render, {"--photo", photo, "--ghost", photo, ghost}).status, 0);
    ASSERT_EQ(test_support::runTool(dir, render, {"--layout", "bank", bank}).status, 0);
    ASSERT_TRUE(WriteBlackFrame(black));
    const std::vector<std::string> roi = {"--roi", "300", "90", "980", "550"};
    auto align = [&](const std::string& image, const char* type, const std::vector<std::string>& more) {
        std::vector<std::string> args = {cards, image, "--type", type};
        if (image != black) args.insert(args.end(), roi.begin(), roi.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<std::string> both = {"--card", "@W/card.png", "--face", "@W/face.png"};
    struct Case {
        const char* name;
        const char* tool;
        std::vector<std::string> args; // "@W" stands for the run's own folder
        std::vector<std::string> old;  // files in that folder before the run, holding "old"; all stay
        int status;
        const char* err; // what standard error holds
        const char* out; // how standard output starts
    };
    const Case cases[] = {
        {"cardalign, a card without a portrait",
         "cardalign",
         align(ghost, "0", both),
         {"card.png", "face.png"},
         1,
         "cannot make the portrait '@W/face.png': no portrait found on the card; nothing written",
         "code 0\n"},
        {"cardalign, no card",
         "cardalign",
         align(black, "0", both),
         {"card.png", "face.png"},
         1,
         "cannot make the card image '@W/card.png' and the portrait '@W/face.png': no card found (code -4)",
         "code -4\n"},
        {"cardalign, a portrait of a bank card",
         "cardalign",
         align(bank, "2", both),
         {"card.png", "face.png"},
         1,
         "a card of type 2 has no portrait",
         ""},
        {"cardalign, one new file named twice",
         "cardalign",
         align(front, "0", {"--card", "@W/c.png", "--face", "@W/./c.png"}),
         {},
         1,
         "named twice",
         "code 0\n"},
        {"cardalign, one file named twice",
         "cardalign",
         align(front, "0", {"--card", "@W/c.png", "--face", "@W/./c.png"}),
         {"c.png"},
         1,
         "named twice",
         "code 0\n"},
        {"ocrkit card without --inset",
         "ocrkit",
         {"card", "@W", "--kind", "bank", "--size", "384x384"},
         {"card.png"},
         1,
         "@W/card.png is from another run",
         ""},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = dir.file("made" + std::to_string(++number));
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        auto at = [&](std::string text) {
            for (size_t p = text.find("@W"); p != std::string::npos; p = text.find("@W", p + work.size()))
                text.replace(p, 2, work);
            return text;
        };
        for (const std::string& name : c.old) ASSERT_TRUE(test_support::writeText(work + "/" + name, "old"));
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(at(a));
        const auto run = test_support::runTool(dir, test_support::toolPath(c.tool), args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(test_support::contains(run.err, at(c.err))) << run.err;
        EXPECT_EQ(run.out.compare(0, std::string(c.out).size(), c.out), 0) << run.out;
        // Nothing written: the folder holds what it held.
        std::vector<std::string> expected = c.old;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test_support::namesIn(work), expected);
        for (const std::string& name : c.old) EXPECT_TRUE(test_support::readText(work + "/" + name) == "old") << name;
    }
}

// A run asked for logs fails, naming the log folder, when the logs cannot be written: a folder where
// nothing can be made (immutable), or logs cut short by a file size limit, whichever log it cuts.
TEST(HostileWrites, LogsThatCannotBeWrittenFailTheRun) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    const std::string det = dir.file("det"), frame = dir.file("black.ppm");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mtcnnfixup"),
                                    {test_support::fixturesDir() + "/mnn/mtcnn", det})
                  .status,
              0);
    ASSERT_TRUE(WriteBlackFrame(frame));
    // The logs of a run in full: a file size limit halfway between the process log and the larger
    // parameters file cuts only the latter.
    const std::string full = dir.file("logs0");
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("ftrun"), {det, frame, "--log", full}).status, 0);
    const size_t process = test_support::readFile(full + "/quillmore/process.txt").size();
    size_t parameters = 0;
    for (const auto& entry : std::filesystem::directory_iterator(full + "/quillmore")) {
        if (entry.is_directory()) parameters = test_support::readFile(entry.path().string() + "/parameters.txt").size();
    }
    ASSERT_GT(parameters, process + 400) << "the parameters file is not the larger log";
    struct Case {
        const char* name;
        rlim_t limit;   // a file size limit in bytes, or 0
        bool immutable; // the log folder is immutable
    };
    const Case cases[] = {{"a file size limit", 512, false},
                          {"a file size limit that cuts only the parameters file", (process + parameters) / 2, false},
                          {"an immutable folder", 0, true}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logs = dir.file("logs" + std::to_string(++number));
        ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
        if (c.immutable && !SetImmutable(dir, logs, true)) {
            std::printf("immutable folders cannot be staged here: that row is left out\n");
            continue;
        }
        const std::string line = "exec " + ToolLine("ftrun", {det, frame, "--log", logs});
        const auto run = c.limit > 0 ? RunUnderLimit(dir, line, RLIMIT_FSIZE, c.limit)
                                     : test_support::runTool(dir, "/bin/sh", {"-c", line});
        if (c.immutable) {
            EXPECT_TRUE(SetImmutable(dir, logs, false));
        }
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(test_support::contains(run.err, "ftrun: cannot write the logs into " + logs)) << run.err;
    }
}

// A log folder that the user running ftrun cannot write (mode 555) fails the run. Run as root, the
// tool runs as the user nobody.
TEST(HostileWrites, LogsIntoAFolderTheUserCannotWriteFailTheRun) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string det = dir.file("det"), frame = dir.file("black.ppm"), logs = dir.file("logs");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mtcnnfixup"),
                                    {test_support::fixturesDir() + "/mnn/mtcnn", det})
                  .status,
              0);
    ASSERT_TRUE(WriteBlackFrame(frame));
    ASSERT_EQ(::mkdir(logs.c_str(), 0555), 0);
    std::string as; // what runs the tool as another user
    if (::geteuid() == 0) {
        if (Shell(dir, "command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to run the tool as nobody";
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        // The tool (with its emulator and libraries in a cross build) and its inputs must be in reach.
        const std::string reach = "test -r " + test_support::shellQuote(frame) + " -a -r " +
                                  test_support::shellQuote(det + "/param") + " && " + ToolLine("ftrun", {"--help"}) +
                                  " >/dev/null 2>&1";
        if (Shell(dir, as + "/bin/sh -c " + test_support::shellQuote(reach)) != 0)
            GTEST_SKIP() << "the user nobody cannot reach the tool or its inputs here";
    }
    const auto run =
        test_support::runTool(dir, "/bin/sh", {"-c", "exec " + as + ToolLine("ftrun", {det, frame, "--log", logs})});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(test_support::contains(run.err, "ftrun: cannot write the logs into " + logs)) << run.err;
    EXPECT_TRUE(test_support::namesIn(logs).empty());
}

// A tool whose standard output cannot be written (a full disk) fails and says so.
TEST(HostileWrites, AnUnwrittenStandardOutputFailsTheRun) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriterInputs(dir));
    const std::string model = dir.file("m.mnn"), frame = dir.file("black.ppm");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    ASSERT_TRUE(WriteBlackFrame(frame));
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"yolomodel", {"--help"}},
        {"mnnrun", {model}},
        {"ldompack", {"--show", dir.file("packs/hi.pack")}},
        {"fakit", {"analyse", "brightness", "-", frame, "0,0,80,80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The same run with an output that takes it succeeds.
        EXPECT_EQ(Shell(dir, ToolLine(c.tool, c.args) + " >/dev/null"), 0);
        const auto run =
            test_support::runTool(dir, "/bin/sh", {"-c", "exec " + ToolLine(c.tool, c.args) + " >/dev/full"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(test_support::contains(run.err, std::string(c.tool) + ": cannot write standard output")) << run.err;
    }
}

TEST(HostileInput, EndlessInputsAndValuesOutOfRangeAreRefused) {
    TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("empty.txt"), "\n\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("dup.txt"), "1 int32 5 a\n1 int32 6 b\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("extra.txt"), "1 int32 5 a b\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("tag.txt"), "x int32 5 a\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("noanchors.json"), "{\"other\": 1}\n"));
    ASSERT_TRUE(test_support::writeText(dir.file("labels.txt"), "A\nB\n"));
    const std::string model = dir.file("m.mnn");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    ASSERT_EQ(
        test_support::runTool(dir, test_support::toolPath("cardrender"), {"--card-only", dir.file("card.png")}).status,
        0);
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        int status;
        const char* out = ""; // what standard output holds; empty: a reason on standard error
    };
    const std::string yolo = test_support::toolPath("yolomodel"), tlv = test_support::toolPath("tlvwrite");
    const std::string out = dir.file("out.bin");
    const Case cases[] = {
        {"yolomodel huge input", yolo, {out, "--input", "65536", "--image", "64", "64"}, 1},
        {"yolomodel huge class",
         yolo,
         {out, "--input", "64", "--image", "64", "64", "--box", "2147483647", "1", "1", "8", "8"},
         1},
        {"yolomodel huge darkness class",
         yolo,
         {out, "--input", "64", "--image", "64", "64", "--by-darkness", "2147483647", "0"},
         1},
        {"yolomodel box far outside",
         yolo,
         {out, "--input", "64", "--image", "64", "64", "--box", "0", "1e30", "1", "8", "8"},
         1},
        {"yolomodel anchors onto a device",
         yolo,
         {out, "--input", "64", "--image", "64", "64", "--letterbox", "--anchors", "/dev/full"},
         1},
        {"tlvwrite list without fields", tlv, {out, dir.file("empty.txt")}, 1},
        {"tlvwrite tag twice", tlv, {out, dir.file("dup.txt")}, 1},
        {"tlvwrite extra word", tlv, {out, dir.file("extra.txt")}, 1},
        {"tlvwrite tag not a number", tlv, {out, dir.file("tag.txt")}, 1},
        {"tlvwrite list is a device", tlv, {out, "/dev/zero"}, 1},
        {"cascadefolder stride too large",
         test_support::toolPath("cascadefolder"),
         {dir.file("det"), model, "0.5", model, "0.5", "--stride", "1e6"},
         1},
        {"cascadefolder batch too large",
         test_support::toolPath("cascadefolder"),
         {dir.file("det"), model, "0.5", model, "0.5", "--batch", "1,100000"},
         1},
        {"cardrender crossed corners",
         test_support::toolPath("cardrender"),
         {"--corners", "0,0,100,0,100,100,0,100", dir.file("c.png")},
         2},
        {"cardrender corners on one point",
         test_support::toolPath("cardrender"),
         {"--corners", "5,5,5,5,5,5,5,5", dir.file("c.png")},
         2},
        {"cardrender two outputs", test_support::toolPath("cardrender"), {dir.file("a.png"), dir.file("b.png")}, 2},
        {"cardboxes anchors from a device",
         test_support::toolPath("cardboxes"),
         {model, dir.file("card.png"), "--quality", "/dev/zero"},
         1},
        {"cardboxes anchors file without anchors",
         test_support::toolPath("cardboxes"),
         {model, dir.file("card.png"), "--quality", dir.file("noanchors.json")},
         1},
        {"ocrkit labels from a device",
         test_support::toolPath("ocrkit"),
         {"bands", dir.path(), "--labels", "/dev/zero"},
         1},
        {"cardocr configuration from a device",
         test_support::toolPath("cardocr"),
         {"/dev/zero", dir.file("card.png"), "--kind", "bank"},
         1,
         "errorCode 26210\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = test_support::runTool(dir, c.tool, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        if (*c.out == '\0') {
            EXPECT_FALSE(run.err.empty());
        }
    }
    EXPECT_TRUE(IsCharDevice("/dev/full"));
    // Nothing was written by the refused runs.
    EXPECT_TRUE(test_support::readFile(out).empty());
}

TEST(HostileInput, ImagesDeclaringHugeSizesAreRefusedUndecoded) {
    TempDir dir;
    // tiny files whose headers claim 60000 x 60000 (a decoder would allocate about 10 GB)
    for (const std::string& format : test_support::ForgedFormats()) {
        const std::vector<uint8_t> bytes = test_support::ForgedImage(format, 60000, 60000);
        ASSERT_TRUE(test_support::writeFile(dir.file("huge." + format), bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(test_support::writeText(dir.file("any.bin"), "x"));
    ASSERT_TRUE(test_support::writeText(dir.file("det.mnn"), "x"));
    ASSERT_TRUE(test_support::writeText(dir.file("rec.mnn"), "x"));
    ASSERT_TRUE(test_support::writeText(dir.file("dict.txt"), "A 1\n"));
    const std::string any = dir.file("any.bin"), out = dir.file("out.png");
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args; // "@IMG" stands for the image
    };
    const Case cases[] = {
        {"ftrun", test_support::toolPath("ftrun"), {dir.path(), "@IMG"}},
        {"ftframe", test_support::toolPath("ftframe"), {"@IMG", "file", "0", "0", "5", out}},
        {"detectfaces", test_support::toolPath("detectfaces"), {dir.path(), "@IMG"}},
        {"facontainer run", test_support::toolPath("facontainer"), {"run", any, "@IMG", "0,0,8,8"}},
        {"fakit analyse", test_support::toolPath("fakit"), {"analyse", "pose", any, "@IMG", "0,0,8,8"}},
        {"ocrkit detect", test_support::toolPath("ocrkit"), {"detect", dir.path(), "@IMG"}},
        {"ocrkit recognize", test_support::toolPath("ocrkit"), {"recognize", dir.path(), "@IMG"}},
        {"cardocr", test_support::toolPath("cardocr"), {any, "@IMG", "--kind", "bank"}},
        {"cardalign", test_support::toolPath("cardalign"), {dir.path(), "@IMG", "--type", "2"}},
        {"cardboxes", test_support::toolPath("cardboxes"), {any, "@IMG"}},
        {"cardrender photo", test_support::toolPath("cardrender"), {"--photo", "@IMG", out}},
    };
    for (const Case& c : cases) {
        for (const std::string& format : {std::string("jpeg"), std::string("png"), std::string("webp")}) {
            SCOPED_TRACE(std::string(c.name) + " " + format);
            std::vector<std::string> args;
            for (const std::string& a : c.args) args.push_back(a == "@IMG" ? dir.file("huge." + format) : a);
            const auto run = test_support::runTool(dir, c.tool, args);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_NE(run.err.find("60000x60000"), std::string::npos) << run.err;
        }
    }
    EXPECT_TRUE(test_support::readFile(out).empty());
}

// A file or folder given as the empty word (an unset shell variable) is a usage error that names
// it, never read as "not given": exit 2, "TOOL: WHAT ..." on standard error, nothing written.
TEST(HostileInput, EmptyPathsAreUsageErrors) {
    TempDir dir;
    // A model the engine can run, so the empty path is the only fault in the rows that take it.
    const std::string model = dir.file("m.mnn");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    const std::string labels = dir.file("labels.txt");
    ASSERT_TRUE(test_support::writeText(labels, "A\nB\n"));
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* what; // the option or argument the message names
    };
    // clang-format off
    const Case cases[] = {
        {"mnnrun", {model, "--out", ""}, "--out"},
        {"mnnrun", {model, "--check", ""}, "--check"},
        {"mnnrun", {model, "--input", "data="}, "--input data"},
        {"mnnrun", {"", model}, "MODEL"},
        {"cardalign", {"cards", "in.png", "--type", "2", "--card", ""}, "--card"},
        {"cardalign", {"cards", "in.png", "--type", "0", "--face", ""}, "--face"},
        {"cardalign", {"", "in.png", "--type", "2"}, "FOLDER"},
        {"cardalign", {"cards", "", "--type", "2"}, "IMAGE"},
        {"cardboxes", {"", "in.png"}, "MODEL"},
        {"cardboxes", {model, ""}, "IMAGE"},
        {"cardboxes", {model, "in.png", "--quality", ""}, "--quality"},
        {"cardfolder", {"cards", "--fixtures", ""}, "--fixtures"},
        {"cardfolder", {"", "cards"}, "OUT_DIR"},
        {"cardocr", {"", "in.png", "--kind", "bank"}, "CONFIG"},
        {"cardocr", {"ocr.json", "", "--kind", "bank"}, "IMAGE"},
        {"cardrender", {"--photo", "", "out.png"}, "--photo"},
        {"cardrender", {"--ghost", "", "out.png"}, "--ghost"},
        {"cardrender", {"--text", "", "out.png"}, "--text"},
        {"cardrender", {"", "out.png"}, "OUT.png"},
        {"cascadefolder", {"", model, "0.5", model, "0.5"}, "OUT_DIR"},
        {"cascadefolder", {"det", model, "0.5", "", "0.5"}, "STAGE.mnn"},
        {"detectfaces", {"det", "in.png", "--out", ""}, "--out"},
        {"detectfaces", {"", "in.png"}, "FOLDER"},
        {"detectfaces", {"det", ""}, "IMAGE"},
        {"facontainer", {"pack", "", "age=m.marlin"}, "OUT"},
        {"facontainer", {"show", ""}, "FILE"},
        {"facontainer", {"run", "", "in.png", "0,0,8,8"}, "FILE"},
        {"facontainer", {"run", "c.fa", "", "0,0,8,8"}, "IMAGE"},
        {"fakit", {"const", "", "--input", "1,8,8", "out=1"}, "OUT.marlin"},
        {"fakit", {"const", "c.marlin", "--input", "1,8,8", "out=1",
                   "--then", "probe", "", "--input", "1,8,8", "mean"}, "OUT.marlin"},
        {"fakit", {"patch", "", "--input", "1,8,8", "--window", "0,0,1,1", "0:1"}, "OUT.marlin"},
        {"fakit", {"analyse", "age", "", "in.png", "0,0,8,8"}, "MODEL.marlin"},
        {"fakit", {"analyse", "age", "m.marlin", "", "0,0,8,8"}, "IMAGE"},
        {"ftframe", {"", "bgr", "0", "0", "5", "out.png"}, "IMAGE"},
        {"ftframe", {"in.png", "bgr", "0", "0", "5", ""}, "OUT.png"},
        {"ftrun", {"det", "in.png", "--log", ""}, "--log"},
        {"ftrun", {"det", "in.png", "--quality", "", "--liveness", ""}, "--quality"},
        {"ftrun", {"det", "in.png", "--quality", "q", "--liveness", ""}, "--liveness"},
        {"ftrun", {"", "in.png"}, "FOLDER"},
        {"ftrun", {"det", "in.png", ""}, "IMAGE"},
        {"ftparams", {"--quality", "", "--liveness", "l"}, "--quality"},
        {"ftparams", {"--quality", "q", "--liveness", ""}, "--liveness"},
        {"inicrypt", {"encrypt", "", "out.ini"}, "IN"},
        {"inicrypt", {"encrypt", "in.ini", ""}, "OUT"},
        {"ldompack", {"--show", ""}, "--show"},
        {"ldompack", {"", "out.pack", "a=m.marlin"}, "OUTPUT"},
        {"livenessmodels", {"", "models"}, "OUT_DIR"},
        {"livenessrun", {"p.pack", "s.txt", "--samples", ""}, "--samples"},
        {"livenessrun", {"", "s.txt"}, "PACK"},
        {"livenessrun", {"p.pack", ""}, "SCRIPT"},
        {"marlinpack", {"", "out.marlin"}, "MODEL.mnn"},
        {"marlinpack", {model, ""}, "OUTPUT"},
        {"marlinpack", {"--show", ""}, "--show"},
        {"mtcnnfixup", {"", "det"}, "IN_DIR"},
        {"mtcnnfixup", {"in", ""}, "OUT_DIR"},
        {"ocrkit", {"detect", "", "in.png"}, "DET_DIR"},
        {"ocrkit", {"recognize", "", "in.png"}, "REC_DIR"},
        {"ocrkit", {"bandline", "out.png", "--labels", "", "--text", "AB"}, "--labels"},
        {"ocrkit", {"card", ".", "--kind", "bank", "--fixtures", ""}, "--fixtures"},
        {"ocrkit", {"east", "", "--side", "64", "--fields", "num"}, "OUT_DIR"},
        {"ocrkit", {"bands", "", "--labels", labels}, "OUT_DIR"},
        {"ocrkit", {"bands", ".", "--labels", ""}, "--labels"},
        {"ocrkit", {"bandline", "", "--labels", labels, "--text", "AB"}, "OUT.png"},
        {"ocrkit", {"card", "", "--kind", "bank"}, "OUT_DIR"},
        {"ocrkit", {"detect", "det", ""}, "IMAGE"},
        {"ocrkit", {"recognize", "rec", ""}, "IMAGE"},
        {"tlvwrite", {"", "list.txt"}, "OUTPUT"},
        {"tlvwrite", {"", "--cipher", "0"}, "OUTPUT"},
        {"tlvwrite", {"out.bin", ""}, "LIST"},
        {"yolomodel", {"m.mnn", "--input", "64", "--image", "64", "64", "--anchors", ""}, "--anchors"},
        {"yolomodel", {"", "m.mnn", "--input", "64", "--image", "64", "64"}, "OUT.mnn"},
    };
    // clang-format on
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.what);
        // Each run starts in an empty folder of its own, where relative outputs would land.
        const std::string work = dir.file("work" + std::to_string(++number));
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        std::string cmd = "cd " + test_support::shellQuote(work) + " && exec " + test_support::toolLauncher() +
                          test_support::shellQuote(test_support::toolPath(c.tool));
        for (const std::string& a : c.args) cmd += " " + test_support::shellQuote(a);
        const auto run = test_support::runTool(dir, "/bin/sh", {"-c", cmd});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(test_support::contains(run.err, std::string(c.tool) + ": " + c.what + " ")) << run.err;
        std::string written;
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            written += entry.path().filename().string() + " ";
        }
        EXPECT_EQ(written, "");
    }
}

// A FIFO (no writer will come) in place of a file a tool reads is refused at once: exit 1 and a
// reason. Each run has a deadline, so a tool that waits fails the row instead of hanging the test.
TEST(HostileInput, AFifoInPlaceOfAnInputIsRefusedAtOnce) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    // A detector folder and a card model folder with a FIFO for one model each, packs, a script, a
    // frame and a FIFO of their own.
    const std::string det = dir.file("det"), cards = dir.file("cards"), frame = dir.file("black.ppm");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mtcnnfixup"),
                                    {test_support::fixturesDir() + "/mnn/mtcnn", det})
                  .status,
              0);
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("cardfolder"),
                                    {cards, "--fixtures", test_support::fixturesDir()})
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(WriterInputs(dir));
    ASSERT_TRUE(WriteBlackFrame(frame));
    for (const std::string& path : {det + "/net2.mnn", cards + "/multi_card_detection.mnn"}) {
        ASSERT_EQ(::unlink(path.c_str()), 0) << path;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* tool;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"detectfaces, a stage of the folder", "detectfaces", {det, frame}},
        {"ftrun, a stage of the folder", "ftrun", {det, frame}},
        {"cardalign, a model of the folder", "cardalign", {cards, frame, "--type", "2"}},
        {"mnnrun, the model", "mnnrun", {fifo}},
        {"cardboxes, the model", "cardboxes", {fifo, frame}},
        {"livenessrun, the pack", "livenessrun", {fifo, dir.file("stages.txt")}},
        {"livenessrun, the script", "livenessrun", {dir.file("packs/hi_face.pack"), fifo}},
        {"tlvwrite, the list", "tlvwrite", {dir.file("out.bin"), fifo}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run =
            test_support::runTool(dir, "/bin/sh", {"-c", "exec timeout -s KILL 60 " + ToolLine(c.tool, c.args)});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_TRUE(test_support::readFile(dir.file("out.bin")).empty());

    // A FIFO at a log file's name: the logs are refused at once and the run fails naming the folder.
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mtcnnfixup"),
                                    {test_support::fixturesDir() + "/mnn/mtcnn", dir.file("det_ok")})
                  .status,
              0);
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("logs/quillmore").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("logs/quillmore/process.txt").c_str(), 0600), 0);
    const auto logged = test_support::runTool(
        dir, "/bin/sh",
        {"-c", "exec timeout -s KILL 60 " + ToolLine("ftrun", {dir.file("det_ok"), frame, "--log", dir.file("logs")})});
    EXPECT_EQ(logged.status, 1) << logged.err;
    EXPECT_NE(logged.err.find(dir.file("logs")), std::string::npos) << logged.err;
}

// With four descriptors (the standard three and one more) a tool that hides its libraries' lines
// cannot turn its standard output aside: it fails before any library runs, saying so, with nothing
// on standard output. One that shows them on standard error needs no more and keeps them there.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif

TEST(HostileLimits, LibraryLinesStayOffStandardOutputUnderADescriptorLimit) {
#if defined(HOSTILE_SANITIZED)
    // The sanitizers check memory through a pipe of their own: with no descriptor left they report
    // errors that are not there.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    TempDir dir;
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status; // -1: not checked
        const char* err;
    };
    const Case cases[] = {
        {"ftparams",
         {"--quality", dir.file("q"), "--liveness", dir.file("l")},
         1,
         "ftparams: cannot keep the libraries' lines off standard output: "},
        {"fakit", {"const", dir.file("c.marlin"), "--input", "1,8,8", "out=1"}, -1, "Encryption algorithm is ON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // An emulator or a sanitizer's run time may need more descriptors than the tool.
        if (RunUnderLimit(dir, ToolLine(c.tool, {"--help"}), RLIMIT_NOFILE, 4).status != 0) {
            std::printf("%s cannot start with four descriptors here: that row is left out\n", c.tool);
            continue;
        }
        const auto run = RunUnderLimit(dir, "exec " + ToolLine(c.tool, c.args), RLIMIT_NOFILE, 4);
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(test_support::contains(run.err, c.err)) << run.err;
    }
}

// An image of a decoded size whose pixels do not fit under the memory limit (16000 x 16000, 768 MB)
// is told as out of memory, not as a bad image; ftrun, decoding each image as its frame comes, has
// run the frame before it.
TEST(HostileLimits, AnImageThatDoesNotFitInMemoryIsToldAsSuch) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    // An emulator lays out the program's memory itself: the limit does not bound the program's own
    // allocations there.
    if (test_support::emulated()) GTEST_SKIP() << "an address-space limit does not reach an emulated program";
    TempDir dir;
    const std::string det = dir.file("det"), frame = dir.file("black.ppm"), huge = dir.file("huge.ppm");
    ASSERT_EQ(test_support::runTool(dir, test_support::toolPath("mtcnnfixup"),
                                    {test_support::fixturesDir() + "/mnn/mtcnn", det})
                  .status,
              0);
    ASSERT_TRUE(WriteBlackFrame(frame));
    const std::vector<uint8_t> bytes = test_support::ForgedImage("ppm", 16000, 16000);
    ASSERT_TRUE(test_support::writeFile(huge, bytes.data(), bytes.size()));
    ASSERT_TRUE(test_support::writeText(dir.file("any.bin"), "x"));
    const rlim_t limit = rlim_t{700} << 20;
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        size_t frames; // lines on standard output
    };
    const Case cases[] = {
        {"cardocr", {dir.file("any.bin"), huge, "--kind", "bank"}, 0},
        {"ftrun", {det, frame, huge, frame}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // A sanitizer's shadow memory or an emulator does not fit under the limit.
        if (RunUnderLimit(dir, ToolLine(c.tool, {"--help"}), RLIMIT_AS, limit).status != 0) {
            std::printf("%s cannot start under %llu MB of address space here: that row is left out\n", c.tool,
                        static_cast<unsigned long long>(limit >> 20));
            continue;
        }
        const auto run = RunUnderLimit(dir, "exec " + ToolLine(c.tool, c.args), RLIMIT_AS, limit);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.frames) << run.out;
        EXPECT_TRUE(
            test_support::contains(run.err, std::string(c.tool) + ": cannot read '" + huge +
                                                "' as an image: out of memory for a Netpbm image of 16000x16000"))
            << run.err;
    }
}
