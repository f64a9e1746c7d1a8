/*
 * Exercises the param text reader: parse_info_text splits on any whitespace and takes tokens in
 * key/value pairs, read_info_file loads the file named param inside a folder, and ParseIntValue
 * and ParseFloatValue read a leading number with range checks. The cases pin down edge behaviour:
 * repeated keys, a trailing key with no value, a missing file, trailing junk after a number, and
 * values that do not fit.
 */
#include <gtest/gtest.h>

#include "param_file.h"
#include "test_support/support.h"

using namespace mtcnn;

namespace {

using namespace test_support;

TEST(ParamFileTest, TokensTakenInPairsFirstWins) {
    std::map<std::string, std::string> pairs;
    // Tokens pair up as (netnum 3) (netnum 2) (stride 2.0) (cellsize 12) (lonely); newlines and
    // tabs split tokens like spaces, and the second netnum is ignored.
    parse_info_text("netnum 3\n netnum 2\tstride\n2.0 cellsize 12\nlonely", pairs);
    EXPECT_EQ(pairs.at("netnum"), "3");
    EXPECT_EQ(pairs.at("stride"), "2.0");
    EXPECT_EQ(pairs.at("cellsize"), "12");
    EXPECT_EQ(pairs.count("lonely"), 0u); // a key without a value counts as missing
}

TEST(ParamFileTest, MissingFilePrintsMessage) {
    TempDir dir;
    std::map<std::string, std::string> pairs;
    // On a missing file the reader returns -1 and prints the full path it tried.
    std::string out = captureStdout([&] { EXPECT_EQ(read_info_file(dir.path(), pairs), -1); });
    EXPECT_EQ(out, "can not open info file: " + dir.path() + "/param\n");
}

TEST(ParamFileTest, ReadsFile) {
    TempDir dir;
    writeText(dir.path() + "/param", "netnum 2 net1_threshold 0.6");
    std::map<std::string, std::string> pairs;
    EXPECT_EQ(read_info_file(dir.path(), pairs), 0);
    EXPECT_EQ(pairs.at("net1_threshold"), "0.6");
}

struct IntCase {
    const char* text;
    bool ok;
    int value;
};

TEST(ParamFileTest, IntValuesWithRangeChecks) {
    // A leading number followed by other text is accepted; 99999999999 is above the int range,
    // while 2147483647 is exactly its maximum.
    const IntCase cases[] = {{"12", true, 12},
                             {"-3", true, -3},
                             {"7abc", true, 7},
                             {"", false, 0},
                             {"abc", false, 0},
                             {"99999999999", false, 0},
                             {"2147483647", true, 2147483647}};
    for (const IntCase& c : cases) {
        // The sentinel -100 is only compared when the parse is expected to succeed.
        int v = -100;
        EXPECT_EQ(ParseIntValue(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ParamFileTest, FloatValuesWithRangeChecks) {
    float v = 0;
    EXPECT_TRUE(ParseFloatValue("0.709", v));
    EXPECT_FLOAT_EQ(v, 0.709f);
    EXPECT_TRUE(ParseFloatValue("1.5x", v));
    EXPECT_FLOAT_EQ(v, 1.5f);
    EXPECT_FALSE(ParseFloatValue("nan", v));
    EXPECT_FALSE(ParseFloatValue("inf", v));
    // 1e300 is finite as a double but too large for a float, so it is rejected with nan and inf.
    EXPECT_FALSE(ParseFloatValue("1e300", v));
    EXPECT_FALSE(ParseFloatValue("", v));
    EXPECT_FALSE(ParseFloatValue("x", v));
}

} // namespace
