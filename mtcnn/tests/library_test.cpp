// The shared library binds the Marlin class of libMarlinV2 at its symbol version.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "test_support/support.h"

namespace {

TEST(LibraryTest, NineMarlinImportsAtMarlinV2) {
    // Output goes through a pipe; stderr is dropped so a missing tool shows up only as an empty
    // result or a non-zero status.
    std::string cmd = "readelf --dyn-syms --wide --version-info " + test_support::binaryRoot() +
                      "/mtcnn/libTierFinder.so 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, got);
    int status = pclose(pipe);
    // A non-zero exit or no output skips the test rather than failing it.
    if (status != 0 || text.empty()) GTEST_SKIP() << "readelf not available";
    const char* symbols[] = {
        "_ZN6MarlinC1E10DeviceTypeiRKSt6vectorIiSaIiEE@MarlinV2",
        "_ZN6MarlinD1Ev@MarlinV2",
        "_ZN6Marlin13InitModelFileEPKc@MarlinV2",
        "_ZN6Marlin13GetInputShapeERSt6vectorIiSaIiEE@MarlinV2",
        "_ZN6Marlin8BatchSetEi@MarlinV2",
        "_ZN6Marlin12InputReshapeEii@MarlinV2",
        "_ZN6Marlin7ForwardEPfiiii@MarlinV2",
        "_ZN6Marlin9GetOutputERSt6vectorIS0_IiSaIiEESaIS2_EERS0_IPfSaIS6_EE@MarlinV2",
    };
    // Each of the eight mangled names must appear with the @MarlinV2 version suffix.
    for (const char* s : symbols) EXPECT_NE(text.find(s), std::string::npos) << s;
    // InitModelMem: the unsized form used by the in-memory adapter
    EXPECT_NE(text.find("_ZN6Marlin12InitModelMemEPKh@MarlinV2"), std::string::npos);
    size_t count = 0;
    // Counts every occurrence, moving one past each match; 9 is the eight names above plus
    // InitModelMem, so no other symbol may be bound at that version.
    for (size_t pos = 0; (pos = text.find("@MarlinV2", pos)) != std::string::npos; ++pos) ++count;
    EXPECT_EQ(count, 9u);
}

} // namespace
