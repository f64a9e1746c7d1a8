/*
 * Checks the log output through captured standard error and through the test hook: one line per
 * call carrying domain, tag and arguments, privacy marks removed while "%%" survives, long and
 * multi-line messages kept to one line, a null format refused, and whole lines from concurrent
 * threads.
 */
#include "hilog/log.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/support.h"

using test_support::captureStderr;

TEST(HiLog, PrintsOneLineWithDomainTagAndPublicArgument) {
    std::string err =
        captureStderr([] { OH_LOG_Print(LOG_APP, LOG_ERROR, 0xF103, "QmInitRecorder", "width:%{public}d", 320); });
    // Exactly one newline shows that the record is a single line.
    ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("F103"), std::string::npos) << err;
    EXPECT_NE(err.find("QmInitRecorder"), std::string::npos) << err;
    EXPECT_NE(err.find("width:320"), std::string::npos) << err;
}

TEST(HiLog, PrivacyMarksAreDroppedAndPercentSurvives) {
    std::string captured;
    // The hook receives the message without level, domain or tag, so it can be compared exactly.
    OH_LOG_SetTestHook(
        [](LogLevel, unsigned int, const char*, const char* msg, void* ctx) { *static_cast<std::string*>(ctx) = msg; },
        &captured);
    captureStderr(
        [&] { OH_LOG_Print(LOG_APP, LOG_INFO, 0xFF00, "T", "%{private}s|%{public}5.2f|100%%|%d", "abc", 1.5, 7); });
    // Cleared before captured goes out of scope, so later tests never write through a dangling
    // context.
    OH_LOG_SetTestHook(nullptr, nullptr);
    // Traced: "%{private}s" becomes "%s" (abc), "%{public}5.2f" becomes "%5.2f" (" 1.50") and
    // "100%%" prints "100%".
    EXPECT_EQ(captured, "abc| 1.50|100%|7");
}

TEST(HiLog, LongMessageAndEmbeddedNewlineStayOneLine) {
    // 5000 characters exceed the 256-byte first buffer, so the second formatting pass is
    // exercised.
    std::string longText(5000, 'x');
    std::string err =
        captureStderr([&] { OH_LOG_Print(LOG_APP, LOG_ERROR, 0xF102, "Tag", "%{public}s\nend", longText.c_str()); });
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The embedded "\n" must appear as a space right before "end".
    EXPECT_NE(err.find(longText + " end"), std::string::npos);
}

TEST(HiLog, NullFormatIsRefused) {
    EXPECT_EQ(OH_LOG_Print(LOG_APP, LOG_ERROR, 1, "T", nullptr), -1);
}

TEST(HiLog, ThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // 8 threads of 1000 lines each all write through the same mutex.
    std::string err = captureStderr([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    OH_LOG_Print(LOG_APP, LOG_ERROR, 0xF103, "Worker", "thread:%{public}d line:%{public}d end", t, i);
                }
            });
        }
        for (auto& th : threads) th.join();
    });
    std::istringstream in(err);
    std::string line;
    std::set<std::pair<int, int>> seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        int t = -1, i = -1;
        size_t pos = line.find("Worker: ");
        ASSERT_NE(pos, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + pos, "Worker: thread:%d line:%d end", &t, &i), 2) << line;
        // Every line ending in "end" shows that no line was cut or joined with another.
        ASSERT_EQ(line.substr(line.size() - 3), "end") << line;
        seen.insert({t, i});
    }
    EXPECT_EQ(count, kThreads * kLines);
    // Together with the count, 8000 distinct pairs prove that no line was lost or duplicated.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}
