#include "facetrack/DataSecurity.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include <cjson/cJSON.h>

#include "facetrack/message_codec.h"
#include "json_ptr.h"

namespace qmFaceDetTrack {
namespace {

// Shortest picture DataEncrypt accepts. Because start is at most 50, the split point never passes
// the end of the picture text.
constexpr size_t kMinPictureLength = 51;
// Length of every identifier GetUUID builds.
constexpr int kIdentifierLength = 30;

int64_t NowMs() {
    using namespace std::chrono;
    // Wall-clock milliseconds, used both for the timestamps and as a fallback seed.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Fills buf from the OS random source; false when neither getrandom nor /dev/urandom answers.
bool OsRandom(unsigned char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        // getrandom may return fewer bytes than asked or be interrupted with EINTR. The loop
        // resumes where it stopped, and only another error ends it.
        const ssize_t got = ::getrandom(buf + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == size) return true;
    // Any shortfall is read from /dev/urandom starting at done, so bytes already obtained are
    // kept.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr) return false;
    done += std::fread(buf + done, 1, size - done, f);
    std::fclose(f);
    return done == size;
}

using msgcodec::JsonPtr;
using msgcodec::TextPtr;

} // namespace

DataSecurity::DataSecurity() : start_time(NowMs()), end_time(NowMs()) {
    uint32_t words[8] = {};
    if (!OsRandom(reinterpret_cast<unsigned char*>(words), sizeof(words))) {
        // Fallback seed when the OS gives no randomness: the time and this object's address go
        // into the first two words.
        words[0] = static_cast<uint32_t>(NowMs());
        words[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    }
    // seed_seq spreads all eight words over rng_'s whole state rather than seeding from a single
    // integer.
    std::seed_seq seq(std::begin(words), std::end(words));
    rng_.seed(seq);
}

DataSecurity::~DataSecurity() = default;

std::string DataSecurity::GetUUID() {
    const std::string& set = msgcodec::NoiseCharset();
    const unsigned limit = 256 - 256 % set.size(); // rejection keeps every character equally likely
    std::string id;
    unsigned char buf[64];
    while (id.size() < static_cast<size_t>(kIdentifierLength)) {
        if (OsRandom(buf, sizeof(buf))) {
            // For a 62-character set, limit is 256 - 8 = 248. Bytes 248 to 255 are dropped, so
            // each character is reached by exactly four byte values.
            for (unsigned char b : buf) {
                if (b < limit && id.size() < static_cast<size_t>(kIdentifierLength)) id += set[b % set.size()];
            }
        } else {
            // Without OS bytes, the missing characters come from rng_, whose distribution already
            // picks uniformly.
            id += GetRandomString(kIdentifierLength - static_cast<int>(id.size()));
        }
    }
    // Kept in uuid as well as returned, so the last identifier stays readable on the object.
    uuid = id;
    return id;
}

std::string DataSecurity::GetRandomString(int n) {
    const std::string& set = msgcodec::NoiseCharset();
    // Inclusive bounds, so every index of the set can be picked.
    std::uniform_int_distribution<size_t> pick(0, set.size() - 1);
    std::string out;
    for (int i = 0; i < n; ++i) out += set[pick(rng_)];
    return out;
}

int DataSecurity::GetRandomNumber(int lo, int hi) {
    // Equal or reversed bounds return lo: GetRandomNumber(5, 5) gives 5 and GetRandomNumber(9, 3)
    // gives 9.
    if (hi <= lo) return lo;
    // Both bounds are included, so GetRandomNumber(40, 50) yields one of 11 values.
    std::uniform_int_distribution<int> pick(lo, hi);
    return pick(rng_);
}

std::string DataSecurity::EncodeBase64(const char* bytes, int length) {
    // A null pointer or a non-positive length gives an empty string rather than an encoding.
    if (bytes == nullptr || length < 1) return std::string();
    return msgcodec::EncodeOwn(reinterpret_cast<const unsigned char*>(bytes), static_cast<size_t>(length));
}

std::string DataSecurity::Base64DeShuffle(std::string& text, int position, int length) {
    // Erases length characters at position. Positions outside the text leave it as it was, as
    // RemoveRange defines.
    return msgcodec::RemoveRange(text, position, length);
}

int DataSecurity::DataEncrypt(const std::string& json, std::string& out) {
    try {
        // Parsing by length does not need a trailing NUL. Every failure returns -1 and leaves out
        // untouched, because out is written only by the final swap.
        JsonPtr root(cJSON_ParseWithLength(json.data(), json.size()));
        if (!root || !cJSON_IsObject(root.get())) return -1;
        const cJSON* nums = cJSON_GetObjectItemCaseSensitive(root.get(), "picture_nums");
        if (!cJSON_IsNumber(nums)) return -1;
        const double pictures = nums->valuedouble;

        // uuid and timestamp are strings, so the picture loop below skips them.
        if (switch_on || mode == 2) {
            const std::string id = GetUUID();
            const std::string stamp = std::to_string(NowMs());
            cJSON_AddStringToObject(root.get(), "uuid", id.c_str());
            cJSON_AddStringToObject(root.get(), "timestamp", stamp.c_str());
        }

        std::vector<std::string> pieces;
        // Only object members are picture entries, and the first child of each must be its picture
        // string.
        for (cJSON* entry = root->child; entry != nullptr; entry = entry->next) {
            if (!cJSON_IsObject(entry)) continue;
            cJSON* info = entry->child;
            if (!cJSON_IsString(info) || info->valuestring == nullptr) return -1;
            const std::string picture(info->valuestring);
            if (picture.size() < kMinPictureLength) return -1;
            // The entry keeps only the first kPictureHead characters; the rest travels in the
            // tail.
            if (cJSON_SetValuestring(info, picture.substr(0, msgcodec::kPictureHead).c_str()) == nullptr) return -1;
            const int start = GetRandomNumber(40, 50);
            const int length = GetRandomNumber(10, 20);
            cJSON_AddNumberToObject(entry, "start", start);
            cJSON_AddNumberToObject(entry, "length", length);
            // For a 60-character picture with start 45 and length 12, shuffled is the first 45
            // characters, then 12 noise characters, then the last 15: 72 in all. Its part after
            // kPictureHead becomes the piece.
            std::string shuffled = picture.substr(0, start) + GetRandomString(length) + picture.substr(start);
            pieces.push_back(shuffled.substr(msgcodec::kPictureHead));
        }
        // The number of picture entries must equal picture_nums exactly, so a fractional
        // picture_nums never matches.
        if (static_cast<double>(pieces.size()) != pictures) return -1;

        // Detaching and re-adding moves fingerprint_ulong to the end of the object, after the
        // pictures, uuid and timestamp.
        cJSON* keys = cJSON_DetachItemFromObjectCaseSensitive(root.get(), "fingerprint_ulong");
        if (keys != nullptr) cJSON_AddItemToObject(root.get(), "fingerprint_ulong", keys);

        // j1 is the text the checksums cover, printed before the m5 members exist. The opener
        // rebuilds it by detaching them again.
        TextPtr j1(cJSON_Print(root.get()));
        if (!j1) return -1;
        std::string tail;
        for (const std::string& piece : pieces) {
            // Each piece is preceded by '_', so the tail begins with '_' whenever there is a
            // picture. The opener splits on these separators.
            tail += '_';
            tail += piece;
        }
        const std::string x = std::string(j1.get()) + tail;
        const msgcodec::MessageSums sums = msgcodec::SumBytes(x);
        cJSON_AddNumberToObject(root.get(), "m5sum", static_cast<double>(sums.sum));
        cJSON_AddNumberToObject(root.get(), "m5len", static_cast<double>(sums.length));
        cJSON_AddNumberToObject(root.get(), "m5cross", static_cast<double>(sums.cross));

        TextPtr j2(cJSON_Print(root.get()));
        if (!j2) return -1;
        const std::string j2_text(j2.get());
        std::string result = EncodeBase64(j2_text.data(), static_cast<int>(j2_text.size()));
        result += tail;
        out.swap(result);
        return 0;
    } catch (...) {
        return -1;
    }
}

} // namespace qmFaceDetTrack
