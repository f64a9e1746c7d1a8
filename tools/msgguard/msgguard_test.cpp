/*
 * Runs the msgguard tool as a child process through the shell, with standard input, output and
 * error redirected to files in a temporary folder, and checks its exit status, output and error
 * text. The statuses checked are 0 for success, 1 for a refused input and 2 for a usage error.
 * Edited and DetectorKeyed build inputs by changing one substring of a fixture message at a time.
 * PictureOf and Has read back the JSON that "open" prints. The check cases also call
 * msgcheck::MessageFault directly and, for the cases marked to start the tool, require the tool's
 * refusal to carry that same fault text. The last two tests change single characters of a
 * protected text and require OpenMessage or the tool to reject the change.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "facetrack/message_opener.h"
#include "message_check.h"
#include "message_fixture.h"
#include "test_support/support.h"

namespace {

// status is the exit code, or -1 when the child did not exit normally, so a crash never equals an
// expected 0, 1 or 2; out and err hold the whole captured streams.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs msgguard with args, feeding it input on standard input.
ToolRun msgguard(const std::string& args, const std::string& input, const test_support::TempDir& dir) {
    // Every call writes the same three file names in dir, so each run overwrites the streams
    // captured by the run before it.
    const std::string in = dir.file("stdin.txt");
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");
    EXPECT_TRUE(test_support::writeText(in, input));
    // Each path is wrapped in single quotes so that spaces in it survive the shell; whatever
    // toolLauncher returns is placed before the quoted tool path.
    const std::string cmd = test_support::toolLauncher() + "'" + test_support::toolPath("msgguard") + "' " + args +
                            " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test_support::readText(out);
    r.err = test_support::readText(err);
    return r;
}

// Returns the "picture_info" string of the object stored under key, or "" when the parse, the key
// or the member yields no string.
std::string PictureOf(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* pic = cJSON_GetObjectItem(cJSON_GetObjectItem(root, key), "picture_info");
    std::string text = cJSON_IsString(pic) ? pic->valuestring : "";
    cJSON_Delete(root);
    return text;
}

// text with the first from replaced by to.
std::string Edited(const std::string& text, const std::string& from, const std::string& to) {
    // When from is absent, EXPECT_NE fails the test but text comes back unchanged, so the later
    // checks still run; for example, Edited("abcab", "ab", "X") gives "Xcab".
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.substr(0, at) + to + text.substr(at + from.size());
}

// The fixture message with its entries keyed as the detector keys them: action samples 0, 1, 2, 3
// and 5, the frame difference, then light pictures.
std::string DetectorKeyed(const std::vector<std::string>& pics) {
    // The loop runs from the highest index down: renaming entry 4 to "pictureAction5" before entry
    // 5 had been renamed would let the search for entry 5's key find entry 4. With eight pictures
    // the keys become pictureAction0 to 3, pictureAction5, pictureActionFrameDiff5, pictureLight6
    // and pictureLight7.
    std::string msg = msgfixture::Message(pics);
    for (size_t i = pics.size(); i-- > 0;) {
        const std::string n = std::to_string(i);
        const std::string key = i < 4    ? "pictureAction" + n
                                : i == 4 ? "pictureAction5"
                                : i == 5 ? "pictureActionFrameDiff" + n
                                         : "pictureLight" + n;
        msg = Edited(msg, "\"pictureAction" + n + "\"", "\"" + key + "\"");
    }
    return msg;
}

// Also false when json does not parse, because the lookup then runs on a null root.
bool Has(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const bool has = cJSON_GetObjectItem(root, key) != nullptr;
    cJSON_Delete(root);
    return has;
}

} // namespace

// --help must exit 0 and print both usage lines on standard output; each malformed command line
// must exit 2 with "usage:" on standard error and nothing on standard output.
TEST(Msgguard, HelpAndUsageErrors) {
    test_support::TempDir dir;
    ToolRun r = msgguard("--help", "", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: msgguard protect [--mode N] [--switch 0|1] < JSON > TEXT"), std::string::npos);
    EXPECT_NE(r.out.find("msgguard open < TEXT > JSON"), std::string::npos);
    for (const char* bad :
         {"", "seal", "protect --mode", "protect --mode x", "protect --mode 1.5", "protect --switch 2",
          "protect --switch", "protect --bogus 1", "protect extra", "open extra", "open --mode 1"}) {
        r = msgguard(bad, "{}", dir);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << bad;
        EXPECT_EQ(r.out, "") << bad;
    }
}

// Every protect variant must round-trip the three pictures under pictureAction0 to 2; only
// "--switch 0" given alone leaves out "uuid", while "m5cross" is present in every case.
TEST(Msgguard, ProtectThenOpenGivesThePicturesBack) {
    test_support::TempDir dir;
    const std::vector<std::string> pics = {msgfixture::PictureText(400, 11), msgfixture::PictureText(120, 12),
                                           msgfixture::PictureText(60, 13)};
    const std::string msg = msgfixture::Message(pics);
    const struct {
        const char* args;
        bool stamped;
    } cases[] = {{"protect", true},
                 {"protect --switch 0", false},
                 {"protect --switch 0 --mode 2", true},
                 {"protect --mode 1 --switch 1", true}};
    for (const auto& c : cases) {
        const ToolRun p = msgguard(c.args, msg, dir);
        ASSERT_EQ(p.status, 0) << c.args << p.err;
        // The protected text must be a single line; open is then fed it with one trailing newline,
        // which it must accept.
        ASSERT_EQ(p.out.find('\n'), std::string::npos);
        const ToolRun o = msgguard("open", p.out + "\n", dir);
        ASSERT_EQ(o.status, 0) << o.err;
        for (size_t i = 0; i < pics.size(); ++i) {
            EXPECT_EQ(PictureOf(o.out, ("pictureAction" + std::to_string(i)).c_str()), pics[i]);
        }
        EXPECT_EQ(Has(o.out, "uuid"), c.stamped) << c.args;
        EXPECT_TRUE(Has(o.out, "m5cross"));
    }
}

// The first loop covers text that is not JSON, a picture cut to 40 characters, and a fixture
// message built with the extra argument 2; each must exit 1 with "refused" and print nothing.
TEST(Msgguard, RefusedInputsExitOne) {
    test_support::TempDir dir;
    const std::string pic = msgfixture::PictureText(100, 14);
    for (const std::string& bad :
         {std::string("not json"), msgfixture::Message({pic.substr(0, 40)}), msgfixture::Message({pic}, 2)}) {
        const ToolRun r = msgguard("protect", bad, dir);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("refused"), std::string::npos);
    }
    // One picture padded with "==", one with "=".
    const std::string p0 = msgfixture::PictureText(61, 31), p1 = msgfixture::PictureText(62, 32);
    const std::string good = DetectorKeyed({p0, p1});
    const std::string mode = "\"mode\":\t\"action\"";
    const std::string entry = "\"compress_level\":\t90,";
    // These are copies of p0 with the character at index 40 replaced by '_', by '-', or by a '='
    // in the middle of the text.
    std::string underscore = p0, dash = p0, inner_pad = p0;
    underscore[40] = '_';
    dash[40] = '-';
    inner_pad[40] = '=';
    // Every case through the check; the tool starts for those marked.
    const struct {
        const char* what;
        std::string input;
        const char* why; // in the refusal; accepted when null
        // Cases without start set are checked only through MessageFault.
        bool start = false;
    } cases[] = {
        {"as the detector writes it", good, nullptr, true},
        {"every kind of picture key", DetectorKeyed({p0, p1, p0, p1, p0, p1, p0, p1}), nullptr},
        {"white space after it", good + "\r\n \t\n", nullptr, true},
        {"UTF-8 and escapes",
         Edited(good, mode, "\"mode\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u00e9\\ud83d\\ude00\""), nullptr},
        {"bytes after it", good + "x", "bytes after the JSON", true},
        {"a second object", good + "{}", "bytes after the JSON"},
        {"invalid UTF-8", Edited(good, mode, "\"mode\":\"act\xFFion\""), "invalid UTF-8", true},
        {"overlong UTF-8", Edited(good, mode, "\"mode\":\"\xC0\xAF\""), "invalid UTF-8"},
        {"UTF-8 surrogate", Edited(good, mode, "\"mode\":\"\xED\xA0\x80\""), "invalid UTF-8"},
        {"cut UTF-8", Edited(good, mode, "\"mode\":\"act\xE2\x82\""), "invalid UTF-8"},
        {"escaped NUL", Edited(good, mode, "\"mode\":\"act\\u0000ion\""), "escaped NUL", true},
        {"escaped NUL in a name", Edited(good, mode, "\"mo\\u0000de\":\"action\""), "escaped NUL"},
        {"NUL byte", Edited(good, mode, std::string("\"mode\":\"act\0ion\"", 15)), "NUL byte"},
        {"control byte", Edited(good, mode, "\"mode\":\"act\x01ion\""), "control byte"},
        {"lone surrogate", Edited(good, mode, "\"mode\":\"\\udc00\""), "surrogate"},
        {"leading zero", Edited(good, "-671", "-0671"), "not JSON"},
        {"number out of range", Edited(good, "-671", "-1e999"), "out of range"},
        {"picture text with _", Edited(good, p0, underscore), "not base64", true},
        {"picture text with -", Edited(good, p0, dash), "not base64"},
        {"= inside a picture text", Edited(good, p0, inner_pad), "not base64"},
        {"picture text cut", Edited(good, p1, p1.substr(0, p1.size() - 1)), "not base64"},
        {"sample 4", Edited(good, "pictureAction1", "pictureAction4"), "misnumbered", true},
        {"samples descending", Edited(good, "pictureAction0", "pictureAction2"), "misnumbered"},
        {"leading zero in a key", Edited(good, "pictureAction1", "pictureAction01"), "not numbered"},
        {"light at the wrong place", Edited(good, "pictureAction1", "pictureLight2"), "misnumbered"},
        {"action after the frame difference", Edited(good, "pictureAction0", "pictureActionFrameDiff0"),
         "out of order"},
        {"other object", Edited(good, mode, mode + ",\"extra\":{}"), "not a picture entry"},
        {"picture key not an object", Edited(good, mode, mode + ",\"pictureLight9\":1"), "not an object"},
        {"picture text not first", Edited(good, "\"picture_info\"", "\"rank\":1,\"picture_info\""), "picture_info"},
        {"a member twice", Edited(good, mode, mode + ",\"mode\":\"light\""), "twice"},
        {"a checksum already there", Edited(good, mode, mode + ",\"m5sum\":1"), "protection adds"},
        {"noise place already there", Edited(good, entry, entry + "\"start\":40,"), "protection adds"},
    };
    for (const auto& c : cases) {
        const std::string fault = msgcheck::MessageFault(c.input);
        if (c.why == nullptr) {
            EXPECT_EQ(fault, "") << c.what;
        } else {
            // why only has to occur somewhere in the fault text, not match it whole.
            EXPECT_NE(fault.find(c.why), std::string::npos) << c.what << ": " << fault;
        }
        if (!c.start) continue;
        const ToolRun r = msgguard("protect", c.input, dir);
        if (c.why == nullptr) {
            EXPECT_EQ(r.status, 0) << c.what << r.err;
            EXPECT_NE(r.out, "") << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // The tool must print "message refused: " followed by exactly the fault MessageFault gave,
        // so the tool and the check report the same words.
        EXPECT_NE(r.err.find("message refused: " + fault), std::string::npos) << c.what << ": " << r.err;
    }
    // open must reject an empty input and text that is not a protected message with exit 1 and no
    // output.
    for (const std::string& bad : {std::string(""), std::string("!!!!"), std::string("Zm9v_abc")}) {
        const ToolRun r = msgguard("open", bad, dir);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Msgguard, AChangedCharacterInAnyRestIsNamedByItsChecksum) {
    test_support::TempDir dir;
    const ToolRun p = msgguard(
        "protect", msgfixture::Message({msgfixture::PictureText(90, 15), msgfixture::PictureText(70, 16)}), dir);
    ASSERT_EQ(p.status, 0);
    std::vector<size_t> places;
    // For each '_', the part after it runs to the next '_' or to the end; its first, middle and
    // last characters are taken, so for pos 100 and end 140 the places are 101, 120 and 139.
    for (size_t pos = p.out.find('_'); pos != std::string::npos; pos = p.out.find('_', pos + 1)) {
        const size_t end = p.out.find('_', pos + 1) == std::string::npos ? p.out.size() : p.out.find('_', pos + 1);
        places.push_back(pos + 1);
        places.push_back((pos + 1 + end) / 2);
        places.push_back(end - 1);
    }
    // Six places means the output has exactly two '_', so two parts with three places each.
    ASSERT_EQ(places.size(), 6u);
    for (size_t at : places) {
        std::string bad = p.out;
        // Each place becomes 'z', or 'y' if it already holds 'z', so the character always changes.
        bad[at] = bad[at] == 'z' ? 'y' : 'z';
        const ToolRun o = msgguard("open", bad, dir);
        EXPECT_EQ(o.status, 1) << at;
        EXPECT_NE(o.err.find("m5sum does not match"), std::string::npos) << o.err;
    }
}

// Every character of the base64 message part carries content except the pad bits of its last
// character before "=": base64 skips them, so they may change without meaning. The checksums cover
// the printed JSON text, so the part must decode to exactly that text: a byte the JSON parser would
// skip or read loosely (whitespace, control bytes, a leading zero, bytes after the object) is refused.
TEST(Msgguard, AChangedCharacterOfTheMessagePartIsRefusedSaveThePadBits) {
    test_support::TempDir dir;
    // A character's value is its index in this 64-character alphabet.
    const std::string& alphabet = qmFaceDetTrack::msgcodec::OwnAlphabet();
    int padded[3] = {0, 0, 0}; // messages seen per count of "=" at the end of their part
    std::vector<std::string> pictures;
    // Each message has one picture entry more and a version text one character longer (modulo 3), so
    // the part's length, and with it its padding, runs through every remainder of 3 whatever the
    // digits of its checksums add.
    for (unsigned n = 1; n <= 24 && (padded[1] == 0 || padded[2] == 0); ++n) {
        pictures.push_back(msgfixture::PictureText(60, 20 + n));
        // The version gains n % 3 zeros: n = 1 gives "7.30", n = 2 gives "7.300", and n = 3 leaves
        // "7.3".
        const std::string version = "\"version\":\t\"7.3";
        const ToolRun p = msgguard("protect --switch 0",
                                   Edited(DetectorKeyed(pictures), version, version + std::string(n % 3, '0')), dir);
        ASSERT_EQ(p.status, 0) << p.err;
        std::string opened, error;
        // opened is the JSON of the unchanged text, against which every accepted change is
        // compared.
        ASSERT_EQ(qmFaceDetTrack::msgopen::OpenMessage(p.out, opened, error), 0) << error;
        const size_t head = p.out.find('_');
        ASSERT_NE(head, std::string::npos);
        // The message part ends at the first '_'; two '=' before it give 2 pads, one gives 1, and
        // none gives 0.
        const size_t pads = p.out.compare(head - 2, 2, "==") == 0 ? 2 : p.out[head - 1] == '=' ? 1 : 0;
        ++padded[pads];
        // For example, with head 84 and "==" at 82 and 83, last is 81.
        const size_t last = head - pads - 1; // the character holding the pad bits
        int accepted = 0;
        for (size_t at = 0; at < head - pads; ++at) {
            const size_t value = alphabet.find(p.out[at]);
            ASSERT_NE(value, std::string::npos) << at;
            // Every bit of the character's value, and every other value at the last character.
            std::vector<size_t> others;
            // The last character gets all 63 other values, every other character its six one-bit
            // changes.
            if (at == last) {
                for (size_t v = 0; v < 64; ++v) others.push_back(v);
            } else {
                for (size_t bit : {1, 2, 4, 8, 16, 32}) others.push_back(value ^ bit);
            }
            for (size_t v : others) {
                if (v == value) continue;
                std::string bad = p.out;
                bad[at] = alphabet[v];
                std::string json;
                // A rejected change passes; an accepted one must be at last, must change only the
                // low 2 * pads bits, and must open to the same JSON.
                if (qmFaceDetTrack::msgopen::OpenMessage(bad, json, error) != 0) continue;
                ++accepted;
                EXPECT_EQ(at, last) << "accepted a change at " << at << " of " << head;
                // With one '=', changing 0b101100 to 0b101111 gives xor 0b11, and 0b11 >> 2 is 0,
                // so the change is allowed.
                EXPECT_EQ((value ^ v) >> (2 * pads), 0u) << "a change beyond the pad bits";
                EXPECT_EQ(json, opened);
            }
        }
        // Two pad bits under "=", four under "==".
        EXPECT_EQ(accepted, pads == 0 ? 0 : (1 << (2 * pads)) - 1) << pads;
    }
    // At least one message with each padding must have been seen, or the pad-bit checks never ran
    // for it.
    EXPECT_GT(padded[1], 0);
    EXPECT_GT(padded[2], 0);
}
