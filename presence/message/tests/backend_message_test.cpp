/*
 * Checks the message helpers one at a time: picture texts and their marks, number and stage texts,
 * the head's member order and values, picture entries, picture selection, the size loops, buffer
 * growth and light records. Then a message built from these pieces is protected with DataSecurity,
 * opened again with msgopen::OpenMessage, and checked for its head and decodable pictures.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "codecs/base64.h"
#include "facetrack/DataSecurity.h"
#include "facetrack/message_codec.h"
#include "facetrack/message_opener.h"
#include "message/backend_message.h"

namespace qf = qmFaceDetTrack;

namespace {

// Random 8-bit three-channel pixels, so each picture makes a real JPEG of its size.
cv::Mat Picture(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    return img;
}

// Child order is insertion order, so this returns the members in the order they were added. It is
// used on objects, whose children have names.
std::vector<std::string> Keys(const cJSON* obj) {
    std::vector<std::string> keys;
    for (const cJSON* c = obj->child; c != nullptr; c = c->next) keys.push_back(c->string);
    return keys;
}

std::string Print(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    return out;
}

} // namespace

TEST(BackendMessage, PictureTextsAreJpegsInTheOwnAlphabetWithTheMarkAsLastByte) {
    const cv::Mat img = Picture(64, 48);
    // -1 leaves the JPEG unmarked; 0, 17 and 255 should end in 0, 1 and 15, with only the low four
    // bits kept.
    for (int mark : {-1, 0, 17, 255}) {
        std::string bytes;
        ASSERT_TRUE(qf::msgcodec::DecodeOwn(qf::mat2base64(img, 90, mark), bytes)) << mark;
        ASSERT_GT(bytes.size(), 100u);
        // 0xFF 0xD8 opens every JPEG, so the decoded text must be a whole JPEG from its first
        // byte.
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
        EXPECT_EQ(static_cast<unsigned char>(bytes.back()), mark < 0 ? 0xD9 : (mark & 0x0F)) << mark;
        bytes.back() = static_cast<char>(0xD9); // the mark tolerated
        const cv::Mat back = cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
        EXPECT_EQ(back.size(), img.size());
    }
    // Empty images and 32-bit float images give empty text whatever the mark.
    EXPECT_EQ(qf::mat2base64(cv::Mat(), 90, 3), "");
    EXPECT_EQ(qf::mat2base64(cv::Mat(4, 4, CV_32FC1, cv::Scalar(1)), 90, 3), "");
    // Lower quality gives a shorter text.
    EXPECT_LT(qf::mat2base64(img, 50, -1).size(), qf::mat2base64(img, 90, -1).size());
    // Light records use plain base64 and pictures the own alphabet; each is checked against its
    // own encoder.
    const std::string raw = "light record bytes";
    EXPECT_EQ(qf::Encode_fliveness(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()), base64_encode(raw));
    EXPECT_EQ(qf::Encode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
              qf::msgcodec::EncodeOwn(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

TEST(BackendMessage, NumberTextsAndHeadValues) {
    // Six significant digits with trailing zeros dropped, and exponent form from 1e7 on.
    const std::pair<float, const char*> floats[] = {{7.3f, "7.3"},   {100.0f, "100"}, {0.1234567f, "0.123457"},
                                                    {1e7f, "1e+07"}, {-0.5f, "-0.5"}, {0.0f, "0"}};
    for (const auto& f : floats) EXPECT_EQ(qf::floatToString(f.first), f.second);
    EXPECT_EQ(qf::intToString(-671), "-671");

    // 3 is a combination of flags and -1 is no flag, so neither has a letter.
    const std::pair<int, const char*> letters[] = {{0, "Nothing"}, {1, "P"},    {2, "L"},  {4, "R"},   {8, "E"},
                                                   {16, "M"},      {32, "U"},   {64, "D"}, {128, "T"}, {256, "S"},
                                                   {512, "C"},     {1024, "O"}, {3, ""},   {-1, ""}};
    for (const auto& l : letters) EXPECT_EQ(qf::StageLetter(l.first), l.second) << l.first;
    // 1 and 512 have no picture code and pass through unchanged.
    const std::pair<int, int> codes[] = {{2, -322}, {4, -323},    {256, -323}, {16, -324},
                                         {8, -325}, {1024, -326}, {1, 1},      {512, 512}};
    for (const auto& c : codes) EXPECT_EQ(qf::PictureStageCode(c.first), c.second) << c.first;
    // The highest of bits 4, 3 and 2 decides: 12 has 8 and 4 and gives -223, while 3 uses only
    // bits 0 and 1 and gives 0.
    const std::pair<int, int> devices[] = {{0, 0},     {3, 0},     {4, -222},  {8, -223},
                                           {12, -223}, {16, -221}, {20, -221}, {28, -221}};
    for (const auto& d : devices) EXPECT_EQ(qf::DeviceInfo(d.first), d.second) << d.first;
    EXPECT_EQ(qf::IsHook(false, 5), -670);
    EXPECT_EQ(qf::IsHook(true, 1), -710);
    EXPECT_EQ(qf::IsHook(true, 0), -671);
}

TEST(BackendMessage, HeadMembersInOrderWithoutChangingTheResultList) {
    qf::MessageHead h;
    h.sdk_version = "V1_MO_0";
    // Stage 512 makes the mode "light". The result list's first entry, 7, is dropped and
    // liveness_result 1 is appended, giving [1, 0, 1].
    h.stage_list = {1, 2, 512};
    h.stage_result_list = {7, 1, 0};
    h.liveness_result = 1;
    // Costs are 1500 - 1000 = 500 and, for the last start, now_ms 2100 - 1500 = 600.
    h.stage_time_list = {1000, 1500};
    h.now_ms = 2100;
    h.light_colors = {"red", "blue"};
    h.frame_keys = {UINT64_MAX, 16777217};
    auto node = [](int64_t t, float x) {
        auto n = std::make_shared<ImuNode_>();
        n->timestamp = t;
        n->x = x;
        return n;
    };
    // Stage 2 is inserted before stage 1 but comes out second. Its two groups become one list of
    // three samples, and the null node is dropped.
    h.imu[2] = {{node(20, 1.5f), node(21, 2.0f)}, {node(22, 3.0f), nullptr}};
    h.imu[1] = {{node(10, 0.5f)}};
    // Flags 12 give device_info -223 and append_info 12; duplicate_cnt 2 with antihook on gives
    // is_hook -710.
    h.flags = 4 + 8;
    h.risk = 0.0f;
    h.duplicate_cnt = 2;
    h.screen_check_action = 1;
    h.screen_check_compare = 0.5f;
    h.eye_attention_idx = 3;
    const std::vector<int> results_before = h.stage_result_list;

    cJSON* root = cJSON_CreateObject();
    qf::AddMessageHead(root, h);
    // clang-format off
    EXPECT_EQ(Keys(root), (std::vector<std::string>{
                              "version", "SDKversion", "mode", "picture_nums", "device_info", "risk_device",
                              "append_info", "is_hook", "screen_check_action", "screen_check_compare",
                              "EyeAtentionIdx", "action_stage_list", "action_stage_result_list",
                              "action_stage_time_list", "action_stage_time_cost_list", "light_color_list",
                              "fingerprint_ulong", "fingerprint_length", "imu_list", "action_list"}));
    // clang-format on
    EXPECT_EQ(Print(root),
              "{\"version\":\"7.3\",\"SDKversion\":\"V1_MO_0\",\"mode\":\"light\",\"picture_nums\":0,"
              "\"device_info\":-223,\"risk_device\":0,\"append_info\":12,\"is_hook\":-710,"
              "\"screen_check_action\":1,\"screen_check_compare\":0.5,\"EyeAtentionIdx\":3,"
              "\"action_stage_list\":[\"P\",\"L\",\"C\"],\"action_stage_result_list\":[1,0,1],"
              "\"action_stage_time_list\":[\"1000\",\"1500\"],\"action_stage_time_cost_list\":[\"500\",\"600\"],"
              "\"light_color_list\":[\"red\",\"blue\"],"
              "\"fingerprint_ulong\":[\"18446744073709551615\",\"16777217\"],\"fingerprint_length\":2,"
              "\"imu_list\":[[[10,0.5,0,0]],[[20,1.5,0,0],[21,2,0,0],[22,3,0,0]]],\"action_list\":[1,2]}");
    // AddMessageHead reads the result list without changing it.
    EXPECT_EQ(h.stage_result_list, results_before);
    cJSON_Delete(root);

    // Without 512 the mode becomes "action", and a caller text adds json_string as the last
    // member. antihook off gives -670 although duplicate_cnt is still 2.
    h.stage_list = {2};
    h.json = "{\"a\":1}";
    h.antihook = false;
    root = cJSON_CreateObject();
    qf::AddMessageHead(root, h);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "mode")->valuestring, "action");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "json_string")->valuestring, "{\"a\":1}");
    EXPECT_EQ(cJSON_GetObjectItem(root, "is_hook")->valueint, -670);
    EXPECT_EQ(Keys(root).back(), "json_string");
    cJSON_Delete(root);
}

TEST(BackendMessage, PictureEntriesInOrder) {
    // Stage 16 becomes -324 in an action entry. The frame-difference entry keeps stage 8 and
    // quality 100, and the light entry has stage -1 and no rectangle.
    cJSON* a = qf::ActionPictureEntry("TEXT", 80, 16, cv::Rect(1, 2, 3, 4), 1, 200);
    EXPECT_EQ(Print(a),
              "{\"picture_info\":\"TEXT\",\"compress_level\":80,\"action_stage\":-324,\"rect_x\":1,\"rect_y\":2,"
              "\"rect_width\":3,\"rect_height\":4,\"light_R\":0,\"light_G\":0,\"light_B\":0,"
              "\"labelCheckResult\":1,\"rand_mat_last_pixel\":200}");
    cJSON* d = qf::FrameDiffPictureEntry("TEXT", 8);
    EXPECT_EQ(Print(d),
              "{\"picture_info\":\"TEXT\",\"compress_level\":100,\"action_stage\":8,\"rect_x\":0,\"rect_y\":0,"
              "\"rect_width\":0,\"rect_height\":0,\"light_R\":0,\"light_G\":0,\"light_B\":0,"
              "\"frame_diff_version\":\"7.5.3\"}");
    cJSON* l = qf::LightPictureEntry("TEXT", 70, 255, 0, 10);
    EXPECT_EQ(Print(l),
              "{\"picture_info\":\"TEXT\",\"compress_level\":70,\"action_stage\":-1,\"light_R\":255,\"light_G\":0,"
              "\"light_B\":10}");
    cJSON_Delete(a);
    cJSON_Delete(d);
    cJSON_Delete(l);
}

TEST(BackendMessage, PictureSelection) {
    // Columns: stages, picture limit, transport_all, face-move flag, then the expected turned,
    // mouth, blink and face-move choices.
    const struct {
        std::vector<int> stages;
        int max_pics;
        bool transport_all, face_move;
        bool turned, mouth, blink, moved;
    } cases[] = {
        {{2, 16}, 4, true, true, true, true, false, true}, {{2, 16}, 3, true, true, true, true, false, false},
        {{8}, 6, true, true, true, true, true, true},      {{8}, 6, false, true, false, false, false, true},
        {{8}, 6, true, false, true, true, true, false},    {{256}, 2, true, true, true, false, false, false},
        {{1}, 1, true, true, false, false, false, false},  {{}, 3, true, true, false, false, false, true},
    };
    // Tracing {8}, 6, false, true: nothing optional is chosen without transport_all, so only face
    // move goes out. With transport_all, the second pass adds turned and mouth to blink.
    for (const auto& c : cases) {
        const qf::PictureChoice p = qf::SelectPictures(c.stages, c.max_pics, c.transport_all, c.face_move);
        EXPECT_EQ(p.turned, c.turned) << c.max_pics;
        EXPECT_EQ(p.mouth, c.mouth) << c.max_pics;
        EXPECT_EQ(p.blink, c.blink) << c.max_pics;
        EXPECT_EQ(p.face_move, c.moved) << c.max_pics;
    }
}

TEST(BackendMessage, SizeLoopsLowerTheQualityThenThePictureCount) {
    std::vector<std::pair<int, int>> calls;
    // KB per generation from the level and picture count.
    auto by = [&calls](std::function<int(int, int)> kb) {
        // Each generated text is exactly kb KB of 'x', so sizes compare exactly with the limit.
        return [&calls, kb](int level, int pics, std::string& text) {
            calls.emplace_back(level, pics);
            text.assign(static_cast<size_t>(kb(level, pics)) * 1024, 'x');
            return 0;
        };
    };
    int pics = 6;
    std::string text;
    qf::SizeLoopResult r =
        qf::RunSizeLoops(90, 50, 10, 500, &pics, by([](int level, int) { return level == 90 ? 600 : 450; }), text);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.level, 80);
    EXPECT_EQ(r.generations, 2);
    EXPECT_FLOAT_EQ(r.size_kb, 450.0f);
    EXPECT_EQ(pics, 6);

    calls.clear();
    // A 1 KB limit is never met. The levels run from 90 down to 50, then at 50 the count goes from
    // 6 to 5, 4 and 3, where it stops because 3 is below 4.
    r = qf::RunSizeLoops(90, 50, 10, 1, &pics, by([](int, int p) { return 10 + p; }), text);
    EXPECT_EQ(r.code, 20021);
    EXPECT_EQ(pics, 3);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{
                         {90, 6}, {80, 6}, {70, 6}, {60, 6}, {50, 6}, {50, 5}, {50, 4}, {50, 3}}));
    EXPECT_EQ(r.level, 50);

    calls.clear();
    // Start 40 is below floor 50 and pics is still 3, so neither loop runs: no generation, level
    // 40 and code 20021.
    r = qf::RunSizeLoops(40, 50, 10, 500, &pics, by([](int, int) { return 1; }), text);
    EXPECT_EQ(r.code, 20021);
    EXPECT_EQ(r.generations, 0);
    EXPECT_EQ(r.level, 40);
    EXPECT_TRUE(calls.empty());

    // Exactly the limit fits.
    pics = 6;
    r = qf::RunSizeLoops(90, 50, 10, 500, &pics, by([](int, int) { return 500; }), text);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.generations, 1);

    // A failing generation ends the loops with its code.
    int n = 0;
    // Every text is 4 KB, above the 1 KB limit, so generation goes on until the third call returns
    // 20000, which ends the loops with that code.
    r = qf::RunSizeLoops(
        90, 50, 10, 1, &pics,
        [&n](int, int, std::string& t) {
            t.assign(4096, 'x');
            return ++n == 3 ? 20000 : 0;
        },
        text);
    EXPECT_EQ(r.code, 20000);
    EXPECT_EQ(r.generations, 3);

    // The light-liveness loop: from 90 down by 20 to 30, no picture step.
    calls.clear();
    // A null picture count passes 0 to the generator and skips loop B; the levels run 90, 70, 50
    // and 30, then stop below floor.
    r = qf::RunSizeLoops(90, 30, 20, 1, nullptr, by([](int, int) { return 5; }), text);
    EXPECT_EQ(r.code, 20021);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{90, 0}, {70, 0}, {50, 0}, {30, 0}}));
}

TEST(BackendMessage, OutputBufferIsAllocatedThenGrown) {
    // buf starts null, so the first copy allocates cap bytes.
    char* buf = nullptr;
    int cap = 16;
    bool grown = true;
    ASSERT_EQ(qf::CopyToMessageBuffer(buf, cap, "short", grown), 0);
    EXPECT_FALSE(grown);
    EXPECT_EQ(cap, 16);
    EXPECT_STREQ(buf, "short");
    // 15 characters need 16 bytes, exactly the capacity, so the buffer does not grow; 16
    // characters need 17, which grows it and raises cap to 17.
    ASSERT_EQ(qf::CopyToMessageBuffer(buf, cap, std::string(15, 'a'), grown), 0);
    EXPECT_FALSE(grown);
    ASSERT_EQ(qf::CopyToMessageBuffer(buf, cap, std::string(16, 'b'), grown), 0);
    EXPECT_TRUE(grown);
    EXPECT_EQ(cap, 17);
    EXPECT_EQ(std::string(buf), std::string(16, 'b'));
    std::free(buf);
}

TEST(BackendMessage, LightLivenessRecords) {
    qf::LightRecord rec;
    rec.image = Picture(32, 24);
    // Sample 1 with stage 4 gives -323.
    rec.stage_code = qf::LightRecordStageCode(1, 4);
    rec.angle2 = 1.5f;
    rec.angle3 = -2.25f;
    rec.rect[0] = 1;
    rec.rect[1] = 2;
    rec.rect[2] = 30.5f;
    rec.rect[3] = 4;
    // The landmarks stay zero, so after the first comma come nine ",0,0" pairs, then the stage
    // code, -671 and the two angles.
    const std::string plain = qf::LightLivenessRecord(rec, 90, false);
    const size_t comma = plain.find(',');
    std::string zeros;
    for (int i = 0; i < 9; ++i) zeros += ",0,0";
    EXPECT_EQ(plain.substr(comma), zeros + ",-323,-671,1.5,-2.25");
    // The text before the first comma is the standard base64 of an unmarked JPEG of the record's
    // image.
    const std::string jpeg = base64_decode(plain.substr(0, comma));
    EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR).size(),
              rec.image.size());
    // The rectangle form appends 7.08 and the four values to the plain record, with 30.5 printed
    // as is.
    EXPECT_EQ(qf::LightLivenessRecord(rec, 90, true), plain + ",7.08,1,2,30.5,4");

    // Sample 0 and mismatched pairs, such as (1, 16) and (2, 2), give 0.
    const struct {
        int sample, stage, code;
    } codes[] = {{0, 2, 0}, {1, 2, -322}, {1, 4, -323}, {1, 256, -323}, {1, 16, 0}, {2, 16, -324}, {2, 2, 0}};
    for (const auto& c : codes) EXPECT_EQ(qf::LightRecordStageCode(c.sample, c.stage), c.code);
}

TEST(BackendMessage, AProtectedMessageOpensToItsHeadAndDecodablePictures) {
    qf::MessageHead h;
    h.stage_list = {1, 2};
    h.stage_result_list = {0, 1};
    h.liveness_result = 1;
    h.frame_keys = {5, 6};
    cJSON* root = cJSON_CreateObject();
    qf::AddMessageHead(root, h);
    const cv::Mat img = Picture(80, 60);
    int count = 0;
    // Two action pictures with marks 100 and 101 are added, then one light picture. count names
    // them pictureAction0, pictureAction1 and pictureLight2 and ends at 3.
    for (int which : {0, 1}) {
        const int mark = 100 + which;
        cJSON_AddItemToObject(
            root, ("pictureAction" + std::to_string(which)).c_str(),
            qf::ActionPictureEntry(qf::mat2base64(img, 90, mark), 90, 2, cv::Rect(1, 1, 8, 8), 0, mark));
        ++count;
    }
    cJSON_AddItemToObject(root, ("pictureLight" + std::to_string(count)).c_str(),
                          qf::LightPictureEntry(qf::mat2base64(img, 90, -1), 90, 255, 0, 0));
    ++count;
    // The head wrote picture_nums as 0, so it is replaced with the real count before printing.
    cJSON_ReplaceItemInObject(root, "picture_nums", cJSON_CreateNumber(count));
    char* text = cJSON_Print(root);
    const std::string message = text;
    cJSON_free(text);
    cJSON_Delete(root);

    qf::DataSecurity ds;
    std::string protectedText;
    // DataSecurity protects the printed message, and msgopen::OpenMessage must give back JSON
    // whose first member is still version.
    ASSERT_EQ(ds.DataEncrypt(message, protectedText), 0);
    std::string json, error;
    ASSERT_EQ(qf::msgopen::OpenMessage(protectedText, json, error), 0) << error;
    cJSON* opened = cJSON_Parse(json.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(opened, "picture_nums")->valueint, 3);
    EXPECT_EQ(Keys(opened).front(), "version");
    int pictures = 0;
    for (const cJSON* e = opened->child; e != nullptr; e = e->next) {
        // Head members are strings, numbers and arrays, so only the three picture entries are
        // objects.
        if (!cJSON_IsObject(e)) continue;
        ++pictures;
        std::string bytes;
        ASSERT_TRUE(qf::msgcodec::DecodeOwn(cJSON_GetObjectItem(e, "picture_info")->valuestring, bytes));
        // The mark replaced the JPEG's last byte, so 0xD9 is put back before decoding.
        bytes.back() = static_cast<char>(0xD9);
        EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR).size(),
                  img.size());
        // start and length are members the test never added; only their ranges are checked.
        const int start = cJSON_GetObjectItem(e, "start")->valueint;
        const int length = cJSON_GetObjectItem(e, "length")->valueint;
        EXPECT_TRUE(start >= 40 && start <= 50 && length >= 10 && length <= 20);
    }
    EXPECT_EQ(pictures, 3);
    cJSON_Delete(opened);
}
