/*
 * Tests the INI reader and writer through both string and file input. A table of load cases checks
 * each return code, error message and one looked-up value, then writes the same text to a
 * temporary file, where Load must agree with LoadFromString. The other tests pin comment
 * placement, duplicate keys, typed getters and their defaults, byte-exact round trips, editing,
 * custom delimiters and the static text helpers. Codes seen here: 2 unclosed bracket, 3 empty
 * section name, 4 duplicate section, 6 open failure, 8 missing key, 9 missing section.
 */
#include "common/inifile.h"

#include <string>
#include <vector>

#include "test_support/support.h"

using qmFaceDetTrack::inifile::IniFile;

namespace {

// One table row: the text, the code LoadFromString must return, and optionally the exact error
// message and a section and key whose string value must equal value.
struct LoadCase {
    const char* name;
    const char* text;
    int code;
    const char* errMsg;  // nullptr: message not checked
    const char* section; // entry to look up after the load (nullptr: none)
    const char* key;
    const char* value;
};

// The rows pin the parser's rules. A key before any header goes to the unnamed section "", and
// only the first '=' splits key from value. '#' cuts the value, so "color=#ff" leaves it empty. A
// duplicate section returns 4 while the first copy stays readable. A line without '=' sets a
// message, yet the load still returns 0.
const LoadCase kLoadCases[] = {
    {"bare_entry", "key=value", 0, nullptr, "", "key", "value"},
    {"trimmed_section_name", "[  Config1  ]\nk = v\n", 0, nullptr, "Config1", "k", "v"},
    {"value_keeps_equals", "a = b = c\n", 0, nullptr, "", "a", "b = c"},
    {"delimiter_cuts_value", "color=#ff\n", 0, nullptr, "", "color", ""},
    {"crlf_lines", "[s]\r\nk=v\r\n", 0, nullptr, "s", "k", "v"},
    {"empty_section", "[]\n", 3, "section name is empty", nullptr, nullptr, nullptr},
    {"blank_section", "[   ]\n", 3, "section name is empty", nullptr, nullptr, nullptr},
    {"unclosed_section", "[abc\n", 2, "no matched ] found", nullptr, nullptr, nullptr},
    {"duplicate_section", "[abc]\nx=1\n[abc]\n", 4, "section abcalready exist", "abc", "x", "1"},
    {"line_without_equals", "[s]\nbroken\nk=v\n", 0, "parse line failed:broken", "s", "k", "v"},
    {"padding_line_feeds", "[s]\nk=v\n\n\n\n\n\n\n", 0, nullptr, "s", "k", "v"},
    {"text_after_bracket", "[s] extra\nk=v\n", 0, nullptr, "s", "k", "v"},
};

// gtest prints a failing parameter through this overload, so the row shows up by its name.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class IniLoadTable : public ::testing::TestWithParam<LoadCase> {};

} // namespace

TEST_P(IniLoadTable, CodesMessagesAndEntries) {
    const LoadCase& c = GetParam();
    IniFile ini;
    EXPECT_EQ(ini.LoadFromString(c.text), c.code);
    if (c.errMsg != nullptr) {
        EXPECT_EQ(ini.GetErrMsg(), c.errMsg);
    }
    // This is checked on failing codes too, since a failed load keeps what it read before the
    // error.
    if (c.section != nullptr) {
        std::string value;
        EXPECT_EQ(ini.GetStringValue(c.section, c.key, value), 0);
        EXPECT_EQ(value, c.value);
    }

    // The file form shares the parser.
    test_support::TempDir dir;
    std::string path = dir.file("c.ini");
    ASSERT_TRUE(test_support::writeText(path, c.text));
    IniFile fromFile;
    EXPECT_EQ(fromFile.Load(path), c.code);
    EXPECT_EQ(fromFile.SaveToString(), ini.SaveToString());
}

