// Folder outputs written wherever a plain copy writes: into a mount point, through a link to a folder
// on another file system, and by a user into its own folder under a parent it may not write. Each
// writer runs into an empty folder and over its earlier files; the files land in the folder, an
// unrelated file there stays, and nothing staged is left in the folder or beside it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/tool_run.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

// A tmpfs mounted at path (made when missing) while the object lives; none where this process may
// not mount.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& path) : path_(path) {
        std::error_code ec;
        fs::create_directories(path, ec);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// Runs a shell command line, as user uid (and its group) when uid is not -1; standard output and
// error go to dir's files, opened before the user changes.
test_support::ToolRun RunAs(const TempDir& dir, const std::string& line, uid_t uid, gid_t gid) {
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(125);
        ::alarm(300);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    test_support::ToolRun r;
    r.status = pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test_support::readText(out);
    r.err = test_support::readText(err);
    return r;
}

struct Writer {
    const char* name;
    std::string tool;
    std::vector<std::string> args; // "@OUT" at an argument's start stands for the output folder
    bool needsFolder = false;      // refuses an output folder that does not exist
};

std::string Line(const Writer& w, const std::string& out) {
    std::string line =
        "exec " + test_support::toolLauncher() + test_support::shellQuote(test_support::toolPath(w.tool));
    for (const std::string& a : w.args)
        line += " " + test_support::shellQuote(a.compare(0, 4, "@OUT") == 0 ? out + a.substr(4) : a);
    return line;
}

// Changes the owner of path and everything under it.
void OwnAll(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0);
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0);
}

