// Protection of the backend message: identifier and time stamp, picture texts cut into a visible
// prefix and a rest with random noise, three checksums, and the JSON in the own base64 alphabet.
// This is reversible obfuscation with unkeyed checksums, not encryption.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace qmFaceDetTrack {

class DataSecurity {
public:
    DataSecurity();
    ~DataSecurity();
    DataSecurity(const DataSecurity&) = delete;
    DataSecurity& operator=(const DataSecurity&) = delete;

    // 0 and the protected text in out; -1 with out unchanged when json does not parse as an
    // object, "picture_nums" is not a number or differs from the picture entries, or a picture
    // entry's first member is not a text longer than 50 characters.
    int DataEncrypt(const std::string& json, std::string& out);

    // 30 characters of the noise set from the OS random source; also kept in uuid.
    std::string GetUUID();
    // n characters of the noise set.
    std::string GetRandomString(int n);
    // A whole number from lo to hi (lo when hi < lo).
    int GetRandomNumber(int lo, int hi);
    // Own-alphabet base64 of length bytes (empty for a null pointer or length below 1).
    std::string EncodeBase64(const char* bytes, int length);
    // text without its length characters from position on (text itself unchanged).
    std::string Base64DeShuffle(std::string& text, int position, int length);

    std::string uuid = "un_generated"; // the last identifier made
    int64_t start_time;                // ms since the epoch; set by the message code
    int64_t end_time;                  // likewise
    bool switch_on = true;             // add "uuid" and "timestamp"
    int mode = 0;                      // message kind; 2 also adds "uuid" and "timestamp"

private:
    std::mt19937 rng_;
};

} // namespace qmFaceDetTrack