INSTANTIATE_TEST_SUITE_P(Cases, IniLoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// The open-failure message joins "open", the path and " file failed" with no spaces, and the
// failed load leaves no sections.
TEST(IniFile, MissingFileIsCode6) {
    test_support::TempDir dir;
    IniFile ini;
    std::string path = dir.file("none.ini");
    EXPECT_EQ(ini.Load(path), 6);
    EXPECT_EQ(ini.GetErrMsg(), "open" + path + " file failed");
    EXPECT_EQ(ini.GetSectionNum(), 0);
    EXPECT_EQ(ini.Load(dir.path()), 6); // a folder cannot be read as a file
}

// Text after the first '#' becomes the line's right comment with its leading space trimmed, later
// '#' included. ';' has no meaning, so "v ; x" is the value. A comment-only line is attached above
// the next entry, with its line end kept. Saving writes " #" and then the text, dropping the space
// that followed '#'.
TEST(IniFile, RightCommentAndDelimiter) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("color=#ff\n[s] # header note\n   # only a comment\nk=v ; x # tail # more\n"), 0);
    std::string rc;
    EXPECT_EQ(ini.GetRightComment("", "color", rc), 0);
    EXPECT_EQ(rc, "ff");
    EXPECT_EQ(ini.GetRightComment("s", "", rc), 0);
    EXPECT_EQ(rc, "header note");
    EXPECT_EQ(ini.GetRightComment("s", "k", rc), 0);
    EXPECT_EQ(rc, "tail # more");
    std::string value, comment;
    EXPECT_EQ(ini.GetStringValue("s", "k", value), 0);
    EXPECT_EQ(value, "v ; x");
    EXPECT_EQ(ini.GetComment("s", "k", comment), 0);
    EXPECT_EQ(comment, "# only a comment\n");
    EXPECT_NE(ini.SaveToString().find("[s] #header note\n"), std::string::npos);
}

// Duplicates are all kept. GetStringValue reads the first one. GetValues returns every value in
// order with one comment each, replacing the vector's earlier contents, and it empties the vector
// on a missing key.
TEST(IniFile, DuplicateKeys) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("[s]\n# first\nk=1\nk=2\nother=3\n"), 0);
    std::string v;
    EXPECT_EQ(ini.GetStringValue("s", "k", v), 0);
    EXPECT_EQ(v, "1");
    std::vector<std::string> values{"stale"}, comments;
    EXPECT_EQ(ini.GetValues("s", "k", values, comments), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(comments, (std::vector<std::string>{"# first\n", ""}));
    EXPECT_EQ(ini.GetValues("s", "nokey", values), 8);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(ini.GetValues("nosect", "k", values), 9);
}

// An out-of-range integer is clamped, so 99999999999 gives 2147483647. A missing key returns 8 and
// stores 0. The OrDefault forms return the same 8 but store the default.
TEST(IniFile, TypedGetters) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("[s]\nn=42\nbig=99999999999\nd=2.5e1\nt=TRUE\nf=0\ny=yes\n"), 0);
    int n = -1;
    EXPECT_EQ(ini.GetIntValue("s", "n", n), 0);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(ini.GetIntValue("s", "big", n), 0);
    EXPECT_EQ(n, 2147483647);
    EXPECT_EQ(ini.GetIntValue("s", "missing", n), 8);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ini.GetIntValueOrDefault("s", "missing", n, 5), 8);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(ini.GetIntValue("nosect", "n", n), 9);
    EXPECT_EQ(ini.GetErrMsg(), "not find the section nosect");

    double d = 0;
    EXPECT_EQ(ini.GetDoubleValue("s", "d", d), 0);
    EXPECT_DOUBLE_EQ(d, 25.0);
    EXPECT_EQ(ini.GetDoubleValueOrDefault("s", "x", d, 1.5), 8);
    EXPECT_DOUBLE_EQ(d, 1.5);

    // "TRUE" reads as true without regard to case, and "0" reads as false.
    bool b = false;
    EXPECT_EQ(ini.GetBoolValue("s", "t", b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(ini.GetBoolValue("s", "f", b), 0);
    EXPECT_FALSE(b);
    b = true;
    EXPECT_EQ(ini.GetBoolValue("s", "y", b), 0); // neither true nor false: unchanged
    EXPECT_TRUE(b);
    EXPECT_EQ(ini.GetBoolValueOrDefault("s", "x", b, false), 8);
    EXPECT_FALSE(b);

    std::string s;
    EXPECT_EQ(ini.GetStringValueOrDefault("s", "x", s, "dflt"), 8);
    EXPECT_EQ(s, "dflt");
}

// A comment above a header belongs to that section and is read with an empty key. Getters and
// setters word their missing-section messages differently ("not find" versus "Not find"), and the
// exact strings are asserted.
TEST(IniFile, CommentLookupsAndSetters) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("# about s\n[s]\nk=v\n"), 0);
    std::string c;
    EXPECT_EQ(ini.GetComment("s", "", c), 0);
    EXPECT_EQ(c, "# about s\n");
    EXPECT_EQ(ini.GetComment("s", "nokey", c), 8);
    EXPECT_EQ(ini.GetErrMsg(), "not find the key nokey");
    EXPECT_EQ(ini.GetComment("x", "k", c), 9);
    EXPECT_EQ(ini.SetComment("x", "k", "# c\n"), 9);
    EXPECT_EQ(ini.GetErrMsg(), "Not find the section x");
    EXPECT_EQ(ini.SetRightComment("x", "", "r"), 9);
    EXPECT_EQ(ini.GetErrMsg(), "Not find the section x");
    EXPECT_EQ(ini.SetRightComment("s", "nokey", "r"), 8);

    EXPECT_EQ(ini.SetComment("s", "k", "# about k"), 0); // no line end: the writer adds one
    EXPECT_EQ(ini.SetRightComment("s", "k", "note"), 0);
    EXPECT_EQ(ini.SaveToString(), "# about s\n[s]\n# about k\nk=v #note\n");
}

