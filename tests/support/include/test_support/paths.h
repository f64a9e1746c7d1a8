// The folders a test program was built for (see support.h for the helpers over them).
#pragma once

namespace test_support {

// The shared fixture folder configured at build time.
const char* builtFixturesDir();
// The checkout and the build folder.
const char* builtSourceRoot();
const char* builtBinaryRoot();
// The emulator command of a cross build; empty on the host.
const char* builtToolLauncher();

} // namespace test_support