// Where a run writes: what it is given, the folder that receives the files, the folders that must
// hold nothing staged afterwards, and the user it runs as (-1: this one).
struct Place {
    std::string given, folder;
    std::vector<std::string> clean;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Every tool that writes a folder, with model as its small input model.
std::vector<Writer> FolderWriters(const std::string& model) {
    return {
        {"mnnrun", "mnnrun", {model, "--out", "@OUT"}, true},
        {"ocrkit card", "ocrkit", {"card", "@OUT", "--kind", "bank", "--size", "384x384"}, true},
        {"livenessmodels", "livenessmodels", {"@OUT"}},
        {"cascadefolder", "cascadefolder", {"@OUT", model, "0.5", model, "0.5"}},
        {"mtcnnfixup", "mtcnnfixup", {test_support::fixturesDir() + "/mnn/mtcnn", "@OUT"}},
        {"cardfolder", "cardfolder", {"@OUT", "--fixtures", test_support::fixturesDir()}},
    };
}

// The folder writers (those at pick, or all), with a small model written into dir as their input,
// and what each writes into a plain folder.
void WrittenByEach(const TempDir& dir, std::vector<Writer>& writers,
                   std::vector<std::map<std::string, std::string>>& written, const std::vector<size_t>& pick = {}) {
    const std::string model = dir.file("m.mnn");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    const std::vector<Writer> all = FolderWriters(model);
    writers.clear();
    for (size_t k = 0; k < all.size(); ++k) {
        if (pick.empty() || std::find(pick.begin(), pick.end(), k) != pick.end()) writers.push_back(all[k]);
    }
    for (const Writer& w : writers) {
        const std::string out = dir.file(std::string("reference ") + w.name);
        ASSERT_TRUE(fs::create_directory(out));
        const auto run = RunAs(dir, Line(w, out), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
        ASSERT_EQ(run.status, 0) << w.name << ": " << run.err;
        written.push_back(test_support::filesUnder(out));
        ASSERT_FALSE(written.back().empty()) << w.name;
    }
}

// Every path under folder, relative to it (folders end in '/'), as far as it can be listed.
std::vector<std::string> EntriesUnder(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path().string().substr(folder.size() + 1) + (it->is_directory(ec) ? "/" : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A folder path under base exactly length bytes long, made of parts of at most 200 bytes; all but
// its last missing parts are made.
std::string LongFolder(const std::string& base, size_t length, size_t missing) {
    std::vector<std::string> parts;
    for (size_t size = base.size(); size < length;) {
        const size_t left = length - size - 1;
        // never leave a last part shorter than one byte
        parts.emplace_back(left > 200 ? std::min<size_t>(200, left - 2) : left, 'p');
        size += 1 + parts.back().size();
    }
    std::string path = base;
    for (size_t k = 0; k < parts.size(); ++k) {
        path += "/" + parts[k];
        if (k + missing < parts.size()) ::mkdir(path.c_str(), 0755);
    }
    return path;
}

// The append-only attribute on a folder while the object lives (names may be added there, none
// removed or renamed away); none where the file system or the process cannot set it.
class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(const std::string& path) : path_(path) { set_ = Set(true); }
    ~AppendOnlyFolder() {
        if (set_) Set(false);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
    bool set() const { return set_; }

private:
    bool Set(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    }

    std::string path_;
    bool set_ = false;
};

} // namespace

TEST(FolderOutputs, WrittenWhereverAPlainCopyWrites) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    std::vector<Writer> writers;
    std::vector<std::map<std::string, std::string>> written;
    ASSERT_NO_FATAL_FAILURE(WrittenByEach(dir, writers, written));

    // What this machine allows: mounts and another user need root; a link elsewhere without root
    // leads into /dev/shm when that is another file system.
    const bool root = ::geteuid() == 0;
    bool canMount = false;
    {
        Tmpfs probe(dir.file("probe"));
        canMount = probe.mounted();
    }
    std::string elsewhere; // a folder on another file system than dir
    std::unique_ptr<Tmpfs> elsewhereMount;
    if (canMount) {
        elsewhere = dir.file("elsewhere");
        elsewhereMount.reset(new Tmpfs(elsewhere));
    } else {
        struct stat here {
        }, shm{};
        if (::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
            ::access("/dev/shm", W_OK) == 0) {
            elsewhere = "/dev/shm/qmtest-places-" + std::to_string(::getpid());
            fs::create_directory(elsewhere);
        }
    }
    const struct passwd* nobody = ::getpwnam("nobody");
    bool asNobody = root && nobody != nullptr;
    std::string why;
    if (asNobody) {
        // The user must reach the tools and their inputs.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const auto probe = RunAs(dir, Line({"help", "mnnrun", {"--help"}}, ""), nobody->pw_uid, nobody->pw_gid);
        asNobody = probe.status == 0;
        why = probe.err;
    }
    if (!canMount) std::printf("[ note ] no mount point rows: this process may not mount a tmpfs\n");
    if (elsewhere.empty()) std::printf("[ note ] no link rows: no other file system to link to\n");
    if (!asNobody) std::printf("[ note ] no other-user rows: not root, no user nobody, or %s\n", why.c_str());
    if (!canMount && elsewhere.empty() && !asNobody) GTEST_SKIP() << "no place here to write to";

    int row = 0;
    for (size_t i = 0; i < writers.size(); ++i) {
        const Writer& w = writers[i];
        for (const char* where :
             {"into a mount point", "through a link to another file system", "as the owner of a folder in root's"}) {
            for (const bool over : {false, true}) {
                SCOPED_TRACE(std::string(w.name) + " " + where + (over ? ", over earlier files" : ""));
                const std::string base = dir.file("place" + std::to_string(++row));
                ASSERT_TRUE(fs::create_directory(base));
                Place place;
                std::unique_ptr<Tmpfs> mount;
                const std::string which = where;
                if (which == "into a mount point") {
                    if (!canMount) continue;
                    place.given = place.folder = base + "/out";
                    mount.reset(new Tmpfs(place.folder));
                    ASSERT_TRUE(mount->mounted());
                    place.clean = {base};
                } else if (which == "through a link to another file system") {
                    if (elsewhere.empty()) continue;
                    place.folder = elsewhere + "/out" + std::to_string(row);
                    ASSERT_TRUE(fs::create_directory(place.folder));
                    place.given = base + "/link";
                    fs::create_directory_symlink(place.folder, place.given);
                    place.clean = {base, elsewhere};
                } else {
                    if (!asNobody) continue;
                    // srv is root's, srv/out the user's own.
                    place.given = place.folder = base + "/srv/out";
                    ASSERT_TRUE(fs::create_directories(place.folder));
                    place.clean = {base};
                    place.uid = nobody->pw_uid;
                    place.gid = nobody->pw_gid;
                }
                // An unrelated file, and the earlier run's files.
                ASSERT_TRUE(test_support::writeText(place.folder + "/unrelated.txt", "kept"));
                for (const auto& f : over ? written[i] : std::map<std::string, std::string>()) {
                    fs::create_directories(fs::path(place.folder + "/" + f.first).parent_path());
                    ASSERT_TRUE(test_support::writeText(place.folder + "/" + f.first, "earlier"));
                }
                if (place.uid != static_cast<uid_t>(-1)) {
                    ASSERT_NO_FATAL_FAILURE(OwnAll(place.folder, place.uid, place.gid));
                }
                const auto run = RunAs(dir, Line(w, place.given), place.uid, place.gid);
                EXPECT_EQ(run.status, 0) << run.err;
                auto expected = written[i];
                expected["unrelated.txt"] = "kept";
                EXPECT_TRUE(test_support::filesUnder(place.folder) == expected)
                    << test_support::namesIn(place.folder).size() << " entries";
                for (const std::string& c : place.clean)
                    EXPECT_EQ(test_support::stagedLeftUnder(c), std::vector<std::string>()) << c;
            }
        }
    }
    if (!elsewhere.empty() && !elsewhereMount) {
        std::error_code ec;
        fs::remove_all(elsewhere, ec);
    }
}

// Folder names as mkdir -p takes them: "NEW/." and "NEW/./" write NEW, a last name of 255 bytes is
// written, and so is a folder a few hundred bytes short of the path limit. One whose staged files
// would pass the limit (within the length of the staging names) is refused up front, nothing made.
TEST(FolderOutputs, NamesAsMkdirTakesThem) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    std::vector<Writer> writers; // mnnrun, livenessmodels, cardfolder
    std::vector<std::map<std::string, std::string>> written;
    ASSERT_NO_FATAL_FAILURE(WrittenByEach(dir, writers, written, {0, 2, 5}));
    const std::string longest(255, 'n');
    struct Row {
        const char* what;
        size_t writer;
        std::string given;  // under the row's folder; "@LONG:N" a folder path N bytes long in all
        std::string folder; // what receives the files ("" when refused)
        size_t missing;     // parts of its path not there before the run (0: it exists)
    };
    const std::vector<Row> rows = {
        {"NEW/.", 1, "new/.", "new", 1},
        {"NEW/./", 2, "new/./", "new", 1},
        {"EXISTING/.", 0, "old/.", "old", 0},
        {"a 255-byte name, new", 1, longest, longest, 1},
        {"a 255-byte name, existing", 0, longest, longest, 0},
        {"a folder of 3,800 bytes, existing", 0, "@LONG:3800", "@", 0},
        {"a folder of 3,800 bytes, new in new folders", 1, "@LONG:3800", "@", 3},
        {"a folder of 4,084 bytes, existing", 0, "@LONG:4084", "", 0},
        {"a folder of 4,084 bytes, new", 1, "@LONG:4084", "", 1},
        {"a folder of 4,084 bytes, new in new folders", 1, "@LONG:4084", "", 3},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string base = dir.file("row" + std::to_string(++n));
        ASSERT_TRUE(fs::create_directory(base));
        std::string given = base + "/" + r.given, folder = base + "/" + r.folder;
        if (r.given.compare(0, 6, "@LONG:") == 0) {
            given = LongFolder(base, std::stoul(r.given.substr(6)), r.missing);
            folder = r.folder.empty() ? "" : given;
        } else if (r.missing == 0) {
            ASSERT_TRUE(fs::create_directory(folder));
        }
        const std::vector<std::string> before = EntriesUnder(base);
        const auto run = RunAs(dir, Line(writers[r.writer], given), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
        if (r.folder.empty()) {
            EXPECT_EQ(run.status, 1) << run.err.substr(0, 300);
            EXPECT_NE(run.err.find("File name too long"), std::string::npos) << run.err.substr(0, 300);
            EXPECT_TRUE(EntriesUnder(base) == before) << EntriesUnder(base).size() << " entries";
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
        EXPECT_TRUE(test_support::filesUnder(folder) == written[r.writer]) << EntriesUnder(base).size() << " entries";
        EXPECT_EQ(test_support::stagedLeftUnder(base), std::vector<std::string>());
        // Nothing but the folder and the files: every entry lies on the folder's way or in it.
        for (const std::string& e : EntriesUnder(base)) {
            const std::string at = base + "/" + e;
            EXPECT_TRUE(folder.compare(0, at.size() - 1, at, 0, at.size() - 1) == 0 ||
                        at.compare(0, folder.size() + 1, folder + "/") == 0)
                << e.substr(0, 300);
        }
    }

    // A file set whose targets lie in a folder of 4,070 bytes (a.marlin staged at 4,098): refused,
    // nothing made.
    const std::string base = dir.file("set");
    ASSERT_TRUE(fs::create_directory(base));
    const std::string folder = LongFolder(base, 4070, 0);
    const std::vector<std::string> before = EntriesUnder(base);
    const auto run = test_support::runTool(dir, test_support::toolPath("fakit"),
                                           {"const", folder + "/a.marlin", "--input", "1,8,8", "v=1", "--then", "const",
                                            folder + "/b.marlin", "--input", "1,8,8", "v=2"});
    EXPECT_EQ(run.status, 1) << run.err.substr(0, 300);
    EXPECT_NE(run.err.find("File name too long"), std::string::npos) << run.err.substr(0, 300);
    EXPECT_TRUE(EntriesUnder(base) == before) << EntriesUnder(base).size() << " entries";
}

// A folder with the append-only attribute (names may be added there, none replaced, removed or
// renamed away): every folder writer, into it or making a new folder in it, and a file set into it
// refuse before they make anything there, naming the reason; the folder stays as it was.
TEST(FolderOutputs, AnAppendOnlyFolderIsRefusedWithNothingLeft) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    {
        const std::string probe = dir.file("probe");
        ASSERT_TRUE(fs::create_directory(probe));
        if (!AppendOnlyFolder(probe).set())
            GTEST_SKIP() << "the append-only attribute cannot be set here (needs root and a file system that has it)";
    }
    std::vector<Writer> writers;
    std::vector<std::map<std::string, std::string>> written;
    ASSERT_NO_FATAL_FAILURE(WrittenByEach(dir, writers, written));
    const Writer set = {"fakit --then",
                        "fakit",
                        {"const", "@OUT/a.marlin", "--input", "1,8,8", "v=1", "--then", "const", "@OUT/b.marlin",
                         "--input", "1,8,8", "v=2"}};
    int n = 0;
    for (size_t i = 0; i <= writers.size(); ++i) {
        const Writer& w = i < writers.size() ? writers[i] : set;
        for (const char* state : {"empty", "over earlier files", "a new folder in it"}) {
            SCOPED_TRACE(std::string(w.name) + ", " + state);
            const std::string folder = dir.file("row" + std::to_string(++n));
            ASSERT_TRUE(fs::create_directory(folder));
            ASSERT_TRUE(test_support::writeText(folder + "/unrelated.txt", "kept"));
            const std::string which = state;
            std::string out = folder;
            if (which == "a new folder in it") {
                if (&w == &set || w.needsFolder) continue;
                out = folder + "/new";
            } else if (which == "over earlier files") {
                const std::map<std::string, std::string> earlier =
                    i < writers.size() ? written[i]
                                       : std::map<std::string, std::string>{{"a.marlin", ""}, {"b.marlin", ""}};
                for (const auto& f : earlier) {
                    fs::create_directories(fs::path(folder + "/" + f.first).parent_path());
                    ASSERT_TRUE(test_support::writeText(folder + "/" + f.first, "earlier"));
                }
            }
            const std::vector<std::string> before = EntriesUnder(folder);
            const std::map<std::string, std::string> files = test_support::filesUnder(folder);
            test_support::ToolRun run;
            {
                // Every folder in it too: a writer may replace files in a sub-folder.
                std::vector<std::unique_ptr<AppendOnlyFolder>> held;
                held.emplace_back(new AppendOnlyFolder(folder));
                for (const std::string& e : before) {
                    if (e.back() == '/') held.emplace_back(new AppendOnlyFolder(folder + "/" + e));
                }
                for (const auto& h : held) ASSERT_TRUE(h->set());
                run = RunAs(dir, Line(w, out), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
            }
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("append-only"), std::string::npos) << run.err;
            EXPECT_EQ(EntriesUnder(folder), before);
            EXPECT_TRUE(test_support::filesUnder(folder) == files);
        }
    }
}
