// What a written file gets besides its mode: a replaced file keeps its access ACL, a file added to an
// existing folder gets what a plain create there gets (the setgid group, the default ACL), so
// another user reads it exactly when he could read the old file or a plainly created one.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform_files/files.h"
#include "test_support/support.h"

namespace {

std::vector<uint8_t> Content(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool Shell(const std::string& command) {
    return std::system((command + " 2>&1").c_str()) == 0;
}

// getfacl's entries for path (numeric ids, no header).
std::string Acl(const std::string& path) {
    std::string text;
    std::FILE* out = ::popen(("getfacl -c -n -p -- '" + path + "' 2>&1").c_str(), "r");
    if (out == nullptr) return "(getfacl did not start)";
    char buf[256];
    while (std::fgets(buf, sizeof(buf), out) != nullptr) text += buf;
    ::pclose(out);
    return text;
}

// Whether the user nobody, with group users as its only supplementary group when member, can open
// path to read: 1 yes, 0 no (EACCES), -1 any other outcome.
int NobodyReads(const std::string& path, bool member, uid_t nobody, gid_t nogroup, gid_t users) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const gid_t groups[] = {users};
        if (::setgroups(member ? 1 : 0, groups) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) _exit(3);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 1 ? 0 : -1;
}

// What a file offers: its ACL, mode, owner and group, and what nobody reads (alone / in users).
struct Seen {
    std::string acl;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int nobody = -1, member = -1;
    bool operator==(const Seen& o) const {
        return acl == o.acl && mode == o.mode && uid == o.uid && gid == o.gid && nobody == o.nobody &&
               member == o.member;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "mode " << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid << " nobody reads "
               << s.nobody << " member reads " << s.member << "\n"
               << s.acl;
}

// Writes the file name inside the existing folder out (and another one beside it where the writer
// takes several).
using Writer = std::function<bool(const std::string& out, const std::string& name, std::string& error)>;

// Every writer over files and folders with ACLs and a setgid group: a replaced file offers what the
// old one offered, a new file in an existing folder what a plain create there offers.
TEST(Acl, AWrittenFileOffersWhatTheOldOneOrAPlainCreateThereOffers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files away and to switch to another user";
    const struct passwd* pw = ::getpwnam("nobody");
    const struct group* gr = ::getgrnam("users");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "needs the user nobody and the group users";
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid, users = gr->gr_gid;
    if (!Shell("command -v setfacl getfacl > /dev/null"))
        GTEST_SKIP() << "setfacl and getfacl are missing (package acl)";
    test_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    if (::getxattr(dir.path().c_str(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "the file system of " << dir.path() << " has no ACLs";
    ASSERT_TRUE(test_support::writeText(dir.file("open"), "x"));
    ASSERT_EQ(::chmod(dir.file("open").c_str(), 0644), 0);
    if (NobodyReads(dir.file("open"), false, nobody, nogroup, users) != 1)
        GTEST_SKIP() << "the user nobody cannot reach " << dir.path();
    const struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;

    const Writer single = [](const std::string& out, const std::string& name, std::string& e) {
        return platform_files::ReplaceFile(out + "/" + name, Content("new"), e);
    };
    const Writer ofSet = [](const std::string& out, const std::string& name, std::string& e) {
        return platform_files::ReplaceFiles({{out + "/" + name, Content("new")}, {out + "/other", Content("o")}}, e);
    };
    const Writer folder = [](const std::string& out, const std::string& name, std::string& e) {
        return platform_files::ReplaceFolder(out, {{"other", Content("o")}, {name, Content("new")}}, e);
    };
    struct Row {
        const char* what;
        Writer write;
        const char* parentDefault; // default ACL of the folder holding out ("": none); out inherits it
        const char* outDefault;    // default ACL set on out itself
        mode_t outMode;            // out's mode; its group is users
        const char* name;          // the file written in out
        const char* fileAcl;       // the old file's ACL ("": none at all), nullptr when the file is new
        mode_t fileMode;           // the old file's mode; its group is users
        int nobody, member;        // what nobody, alone / in users, reads of the file written
    };
    const std::vector<Row> rows = {
        {"single file that shuts a member out", single, "", "", 0755, "f", "u:nobody:---", 0640, 0, 0},
        {"file of a set that shuts a member out", ofSet, "", "", 0755, "f", "u:nobody:---", 0640, 0, 0},
        {"folder file that shuts a member out", folder, "", "", 0755, "f", "u:nobody:---", 0640, 0, 0},
        {"single file that lets a named user in", single, "", "", 0755, "f", "u:nobody:r", 0600, 1, 1},
        {"file of a set that lets a named user in", ofSet, "", "", 0755, "f", "u:nobody:r", 0600, 1, 1},
        {"folder file that lets a named user in", folder, "", "", 0755, "f", "u:nobody:r", 0600, 1, 1},
        // The fresh file inherits the folder's default ACL, the old one has none.
        {"single file without ACL", single, "u:nobody:rx", "", 0755, "f", "", 0640, 0, 1},
        {"file of a set without ACL", ofSet, "u:nobody:rx", "", 0755, "f", "", 0640, 0, 1},
        {"folder file without ACL", folder, "u:nobody:rx", "", 0755, "f", "", 0640, 0, 1},
        {"new file in a setgid folder", folder, "", "g:users:rwx,o::--x", 02775, "f", nullptr, 0, 0, 1},
        {"new file in a new sub-folder", folder, "", "g:users:rwx,o::--x", 02775, "sub/f", nullptr, 0, 0, 1},
    };
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.what);
        const std::string base = dir.file("r" + std::to_string(k)), out = base + "/out";
        const std::string target = out + "/" + row.name;
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        if (*row.parentDefault != '\0') {
            ASSERT_TRUE(Shell("setfacl -d -m '" + std::string(row.parentDefault) + "' " + base));
        }
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(::chown(out.c_str(), 0, users), 0);
        ASSERT_EQ(::chmod(out.c_str(), row.outMode), 0);
        if (*row.outDefault != '\0') {
            ASSERT_TRUE(Shell("setfacl -d -m '" + std::string(row.outDefault) + "' " + out));
        }
        const auto look = [&](const std::string& path) {
            Seen s;
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
            s.acl = Acl(path);
            s.mode = st.st_mode & 07777;
            s.uid = st.st_uid;
            s.gid = st.st_gid;
            s.nobody = NobodyReads(path, false, nobody, nogroup, users);
            s.member = NobodyReads(path, true, nobody, nogroup, users);
            return s;
        };
        Seen expected;
        if (row.fileAcl != nullptr) {
            ASSERT_TRUE(test_support::writeText(target, "old"));
            ASSERT_EQ(::chown(target.c_str(), 0, users), 0);
            ASSERT_EQ(::chmod(target.c_str(), row.fileMode), 0);
            // No ACL at all, not even the one inherited from the folder.
            ASSERT_TRUE(Shell(*row.fileAcl != '\0' ? "setfacl -m '" + std::string(row.fileAcl) + "' " + target
                                                   : "setfacl -b " + target));
            expected = look(target);
        }
        std::string error;
        ASSERT_TRUE(row.write(out, row.name, error)) << error;
        EXPECT_EQ(test_support::readText(target), "new");
        if (row.fileAcl == nullptr) {
            // A plain create beside the file written.
            const std::string plain = platform_files::ParentFolder(target) + "/plain";
            const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ::close(fd);
            expected = look(plain);
        }
        const Seen got = look(target);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.nobody, row.nobody);
        EXPECT_EQ(got.member, row.member);
    }
}

} // namespace
