#include "platform_numtext/json.h"

#include <clocale>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_compare.h"

namespace {

using platform_numtext::jsoncheck::Difference;
using platform_numtext::jsoncheck::JsoncppParse;
using platform_numtext::jsoncheck::Shown;

struct JsonCase {
    std::string text;
    const char* shown; // the value taken; nullptr: refused
};

const std::string kDeep = std::string(2000, '[') + std::string(2000, ']');

const JsonCase kJsonCases[] = {
    // reals, exponents, the forms jsoncpp's stream takes
    {"{\"a\": 0.25, \"b\": -1.5, \"c\": 2., \"d\": -.5, \"e\": 00.5}", "{a:r0.25,b:r-1.5,c:r2,d:r-0.5,e:r0.5}"},
    {"[1e3, 2.5E-1, -4e+1, 1.e2, 0e0, -0.0, +5, +0.5]", "[r1000,r0.25,r-40,r100,r0,r-0,r5,r0.5]"},
    {"[1.7976931348623157e308, 1e-400, 4.9e-324]", "[r1.7976931348623157e+308,r0,r4.9406564584124654e-324]"},
    // integers stay integers; beyond 64 bits they are reals
    {"[0, -0, 7, -12, 01, -]", "[i0,i0,i7,i-12,i1,i0]"},
    {"[18446744073709551615, 18446744073709551616, 00018446744073709551615]",
     "[u18446744073709551615,r1.8446744073709552e+19,u18446744073709551615]"},
    {"[-9223372036854775808, -9223372036854775809, 99999999999999999999999]",
     "[i-9223372036854775808,r-9.2233720368547758e+18,r9.9999999999999992e+22]"},
    // numbers inside strings and comments
    {"{\"t\": \"1.5 and -2e3\", \"e\": \"a\\\"1.5\\\\\", \"u\": \"\\u0031.5\", \"2.5\": 3.5}",
     "{2.5:r3.5,e:'a\"1.5\\',t:'1.5 and -2e3',u:'1.5'}"},
    {"// 1.5\n[/* 2.5, */ 3.5 /*/ 4.5 */, 5, // 6.5\r\n 7.5] // 8.5", "[r3.5,i5,r7.5]"},
    {"/*/ 1.5 */ [2.5 /**/]", "[r2.5]"},
    // text like the stand-in of a number
    {"[\"0\", 1.5, \"\\\"0\\\"\", {\"0\": 2.5}, \"\", 1.]", "['0',r1.5,'\"0\"',{0:r2.5},'',r1]"},
    // where jsoncpp reads a number token without its value: after a comment behind a member
    {"{\"a\": 1 // c\n 1.5}", "{a:i1}"},
    {"{\"a\": 1 /* c */ 1e}", "{a:i1}"},
    // a later member of the same name replaces the value
    {"{\"a\": 1.5, \"a\": 2, \"b\": 2, \"b\": -2.5}", "{a:i2,b:r-2.5}"},
    // after the first value jsoncpp reads nothing; a byte order mark is skipped
    {"{\"a\": 1.5} 1e x", "{a:r1.5}"},
    {" 1.25 2.5.", "r1.25"},
    {"2.5e1.", "r25"},
    {std::string("[0.5]\0 1.5", 10), "[r0.5]"},
    {"\xEF\xBB\xBF{\"a\": 0.5}", "{a:r0.5}"},
    {"[1, 2, ]", "[i1,i2]"},
    // refused
    {"{1.5: 1}", nullptr},
    {"{\"a\": 1, 2.5: 2}", nullptr},
    {"{-1: 2}", nullptr},
    {"[1e]", nullptr},
    {"[1e+]", nullptr},
    {"[-.]", nullptr},
    {"[-e5]", nullptr},
    {"[+]", nullptr},
    {"[+I]", nullptr},
    {"[.5]", nullptr},
    {"[1.5e]", nullptr},
    {"[-2.5e+]", nullptr},
    {"{\"a\": 1e, \"a\": 2}", nullptr},
    {"[5+1.5]", nullptr},
    {"[1.5-2.5]", nullptr},
    {"[1.5.]", nullptr},
    {"[1.5e5e]", nullptr},
    {"[1.5e5.5]", nullptr},
    {"[1e400]", nullptr},
    {"[-1.8e308]", nullptr},
    {"[1.5", nullptr},
    {"{\"a\": 1.5,", nullptr},
    {"[\"1.5]", nullptr},
    {"[1.5 /* 2.5 ]", nullptr},
    {"[1.5 //x\r2.5]", nullptr},
    {"[0x1.8p1]", nullptr},
    {std::string("[0.5,\0 1.5]", 11), nullptr},
    {"\xEF\xBB\xBF\xEF\xBB\xBF[0.5]", nullptr},
    {"", nullptr},
    {kDeep, nullptr},
};

// Every case as the table says and as jsoncpp gives it in the classic global locale (reference).
void ExpectJsonCases(const std::vector<Json::Value>& reference) {
    for (size_t i = 0; i < std::size(kJsonCases); ++i) {
        const JsonCase& c = kJsonCases[i];
        SCOPED_TRACE("text \"" + c.text.substr(0, 60) + "\"");
        Json::Value root("unset");
        const bool taken = platform_numtext::ParseJson(c.text, root);
        ASSERT_EQ(taken, c.shown != nullptr);
        if (!taken) {
            EXPECT_EQ(root, Json::Value("unset"));
            continue;
        }
        EXPECT_EQ(Shown(root), c.shown);
        EXPECT_EQ(Difference(root, reference[i], "root"), "");
    }
}

std::vector<Json::Value> Reference() {
    std::vector<Json::Value> reference;
    for (const JsonCase& c : kJsonCases) {
        Json::Value root;
        EXPECT_EQ(JsoncppParse(c.text, root), c.shown != nullptr) << c.text.substr(0, 60);
        reference.push_back(root);
    }
    return reference;
}

TEST(NumTextJson, ReadsAsJsoncppInTheClassicLocale) {
    ASSERT_EQ(std::locale().name(), "C");
    ExpectJsonCases(Reference());
}

// The C++ global locale set to a named locale, as a host does, while the object lives; active()
// false when it is not installed.
class GlobalLocale {
public:
    explicit GlobalLocale(const char* name) {
        const char* c = std::setlocale(LC_ALL, nullptr);
        previousC_ = c != nullptr ? c : "C";
        try {
            previous_ = std::locale::global(std::locale(name));
            active_ = true;
        } catch (const std::runtime_error&) {}
    }
    ~GlobalLocale() {
        if (!active_) return;
        std::locale::global(previous_);
        std::setlocale(LC_ALL, previousC_.c_str());
    }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
    bool active() const { return active_; }

private:
    std::locale previous_;
    std::string previousC_;
    bool active_ = false;
};

// Under comma locales whose streams differ: de_DE takes '.' for a thousands separator, fr_FR and
// ru_RU stop a number at it.
TEST(NumTextJson, ReadsTheSameUnderACommaGlobalLocale) {
    const std::vector<Json::Value> reference = Reference();
    int tried = 0;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        GlobalLocale global(name);
        if (!global.active()) continue;
        SCOPED_TRACE(name);
        ++tried;
        ExpectJsonCases(reference);
        EXPECT_EQ(std::locale().name(), name);
    }
    if (tried == 0) GTEST_SKIP() << "no comma locale is installed (locale -a; Debian's locales-all has them)";
}

} // namespace
