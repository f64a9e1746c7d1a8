/*
 * Checks timestamp formatting and the log sink against one fixed local moment. Moment() builds
 * that moment through mktime, so the expected strings hold in any time zone. TimeDataAt and
 * FormatStamp are compared for each stamp form. LogSink runs with an injected clock and an
 * in-memory stream, so the test can compare what reaches the log file and the stream for each mix
 * of file and quiet.
 */
#include "faceanalyze/faceanalyze_log.h"

#include <gtest/gtest.h>
#include <test_support/support.h>

#include <cstdio>
#include <ctime>

namespace qmFaceAnalyze {
namespace {

// 2021-07-05 14:03:07.042 local time.
std::chrono::system_clock::time_point Moment() {
    std::tm tm{};
    // tm_year counts years from 1900 and tm_mon counts months from 0.
    tm.tm_year = 121;
    tm.tm_mon = 6;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // -1 lets mktime choose daylight saving itself, so the hour reads back as 14 in any zone.
    tm.tm_isdst = -1;
    // The added milliseconds give the stamp a non-zero millisecond field to check.
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(42);
}

TEST(Stamps, FormsShowTheLocalTimeAndMilliseconds) {
    const TimeData t = TimeDataAt(Moment(), true);
    EXPECT_EQ(t.hour, 14);
    // Form 0 uses separators and appends milliseconds after a colon; form 1 is digits only; an
    // unknown form 2 gives an empty string.
    EXPECT_EQ(FormatStamp(t, 0, true), "2021/07/05 14:03:07:042");
    EXPECT_EQ(FormatStamp(t, 0, false), "2021/07/05 14:03:07");
    EXPECT_EQ(FormatStamp(t, 1, false), "20210705140307");
    EXPECT_EQ(FormatStamp(t, 1, true), "20210705140307042");
    EXPECT_EQ(FormatStamp(t, 2, true), "");
    // Only the current time's length is checked: 14 digits, or 17 when the three millisecond
    // digits are added.
    EXPECT_EQ(gettime(1, false, true).size(), 14u);
    EXPECT_EQ(gettime(1, true, false).size(), 17u);
    EXPECT_EQ(gettime(2, true, true), "");
    EXPECT_GE(gettime(false).year, 2021);
}

TEST(Stamps, SinkWritesThePartsLinesForEachQuietAndFileCombination) {
    struct Case {
        bool file, quiet;
        const char* fileText;
        const char* outText;
    };
    // In the file, lines end in \r\n and non-error lines are marked 'o'. On the stream, lines end
    // in \n and are marked '-'. Quiet silences only the stream, never the file.
    const Case cases[] = {
        {true, false, "o 2021/07/05 14:03:07:042 | step 3\r\nx 2021/07/05 14:03:07:042 | bad\r\n",
         "- 2021/07/05 14:03:07:042 | step 3\nx 2021/07/05 14:03:07:042 | bad\n"},
        {true, true, "o 2021/07/05 14:03:07:042 | step 3\r\nx 2021/07/05 14:03:07:042 | bad\r\n", ""},
        {false, false, "", "- 2021/07/05 14:03:07:042 | step 3\nx 2021/07/05 14:03:07:042 | bad\n"},
        {false, true, "", ""},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        char* buf = nullptr;
        size_t len = 0;
        // open_memstream collects the sink's stream output in memory; buf and len are valid only
        // after fclose.
        FILE* out = open_memstream(&buf, &len);
        ASSERT_NE(out, nullptr);
        {
            // The sink lives in its own block, so it is destroyed before the stream it writes to
            // is closed.
            LogSink sink;
            sink.SetClock(Moment);
            sink.SetOutput(out);
            if (c.file) {
                ASSERT_TRUE(sink.Open(dir.file("log.txt")));
            }
            sink.Line(false, c.quiet, "step %d", 3);
            sink.Write(true, c.quiet, "bad");
            if (c.file) {
                EXPECT_EQ(test_support::readText(dir.file("log.txt")), c.fileText);
            }
        }
        std::fclose(out);
        EXPECT_EQ(std::string(buf, len), c.outText) << c.file << c.quiet;
        std::free(buf);
    }
}

} // namespace
} // namespace qmFaceAnalyze
