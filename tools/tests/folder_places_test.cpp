// Folder outputs written wherever a plain copy writes: into a mount point, through a link to a folder
// on another file system, and by a user into its own folder under a parent it may not write. Each
// writer runs into an empty folder and over its earlier files; the files land in the folder, an
// unrelated file there stays, and nothing staged is left in the folder or beside it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <test_support/folder_state.h>
#include <test_support/tool_run.h>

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
    std::vector<std::string> args; // "@OUT" stands for the output folder
};

std::string Line(const Writer& w, const std::string& out) {
    std::string line =
        "exec " + test_support::toolLauncher() + test_support::shellQuote(test_support::toolPath(w.tool));
    for (const std::string& a : w.args) line += " " + test_support::shellQuote(a == "@OUT" ? out : a);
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

} // namespace

TEST(FolderOutputs, WrittenWhereverAPlainCopyWrites) {
    REQUIRE_FIXTURE("mnn/mtcnn/det3.mnn");
    TempDir dir;
    const std::string model = dir.file("m.mnn");
    ASSERT_TRUE(test_support::writeSmallModel(dir, model));
    const std::vector<Writer> writers = {
        {"mnnrun", "mnnrun", {model, "--out", "@OUT"}},
        {"ocrkit card", "ocrkit", {"card", "@OUT", "--kind", "bank", "--size", "384x384"}},
        {"livenessmodels", "livenessmodels", {"@OUT"}},
        {"cascadefolder", "cascadefolder", {"@OUT", model, "0.5", model, "0.5"}},
        {"mtcnnfixup", "mtcnnfixup", {test_support::fixturesDir() + "/mnn/mtcnn", "@OUT"}},
        {"cardfolder", "cardfolder", {"@OUT", "--fixtures", test_support::fixturesDir()}},
    };
    // What each writes into a plain folder.
    std::vector<std::map<std::string, std::string>> written;
    for (const Writer& w : writers) {
        const std::string out = dir.file(std::string("reference ") + w.name);
        ASSERT_TRUE(fs::create_directory(out));
        const auto run = RunAs(dir, Line(w, out), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
        ASSERT_EQ(run.status, 0) << w.name << ": " << run.err;
        written.push_back(test_support::filesUnder(out));
        ASSERT_FALSE(written.back().empty()) << w.name;
    }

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
