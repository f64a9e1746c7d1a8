#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "facetrack/message_opener.h"
#include "message_fixture.h"
#include "test_support/support.h"

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs msgguard with args, feeding it input on standard input.
ToolRun msgguard(const std::string& args, const std::string& input, const test_support::TempDir& dir) {
    const std::string in = dir.file("stdin.txt");
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");
    EXPECT_TRUE(test_support::writeText(in, input));
    const std::string cmd = test_support::toolLauncher() + "'" + test_support::toolPath("msgguard") + "' " + args +
                            " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = test_support::readText(out);
    r.err = test_support::readText(err);
    return r;
}

std::string PictureOf(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* pic = cJSON_GetObjectItem(cJSON_GetObjectItem(root, key), "picture_info");
    std::string text = cJSON_IsString(pic) ? pic->valuestring : "";
    cJSON_Delete(root);
    return text;
}

bool Has(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const bool has = cJSON_GetObjectItem(root, key) != nullptr;
    cJSON_Delete(root);
    return has;
}

} // namespace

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
    for (size_t pos = p.out.find('_'); pos != std::string::npos; pos = p.out.find('_', pos + 1)) {
        const size_t end = p.out.find('_', pos + 1) == std::string::npos ? p.out.size() : p.out.find('_', pos + 1);
        places.push_back(pos + 1);
        places.push_back((pos + 1 + end) / 2);
        places.push_back(end - 1);
    }
    ASSERT_EQ(places.size(), 6u);
    for (size_t at : places) {
        std::string bad = p.out;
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
    const std::string& alphabet = qmFaceDetTrack::msgcodec::OwnAlphabet();
    int padded[3] = {0, 0, 0}; // messages seen per count of "=" at the end of their part
    std::vector<std::string> pictures;
    // Each picture entry changes the length of the part, so its padding differs from count to count.
    for (unsigned n = 1; n <= 24 && (padded[1] == 0 || padded[2] == 0); ++n) {
        pictures.push_back(msgfixture::PictureText(60, 20 + n));
        const ToolRun p = msgguard("protect --switch 0", msgfixture::Message(pictures), dir);
        ASSERT_EQ(p.status, 0) << p.err;
        std::string opened, error;
        ASSERT_EQ(qmFaceDetTrack::msgopen::OpenMessage(p.out, opened, error), 0) << error;
        const size_t head = p.out.find('_');
        ASSERT_NE(head, std::string::npos);
        const size_t pads = p.out.compare(head - 2, 2, "==") == 0 ? 2 : p.out[head - 1] == '=' ? 1 : 0;
        ++padded[pads];
        const size_t last = head - pads - 1; // the character holding the pad bits
        int accepted = 0;
        for (size_t at = 0; at < head - pads; ++at) {
            const size_t value = alphabet.find(p.out[at]);
            ASSERT_NE(value, std::string::npos) << at;
            // Every bit of the character's value, and every other value at the last character.
            std::vector<size_t> others;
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
                if (qmFaceDetTrack::msgopen::OpenMessage(bad, json, error) != 0) continue;
                ++accepted;
                EXPECT_EQ(at, last) << "accepted a change at " << at << " of " << head;
                EXPECT_EQ((value ^ v) >> (2 * pads), 0u) << "a change beyond the pad bits";
                EXPECT_EQ(json, opened);
            }
        }
        // Two pad bits under "=", four under "==".
        EXPECT_EQ(accepted, pads == 0 ? 0 : (1 << (2 * pads)) - 1) << pads;
    }
    EXPECT_GT(padded[1], 0);
    EXPECT_GT(padded[2], 0);
}
