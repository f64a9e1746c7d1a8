// The folders a test program was built for. The paths are compiled into this file alone, so the
// other test sources compile the same in any checkout and a compiler cache serves them there too.
#include "test_support/paths.h"

namespace test_support {

const char* builtFixturesDir() {
    return PROJECT_FIXTURES_DIR;
}
const char* builtSourceRoot() {
    return PROJECT_SOURCE_ROOT;
}
const char* builtBinaryRoot() {
    return PROJECT_BINARY_ROOT;
}
const char* builtToolLauncher() {
    return PROJECT_TOOL_LAUNCHER;
}

} // namespace test_support