// Blank lines inside comments, a value holding '=', an empty value and a comment after the last
// entry must all survive Load and SaveAs byte for byte.
TEST(IniFile, LoadSaveLoadKeepsEverything) {
    const std::string text =
        "top=1 #first\n"
        "# section comment\n"
        "\n"
        "[Config1] #header\n"
        "# entry comment\n"
        "\n"
        "# second line\n"
        "perfmonLevel=3\n"
        "a=b = c\n"
        "[Config2]\n"
        "x=\n"
        "\n"
        "# trailing comment\n"
        "\n";
    test_support::TempDir dir;
    ASSERT_TRUE(test_support::writeText(dir.file("in.ini"), text));
    IniFile ini;
    ASSERT_EQ(ini.Load(dir.file("in.ini")), 0);
    ASSERT_EQ(ini.SaveAs(dir.file("out.ini")), 0);
    EXPECT_EQ(test_support::readText(dir.file("out.ini")), text);

    IniFile again;
    ASSERT_EQ(again.Load(dir.file("out.ini")), 0);
    std::vector<std::string> names;
    EXPECT_EQ(again.GetSections(names), 3);
    EXPECT_EQ(names, (std::vector<std::string>{"", "Config1", "Config2"}));
    std::string v, c;
    EXPECT_EQ(again.GetStringValue("Config1", "perfmonLevel", v), 0);
    EXPECT_EQ(v, "3");
    EXPECT_EQ(again.GetComment("Config1", "perfmonLevel", c), 0);
    // Comment lines and blank lines above an entry merge into one comment, with the blank line
    // kept.
    EXPECT_EQ(c, "# entry comment\n\n# second line\n");
    EXPECT_EQ(again.GetRightComment("Config1", "", c), 0);
    EXPECT_EQ(c, "header");
    // Save writes back to the loaded path.
    ASSERT_EQ(again.SetIntValue("Config2", "x", 7), 0);
    ASSERT_EQ(again.Save(), 0);
    // The trailing comment stays after the edited entry.
    EXPECT_NE(test_support::readText(dir.file("out.ini")).find("x=7\n\n# trailing comment\n"), std::string::npos);
}

// A missing folder makes SaveAs fail with 6 and the same open message that Load uses.
TEST(IniFile, SaveToUnwritablePathIsReported) {
    test_support::TempDir dir;
    IniFile ini;
    ASSERT_EQ(ini.SetStringValue("s", "k", "v"), 0);
    std::string path = dir.file("missing/folder/out.ini");
    EXPECT_EQ(ini.SaveAs(path), 6);
    EXPECT_EQ(ini.GetErrMsg(), "open" + path + " file failed");
    IniFile fromText;
    ASSERT_EQ(fromText.LoadFromString("k=v\n"), 0);
    EXPECT_EQ(fromText.Save(), 6); // no path to save to
}

// A setter on a missing section appends it, except the unnamed section, which goes first. Doubles
// are written with six decimals (0.5 as "0.500000") and booleans as "true".
TEST(IniFile, EditingCreatesSectionsInPlace) {
    IniFile ini;
    EXPECT_EQ(ini.GetSectionNum(), 0);
    EXPECT_EQ(ini.SetIntValue("b", "n", -3), 0);
    EXPECT_EQ(ini.SetDoubleValue("b", "d", 0.5), 0);
    EXPECT_EQ(ini.SetBoolValue("b", "flag", true), 0);
    EXPECT_EQ(ini.SetStringValue("", "top", "x"), 0); // the unnamed section goes first
    EXPECT_EQ(ini.SetStringValue("a", "k", "1"), 0);
    EXPECT_EQ(ini.SaveToString(), "top=x\n[b]\nn=-3\nd=0.500000\nflag=true\n[a]\nk=1\n");

    std::vector<std::string> names{"pre"};
    EXPECT_EQ(ini.GetSections(names), 4); // appends without clearing
    EXPECT_EQ(names, (std::vector<std::string>{"pre", "", "b", "a"}));
    EXPECT_TRUE(ini.HasSection("a"));
    EXPECT_TRUE(ini.HasKey("b", "d"));
    EXPECT_FALSE(ini.HasKey("a", "d"));
    EXPECT_FALSE(ini.HasKey("zz", "d"));

    // Deleting a missing key or section changes nothing; only d and [a] are removed.
    ini.DeleteKey("b", "d");
    ini.DeleteKey("b", "nokey");
    ini.DeleteKey("nosect", "d");
    ini.DeleteSection("a");
    ini.DeleteSection("nosect");
    EXPECT_EQ(ini.SaveToString(), "top=x\n[b]\nn=-3\nflag=true\n");
    EXPECT_EQ(ini.GetSectionNum(), 2);
}

