/*
 * Tests DataSecurity::DataEncrypt against the message opener and the codec helpers. A protected
 * message is the own-alphabet encoding of a JSON object, followed by one '_'-separated rest per
 * picture. A rest is the picture text after its first 28 characters, with noise inserted where
 * that picture's entry says. The tests check key order, the m5len and m5cross sums, refusals that
 * leave the output untouched, the drawn ranges, distinct identifiers, an undisturbed std::rand
 * sequence, and that any altered rest character is refused.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "facetrack/DataSecurity.h"
#include "facetrack/message_codec.h"
#include "facetrack/message_opener.h"
#include "message_fixture.h"

using qmFaceDetTrack::DataSecurity;
namespace mc = qmFaceDetTrack::msgcodec;

namespace {

// Owns a parsed cJSON tree for one scope; root is null if the text does not parse.
struct Json {
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    cJSON* root;
};

// Returns member names in document order, used to pin the exact order in which DataEncrypt writes
// them.
std::vector<std::string> Keys(const cJSON* obj) {
    std::vector<std::string> keys;
    for (const cJSON* c = obj->child; c != nullptr; c = c->next) keys.push_back(c->string);
    return keys;
}

// The protected text split into the decoded JSON and the rests.
struct Parts {
    std::string json;
    std::vector<std::string> rests;
};

// Decodes the text before the first '_' as JSON, then makes each segment between successive '_' a
// rest, so "E_ab_cd" gives "ab" and "cd". Without any '_', the whole text is decoded and no rests
// are added.
Parts Split(const std::string& text) {
    Parts p;
    const size_t cut = text.find('_');
    EXPECT_TRUE(mc::DecodeOwn(text.substr(0, cut), p.json));
    for (size_t pos = cut; pos != std::string::npos;) {
        const size_t next = text.find('_', pos + 1);
        p.rests.push_back(text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
    }
    return p;
}

// A nonzero return fails the test with the opener's error text, yet json is still returned.
std::string Open(const std::string& text) {
    std::string json, error;
    EXPECT_EQ(qmFaceDetTrack::msgopen::OpenMessage(text, json, error), 0) << error;
    return json;
}

} // namespace

// Only the first 28 characters of each picture stay in picture_info. Base64DeShuffle at the
// rest-relative position start - 28 removes length noise characters to restore the remainder. The
// copy handed to it must be unchanged afterwards.
TEST(DataSecurity, TwoPicturesGiveTwoRestsThatOpenToThePicturesAsTheyWere) {
    const std::vector<std::string> pics = {msgfixture::PictureText(300, 1), msgfixture::PictureText(700, 2)};
    const std::string msg = msgfixture::Message(pics);
    DataSecurity ds;
    std::string out;
    ASSERT_EQ(ds.DataEncrypt(msg, out), 0);
    const Parts parts = Split(out);
    ASSERT_EQ(parts.rests.size(), 2u);

    Json j2(parts.json);
    ASSERT_NE(j2.root, nullptr);
    EXPECT_EQ(Keys(j2.root),
              (std::vector<std::string>{"version", "mode", "picture_nums", "is_hook", "fingerprint_length",
                                        "json_string", "pictureAction0", "pictureAction1", "uuid", "timestamp",
                                        "fingerprint_ulong", "m5sum", "m5len", "m5cross"}));
    for (size_t i = 0; i < 2; ++i) {
        const cJSON* entry = cJSON_GetObjectItem(j2.root, ("pictureAction" + std::to_string(i)).c_str());
        EXPECT_EQ(Keys(entry),
                  (std::vector<std::string>{"picture_info", "compress_level", "action_stage", "start", "length"}));
        const std::string prefix = cJSON_GetObjectItem(entry, "picture_info")->valuestring;
        const int start = cJSON_GetObjectItem(entry, "start")->valueint;
        const int length = cJSON_GetObjectItem(entry, "length")->valueint;
        EXPECT_EQ(prefix, pics[i].substr(0, 28));
        EXPECT_EQ(parts.rests[i].size(), pics[i].size() - 28 + length);
        std::string rest = parts.rests[i];
        EXPECT_EQ(prefix + ds.Base64DeShuffle(rest, start - 28, length), pics[i]);
        EXPECT_EQ(rest, parts.rests[i]);
        // The noise stands where start says and is drawn from the set.
        for (char c : parts.rests[i].substr(start - 28, length)) {
            EXPECT_NE(mc::NoiseCharset().find(c), std::string::npos);
        }
    }
    // m5len counts J1 (the print before the sums) plus the tail.
    cJSON_Delete(cJSON_DetachItemFromObject(j2.root, "m5sum"));
    // m5sum is removed before printing and the other two sums after they are read, so j1 is the
    // object without any sum; x then adds everything from the first '_' on.
    const double m5len = cJSON_GetObjectItem(j2.root, "m5len")->valuedouble;
    const double m5cross = cJSON_GetObjectItem(j2.root, "m5cross")->valuedouble;
    cJSON_Delete(cJSON_DetachItemFromObject(j2.root, "m5len"));
    cJSON_Delete(cJSON_DetachItemFromObject(j2.root, "m5cross"));
    char* j1 = cJSON_Print(j2.root);
    const std::string x = std::string(j1) + out.substr(out.find('_'));
    cJSON_free(j1);
    EXPECT_EQ(m5len, static_cast<double>(x.size()));
    EXPECT_EQ(m5cross, static_cast<double>(mc::SumBytes(x).cross));

    Json opened(Open(out));
    for (size_t i = 0; i < 2; ++i) {
        const cJSON* entry = cJSON_GetObjectItem(opened.root, ("pictureAction" + std::to_string(i)).c_str());
        EXPECT_EQ(std::string(cJSON_GetObjectItem(entry, "picture_info")->valuestring), pics[i]);
    }
    // uuid is 30 characters after a stamped run, and the opened JSON carries the same value.
    EXPECT_EQ(ds.uuid.size(), 30u);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(opened.root, "uuid")->valuestring), ds.uuid);
}

// Refused inputs: picture_nums missing, given as text, or differing from the entry count; an entry
// whose first member is a number, or an empty entry; 40- and 50-character pictures; and input that
// is not a JSON object.
TEST(DataSecurity, RefusedInputsGiveMinusOneAndLeaveTheOutputAlone) {
    const std::string pic = msgfixture::PictureText(100, 3);
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"count above entries", msgfixture::Message({pic, pic}, 3)},
        {"count below entries", msgfixture::Message({pic, pic}, 1)},
        {"40-character picture", msgfixture::Message({pic.substr(0, 40)})},
        {"50-character picture", msgfixture::Message({pic.substr(0, 50)})},
        {"number as first member", "{\"picture_nums\":1,\"p\":{\"picture_info\":12345}}"},
        {"empty entry", "{\"picture_nums\":1,\"p\":{}}"},
        {"picture_nums as text", "{\"picture_nums\":\"0\"}"},
        {"no picture_nums", "{\"version\":\"7.3\"}"},
        {"not JSON", "picture_nums"},
        {"array", "[{\"picture_nums\":0}]"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        DataSecurity ds;
        std::string out = "untouched";
        EXPECT_EQ(ds.DataEncrypt(c.json, out), -1) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
    // A 51-character picture is accepted, and zero pictures give a message with no '_'.
    DataSecurity ds;
    std::string out;
    EXPECT_EQ(ds.DataEncrypt(msgfixture::Message({pic.substr(0, 51)}), out), 0);
    EXPECT_EQ(ds.DataEncrypt("{\"picture_nums\":0}", out), 0);
    EXPECT_EQ(out.find('_'), std::string::npos);
}

// uuid and timestamp appear only with switch_on set or with mode 2; otherwise uuid keeps
// "un_generated". The timestamp is a decimal string that must exceed 1600000000000.
TEST(DataSecurity, IdentifierAndTimeOnlyWithTheSwitchOrModeTwo) {
    const struct {
        bool on;
        int mode;
        bool stamped;
    } cases[] = {{false, 0, false}, {false, 1, false}, {false, 2, true}, {true, 0, true}, {true, 3, true}};
    for (const auto& c : cases) {
        DataSecurity ds;
        EXPECT_EQ(ds.uuid, "un_generated");
        ds.switch_on = c.on;
        ds.mode = c.mode;
        std::string out;
        ASSERT_EQ(ds.DataEncrypt(msgfixture::Message({msgfixture::PictureText(90, 4)}), out), 0);
        Json j(Open(out));
        EXPECT_EQ(cJSON_GetObjectItem(j.root, "uuid") != nullptr, c.stamped) << c.on << c.mode;
        EXPECT_EQ(cJSON_GetObjectItem(j.root, "timestamp") != nullptr, c.stamped);
        EXPECT_EQ(ds.uuid == "un_generated", !c.stamped);
        if (c.stamped) {
            const std::string stamp = cJSON_GetObjectItem(j.root, "timestamp")->valuestring;
            EXPECT_GT(std::stoll(stamp), 1600000000000LL);
        }
    }
}

// Over 1000 runs, the drawn starts must be exactly the values 40 to 50 and the lengths exactly 10
// to 20. A value outside these ranges fails, and so does one that is never drawn.
TEST(DataSecurity, StartsAndLengthsCoverTheirRangesAndNothingElse) {
    DataSecurity ds;
    ds.switch_on = false;
    const std::string msg = msgfixture::Message({msgfixture::PictureText(60, 5)});
    std::map<int, int> starts, lengths;
    for (int run = 0; run < 1000; ++run) {
        std::string out;
        ASSERT_EQ(ds.DataEncrypt(msg, out), 0);
        Json j(Split(out).json);
        const cJSON* entry = cJSON_GetObjectItem(j.root, "pictureAction0");
        ++starts[cJSON_GetObjectItem(entry, "start")->valueint];
        ++lengths[cJSON_GetObjectItem(entry, "length")->valueint];
    }
    std::set<int> s, l;
    for (const auto& kv : starts) s.insert(kv.first);
    for (const auto& kv : lengths) l.insert(kv.first);
    EXPECT_EQ(s, (std::set<int>{40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}));
    EXPECT_EQ(l, (std::set<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

// Eight objects made back to back must get distinct 30-character uuids drawn only from
// NoiseCharset.
TEST(DataSecurity, IdentifiersOfObjectsMadeTogetherDiffer) {
    std::vector<std::unique_ptr<DataSecurity>> objects;
    for (int i = 0; i < 8; ++i) objects.push_back(std::make_unique<DataSecurity>());
    std::set<std::string> ids;
    for (auto& ds : objects) {
        std::string out;
        ASSERT_EQ(ds->DataEncrypt(msgfixture::Message({}), out), 0);
        ASSERT_EQ(ds->uuid.size(), 30u);
        for (char c : ds->uuid) EXPECT_NE(mc::NoiseCharset().find(c), std::string::npos) << c;
        ids.insert(ds->uuid);
    }
    EXPECT_EQ(ids.size(), objects.size());
    // Noise of two objects differs too (each has its own seed).
    EXPECT_NE(objects[0]->GetRandomString(40), objects[1]->GetRandomString(40));
}

// DataEncrypt and GetUUID must leave the std::rand sequence as it was: the six values after
// srand(4321) match whether or not encryption runs in between.
TEST(DataSecurity, LeavesTheProcessRandomSequenceAlone) {
    std::srand(4321);
    std::vector<int> plain;
    for (int i = 0; i < 6; ++i) plain.push_back(std::rand());
    std::srand(4321);
    std::vector<int> mixed;
    DataSecurity ds;
    const std::string msg = msgfixture::Message({msgfixture::PictureText(200, 6), msgfixture::PictureText(80, 7)});
    for (int i = 0; i < 6; ++i) {
        std::string out;
        ASSERT_EQ(ds.DataEncrypt(msg, out), 0);
        ds.GetUUID();
        mixed.push_back(std::rand());
    }
    EXPECT_EQ(mixed, plain);
}

// Each rest character except the separators is flipped in turn ('A' to 'B', anything else to 'A').
// Every change must be refused with 1 and "m5sum does not match", which shows the sum covers the
// rests.
TEST(DataSecurity, AnyChangedCharacterOfARestIsCaughtByTheOpener) {
    DataSecurity ds;
    std::string out;
    ASSERT_EQ(
        ds.DataEncrypt(msgfixture::Message({msgfixture::PictureText(120, 8), msgfixture::PictureText(90, 9)}), out), 0);
    std::string json, error;
    const size_t first = out.find('_');
    for (size_t pos = first + 1; pos < out.size(); ++pos) {
        if (out[pos] == '_') continue;
        std::string bad = out;
        bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
        EXPECT_EQ(qmFaceDetTrack::msgopen::OpenMessage(bad, json, error), 1) << pos;
        EXPECT_EQ(error, "m5sum does not match") << pos;
    }
    // One character fewer: the sums of the bytes change as well.
    EXPECT_EQ(qmFaceDetTrack::msgopen::OpenMessage(out.substr(0, out.size() - 1), json, error), 1);
    // A trailing '_' adds an empty rest and is also refused.
    EXPECT_EQ(qmFaceDetTrack::msgopen::OpenMessage(out + "_", json, error), 1);
}

// EncodeBase64 must equal EncodeOwn and give "" for a null pointer or a negative length.
// GetRandomNumber stays within [3,5] inclusive and returns the first argument when it exceeds the
// second. GetRandomString(0) is empty.
TEST(DataSecurity, EncodeBase64IsTheOwnAlphabetCodec) {
    DataSecurity ds;
    const std::string text = "any bytes \x01\x02\xff";
    EXPECT_EQ(ds.EncodeBase64(text.data(), static_cast<int>(text.size())),
              mc::EncodeOwn(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    EXPECT_EQ(ds.EncodeBase64(nullptr, 4), "");
    EXPECT_EQ(ds.EncodeBase64(text.data(), -1), "");
    for (int i = 0; i < 50; ++i) {
        const int v = ds.GetRandomNumber(3, 5);
        EXPECT_TRUE(v >= 3 && v <= 5);
    }
    EXPECT_EQ(ds.GetRandomNumber(7, 2), 7);
    EXPECT_EQ(ds.GetRandomString(0), "");
}
