// A real exfat file system for a test (names fold case, no hard or symbolic links, no exchange of
// two names), mounted through exfat-fuse by tests/support/exfat-mount.sh.
#pragma once

#include <string>

#include "test_support/support.h"
#include "test_support/tool_run.h"

namespace test_support {

// Mounts an exfat image made in dir at dir/exfat while it lives. Where none mounts here (not root,
// no /dev/fuse, no loop device, exfat-fuse missing) path() is empty and reason() says why: the test
// skips (GTEST_SKIP() << mount.reason()). Any other failure fails the test.
class ExfatMount {
public:
    explicit ExfatMount(const TempDir& dir) : dir_(dir) {
        const ToolRun r = runTool(dir, "bash", {script(), "mount", dir.path()});
        if (r.status == 0 && !r.out.empty()) {
            path_ = r.out.substr(0, r.out.find('\n'));
        } else if (r.status == 77) {
            reason_ = r.err.empty() ? "no exfat file system mounts here" : r.err.substr(0, r.err.find('\n'));
        } else {
            ADD_FAILURE() << "exfat-mount.sh failed (" << r.status << "): " << r.err;
            reason_ = "exfat-mount.sh failed";
        }
    }
    ~ExfatMount() {
        if (!path_.empty()) runTool(dir_, "bash", {script(), "unmount", dir_.path()});
    }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    static std::string script() { return sourceRoot() + "/tests/support/exfat-mount.sh"; }

    const TempDir& dir_;
    std::string path_;
    std::string reason_;
};

} // namespace test_support
