// A real exfat file system for a test (names fold case, no hard or symbolic links, no exchange of
// two names), mounted through exfat-fuse: FuseMount of that kind.
#pragma once

#include "test_support/fuse_mount.h"

namespace test_support {

// Mounts an exfat image made in dir at dir/exfat while it lives; see FuseMount.
class ExfatMount : public FuseMount {
public:
    explicit ExfatMount(const TempDir& dir) : FuseMount(dir, "exfat") {}
};

} // namespace test_support
