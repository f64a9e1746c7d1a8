// Backend-message-like JSON texts for the protection tests, the tool test and the benchmark.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "facetrack/message_codec.h"

namespace msgfixture {

// An own-alphabet text of the base64 of n random bytes.
inline std::string PictureText(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return qmFaceDetTrack::msgcodec::EncodeOwn(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

// A head like the backend message's, then one "pictureAction<i>" entry per picture text;
// "picture_nums" is nums (the picture count when negative).
inline std::string Message(const std::vector<std::string>& pictures, int nums = -1) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "version", "7.3");
    cJSON_AddStringToObject(root, "mode", "action");
    cJSON_AddNumberToObject(root, "picture_nums", nums < 0 ? static_cast<double>(pictures.size()) : nums);
    cJSON_AddNumberToObject(root, "is_hook", -671);
    cJSON* keys = cJSON_AddArrayToObject(root, "fingerprint_ulong");
    cJSON_AddItemToArray(keys, cJSON_CreateString("18446744073709551615"));
    cJSON_AddItemToArray(keys, cJSON_CreateString("16777217"));
    cJSON_AddNumberToObject(root, "fingerprint_length", 2);
    cJSON_AddStringToObject(root, "json_string", "{\"caller\":\"\\u00e9t\\u00e9\"}");
    for (size_t i = 0; i < pictures.size(); ++i) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "picture_info", pictures[i].c_str());
        cJSON_AddNumberToObject(entry, "compress_level", 90);
        cJSON_AddNumberToObject(entry, "action_stage", -322);
        cJSON_AddItemToObject(root, ("pictureAction" + std::to_string(i)).c_str(), entry);
    }
    char* text = cJSON_Print(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

} // namespace msgfixture
