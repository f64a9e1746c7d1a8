/*
 * Checks the number-text functions against the C locale's strtod, strtof and printf, both in the
 * default locale and while test_support::CommaLocale is active, skipping when it is not. Parsing
 * is table-driven: each case gives the value, the characters consumed and whether errno becomes
 * ERANGE. Formatting cases cover Format's short-buffer and long-buffer paths, truncation by
 * FormatTo, and PrintTo writing to a file. A last test sets a thread locale with uselocale in its
 * own thread and checks that the functions give the point and leave that locale in place.
 */
#include "platform_numtext/numtext.h"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/comma_locale.h"
#include "test_support/support.h"

namespace {

using platform_numtext::Format;
using platform_numtext::FormatTo;
using platform_numtext::ParseDouble;
using platform_numtext::ParseFloat;
using platform_numtext::PrintTo;
using platform_numtext::ToString;

// used counts characters from text to *end, so a refused text has 0.
struct ParseCase {
    const char* text;
    double value; // NAN: a nan is read
    size_t used;  // characters taken
    bool range;   // errno ERANGE
};

// strtod's answers in the C locale.
const ParseCase kParseCases[] = {
    {"1.25", 1.25, 4, false},      {"  \t+2.5e3x", 2500.0, 9, false},
    {"-0.125,", -0.125, 6, false}, {"1,5", 1.0, 1, false},
    {".5", 0.5, 2, false},         {"5.", 5.0, 2, false},
    {"1e", 1.0, 1, false},         {"1e+", 1.0, 1, false},
    {"0x1.8p1", 3.0, 7, false},    {"0x", 0.0, 1, false},
    {"inf", HUGE_VAL, 3, false},   {"-Infinity", -HUGE_VAL, 9, false},
    {"nan", NAN, 3, false},        {"", 0.0, 0, false},
    {"abc", 0.0, 0, false},        {"+", 0.0, 0, false},
    {" .", 0.0, 0, false},         {"1e400", HUGE_VAL, 5, true},
    {"-1e-400", -0.0, 7, true},
};

// errno is cleared before each call because strtod sets it only on a range error and never clears
// it.
void ExpectParses(double (*parse)(const char*, char**)) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        char* end = nullptr;
        errno = 0;
        const double v = parse(c.text, &end);
        EXPECT_EQ(errno == ERANGE, c.range);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(v)) << v;
        } else {
            EXPECT_EQ(v, c.value);
            // The sign check tells -0.0 from 0.0, which compare equal; "-1e-400" underflows to
            // -0.0 with ERANGE.
            EXPECT_EQ(std::signbit(v), std::signbit(c.value));
        }
    }
}

TEST(NumText, ParsesAsStrtodInTheCLocale) {
    ExpectParses(ParseDouble);
    // the table is strtod's own behaviour in the C locale
    ExpectParses(std::strtod);
    // A null end pointer is accepted, and only the value comes back.
    EXPECT_EQ(ParseDouble("7.5", nullptr), 7.5);
}

TEST(NumText, ParsesTheSameUnderACommaLocale) {
    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale is installed (locale -a)";
    ExpectParses(ParseDouble);
}

TEST(NumText, ParsesFloatsAsStrtof) {
    test_support::CommaLocale comma;
    // Unlike the other comma tests, this one runs whether or not the comma locale is active; the
    // expected values hold either way.
    const struct {
        const char* text;
        float value;
        size_t used;
        bool range;
    } cases[] = {
        {"0.1", 0.1f, 3, false}, {" -3.4e38", -3.4e38f, 8, false}, {"1e39", HUGE_VALF, 4, true},
        {"2,5", 2.0f, 1, false}, {"0x1p-2", 0.25f, 6, false},      {"x", 0.0f, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(ParseFloat(c.text, &end), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
        EXPECT_EQ(errno == ERANGE, c.range);
    }
}

struct FormatCase {
    std::string got;
    const char* want;
};

void ExpectFormats() {
    const FormatCase cases[] = {
        {Format("%.4f", 0.5), "0.5000"},
        {Format("%g", 1234.5), "1234.5"},
        {Format("%.1f %.1f", 269.0, -189.75), "269.0 -189.8"},
        {Format("%.*g", 9, static_cast<double>(0.1f)), "0.100000001"},
        {Format("%e", 1.5), "1.500000e+00"},
        {Format("%d %s", 12345, "x"), "12345 x"},
        {ToString(1234.5), "1234.500000"},
        {ToString(-0.25f), "-0.250000"},
        {Format("%200.1f", 1.5), nullptr}, // longer than the first buffer
    };
    for (const FormatCase& c : cases) {
        if (c.want != nullptr) {
            EXPECT_EQ(c.got, c.want);
        } else {
            // "%200.1f" pads 1.5 to 200 characters, 197 spaces then "1.5". That is longer than
            // Format's 128-byte first buffer, so the second vsnprintf pass is taken.
            EXPECT_EQ(c.got, std::string(197, ' ') + "1.5");
        }
    }
    char small[4];
    // FormatTo returns the full length, 4 for "1.50", while the 4-byte buffer holds only 3
    // characters and the terminator.
    EXPECT_EQ(FormatTo(small, sizeof(small), "%.2f", 1.5), 4);
    EXPECT_STREQ(small, "1.5");
}

TEST(NumText, FormatsWithThePointInTheCLocale) {
    ExpectFormats();
}

TEST(NumText, FormatsWithThePointUnderACommaLocale) {
    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale is installed (locale -a)";
    ExpectFormats();
    test_support::TempDir dir;
    const std::string path = dir.file("out.txt");
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // "2.500;0.75" plus the newline is 11 characters, the count vfprintf returns.
    EXPECT_EQ(PrintTo(f, "%.3f;%g\n", 2.5, 0.75), 11);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(test_support::readText(path), "2.500;0.75\n");
}

// A thread with a locale of its own (uselocale) gets the point too, and keeps its locale.
TEST(NumText, ThreadLocaleIsKept) {
    test_support::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale is installed (locale -a)";
    std::thread([&] {
        const locale_t own = newlocale(LC_ALL_MASK, comma.name().c_str(), static_cast<locale_t>(0));
        ASSERT_NE(own, static_cast<locale_t>(0));
        const locale_t before = uselocale(own);
        EXPECT_EQ(Format("%.2f", 0.5), "0.50");
        EXPECT_EQ(ParseDouble("0.5", nullptr), 0.5);
        // uselocale with a null argument only reports the thread's current locale, showing that
        // Format put own back after switching to the C locale.
        EXPECT_EQ(uselocale(static_cast<locale_t>(0)), own);
        char text[16];
        std::snprintf(text, sizeof(text), "%.2f", 0.5);
        EXPECT_STREQ(text, "0,50"); // the thread's own printf still follows its locale
        uselocale(before);
        freelocale(own);
    }).join();
}

} // namespace
