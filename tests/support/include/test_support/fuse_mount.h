// Real FUSE file systems for a test, mounted by tests/support/fuse-mount.sh: exfat (names fold case,
// no hard or symbolic links, no exchange of two names), ntfs (ntfs-3g), bindfs over a plain folder,
// and sshfs over a plain folder through an sshd of its own on 127.0.0.1.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace test_support {

// Mounts a file system of the kind given ("exfat", "ntfs", "bindfs" or "sshfs") at dir/KIND while it
// lives, all it needs made under dir. Where none mounts here (not root, no /dev/fuse, no loop
// device, a package missing, sshd does not start) path() is empty and reason() says why: the test
// skips (GTEST_SKIP() << mount.reason()). Any other failure fails the test.
class FuseMount {
public:
    FuseMount(const TempDir& dir, const std::string& kind) : dir_(dir), kind_(kind) {
        const ToolRun r = runTool(dir, "bash", {script(), kind, "mount", dir.path()});
        if (r.status == 0 && !r.out.empty()) {
            path_ = r.out.substr(0, r.out.find('\n'));
            if (kind == "bindfs" || kind == "sshfs") source_ = dir.file(kind + ".src");
        } else if (r.status == 77) {
            reason_ = r.err.empty() ? "no " + kind + " file system mounts here" : r.err.substr(0, r.err.find('\n'));
        } else {
            ADD_FAILURE() << "fuse-mount.sh " << kind << " failed (" << r.status << "): " << r.err;
            reason_ = "fuse-mount.sh " + kind + " failed";
        }
    }
    // The script undoes a mount it could not finish; unmounting where none is mounted does nothing.
    ~FuseMount() {
        if (!path_.empty()) runTool(dir_, "bash", {script(), kind_, "unmount", dir_.path()});
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Where the file system is mounted; empty where none mounts.
    const std::string& path() const { return path_; }
    // The folder behind a bindfs or sshfs mount (its files seen without the file system); else empty.
    const std::string& source() const { return source_; }
    const std::string& reason() const { return reason_; }

private:
    static std::string script() { return sourceRoot() + "/tests/support/fuse-mount.sh"; }

    const TempDir& dir_;
    std::string kind_;
    std::string path_;
    std::string source_;
    std::string reason_;
};

// Mounts each kind in turn at a folder of its own and calls check(mount path, kind); a kind that does
// not mount here is left out, saying why on standard output. Stops at a fatal failure.
template <typename Check>
void OnEachMount(const std::vector<const char*>& kinds, Check check) {
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TempDir dir;
        FuseMount mount(dir, kind);
        if (mount.path().empty()) {
            std::printf("%s left out: %s\n", kind, mount.reason().c_str());
            continue;
        }
        check(mount.path(), std::string(kind));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

} // namespace test_support