// With duplicate keys, only the first occurrence is rewritten, and its comment is kept.
TEST(IniFile, SetValueKeepsTheEntryComment) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("[s]\n# keep me\nk=1\nk=2\n"), 0);
    ASSERT_EQ(ini.SetStringValue("s", "k", "9"), 0);
    EXPECT_EQ(ini.SaveToString(), "[s]\n# keep me\nk=9\nk=2\n");
}

// The unclosed "[b" stops the load with 2, and y=2 after it is not read into the unnamed section.
TEST(IniFile, FailedLoadKeepsSectionsReadBefore) {
    IniFile ini;
    EXPECT_EQ(ini.LoadFromString("[a]\nx=1\n[b\ny=2\n"), 2);
    EXPECT_EQ(ini.GetSectionNum(), 2);
    std::string v;
    EXPECT_EQ(ini.GetStringValue("a", "x", v), 0);
    EXPECT_FALSE(ini.HasKey("", "y"));
    // A new load replaces everything.
    EXPECT_EQ(ini.LoadFromString("z=1\n"), 0);
    EXPECT_FALSE(ini.HasSection("a"));
}

// "//" replaces '#' entirely: "http:x" keeps its single '/', and a '#' line becomes an ordinary
// key. The reloading object needs the same delimiter for the text to round trip.
TEST(IniFile, LongerDelimiterRoundTrips) {
    IniFile ini;
    ini.SetCommentDelimiter("//");
    ini.SetCommentDelimiter(""); // ignored
    ASSERT_EQ(ini.LoadFromString("// head\n[s] // h\nurl=http:x // note\n# not a comment=1\n"), 0);
    std::string rc, v;
    EXPECT_EQ(ini.GetRightComment("s", "url", rc), 0);
    EXPECT_EQ(rc, "note");
    EXPECT_EQ(ini.GetStringValue("s", "# not a comment", v), 0);
    EXPECT_EQ(v, "1");
    const std::string saved = ini.SaveToString();
    EXPECT_EQ(saved, "// head\n[s] //h\nurl=http:x //note\n# not a comment=1\n");
    IniFile again;
    again.SetCommentDelimiter("//");
    ASSERT_EQ(again.LoadFromString(saved), 0);
    EXPECT_EQ(again.SaveToString(), saved);
}

// trim strips spaces, tabs, CR and LF at both ends. The one-character trims remove only that
// character, all of it when nothing else is left. StartWith is false for a prefix longer than the
// text, and StringCmpIgnoreCase needs equal lengths.
TEST(IniFile, TextHelpers) {
    std::string s = " \t a b \r\n";
    IniFile::trim(s);
    EXPECT_EQ(s, "a b");
    s = "xxaxx";
    IniFile::trimleft(s, 'x');
    EXPECT_EQ(s, "axx");
    IniFile::trimright(s, 'x');
    EXPECT_EQ(s, "a");
    s = "xxx";
    IniFile::trimright(s, 'x');
    EXPECT_EQ(s, "");
    EXPECT_TRUE(IniFile::StartWith("#abc", "#"));
    EXPECT_FALSE(IniFile::StartWith("#", "#a"));
    EXPECT_TRUE(IniFile::StringCmpIgnoreCase("TrUe", "true"));
    EXPECT_FALSE(IniFile::StringCmpIgnoreCase("true", "truex"));
    std::string high = "\xe4\xb8\xad"; // bytes above 127 are safe
    IniFile::trim(high);
    EXPECT_EQ(high.size(), 3u);
}

// print writes to stdout, so its output is captured; the right comment c is expected as "[\nc]".
TEST(IniFile, PrintShowsTheContent) {
    IniFile ini;
    ASSERT_EQ(ini.LoadFromString("[s] #r\nk=v #c\n"), 0);
    std::string out = test_support::captureStdout([&] { ini.print(); });
    EXPECT_EQ(out.rfind("############ print start ############\n", 0), 0u);
    EXPECT_NE(out.find("section :\n[s]\n"), std::string::npos);
    EXPECT_NE(out.find("    parm    :k=v\n"), std::string::npos);
    EXPECT_NE(out.find("    rcomment:[\nc]\n"), std::string::npos);
    EXPECT_NE(out.find("############ print end ############\n"), std::string::npos);
}
