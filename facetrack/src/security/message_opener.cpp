/*
 * Reverses the message that DataSecurity::DataEncrypt builds, returning the original JSON or a
 * reason for refusal. Open splits the text at the first '_' into the own-alphabet base64 JSON and
 * a tail of noisy picture remainders. It then checks the three checksums over the JSON printed
 * without them plus the tail. Next it restores each picture entry by removing the noise from its
 * matching remainder. OpenMessage wraps Open so that a thrown exception also becomes a refusal;
 * both return 0 on success and 1 with error set otherwise.
 */
#include "facetrack/message_opener.h"

#include <cmath>
#include <vector>

#include "facetrack/message_codec.h"
#include "json_ptr.h"

namespace qmFaceDetTrack {
namespace msgopen {
namespace {

using msgcodec::JsonPtr;
using msgcodec::TextPtr;

const char* const kSumKeys[] = {"m5sum", "m5len", "m5cross"};

// A number member that holds a whole int; false otherwise.
bool WholeInt(const cJSON* entry, const char* key, int& value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(entry, key);
    if (!cJSON_IsNumber(item)) return false;
    const double v = item->valuedouble;
    // The negated range test also rejects NaN, and floor rejects fractions, so 12.0 passes and
    // 12.5 does not.
    if (!(v >= -2147483648.0 && v <= 2147483647.0) || std::floor(v) != v) return false;
    value = static_cast<int>(v);
    return true;
}

int Refuse(std::string& error, const std::string& why) {
    error = why;
    return 1;
}

int Open(const std::string& text, std::string& json, std::string& error) {
    const size_t cut = text.find('_');
    const std::string head = text.substr(0, cut);
    // The tail keeps its leading '_', because the builder summed it that way.
    const std::string tail = cut == std::string::npos ? std::string() : text.substr(cut);
    std::vector<std::string> rests;
    for (size_t pos = 0; pos < tail.size();) {
        const size_t next = tail.find('_', pos + 1);
        // "_ab_cd" gives the rests "ab" and "cd". A lone "_" gives one empty rest, and "_ab_"
        // gives "ab" and "".
        rests.push_back(tail.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next == std::string::npos ? tail.size() : next;
    }

    std::string j2;
    if (!msgcodec::DecodeOwn(head, j2)) return Refuse(error, "message part is not own-alphabet base64");
    JsonPtr root(cJSON_ParseWithLength(j2.data(), j2.size()));
    if (!root || !cJSON_IsObject(root.get())) return Refuse(error, "message part is not a JSON object");
    // The checksums cover the printed text: bytes the parser would skip or read loosely (whitespace,
    // other control bytes, leading zeros, anything after the object) must be as printed too.
    TextPtr printed(cJSON_Print(root.get()));
    if (!printed || j2 != printed.get()) return Refuse(error, "message part is not in its printed form");

    std::vector<JsonPtr> sums;
    for (const char* key : kSumKeys) {
        // The detached members stay owned in sums so they can be put back after the check.
        sums.emplace_back(cJSON_DetachItemFromObjectCaseSensitive(root.get(), key));
        if (!cJSON_IsNumber(sums.back().get())) return Refuse(error, std::string(key) + " missing");
    }
    TextPtr j1(cJSON_Print(root.get()));
    if (!j1) return Refuse(error, "message does not print");
    // These are the same bytes the builder summed: the object printed without the m5 members,
    // followed by the tail with its separators.
    const msgcodec::MessageSums got = msgcodec::SumBytes(std::string(j1.get()) + tail);
    const int64_t expected[] = {got.sum, got.length, got.cross};
    for (int i = 0; i < 3; ++i) {
        // The comparison is exact; the sums are whole numbers, which a double holds exactly up to
        // 2^53.
        if (sums[i]->valuedouble != static_cast<double>(expected[i])) {
            return Refuse(error, std::string(kSumKeys[i]) + " does not match");
        }
    }
    // The sum members go back at the end so the returned JSON still contains them.
    for (int i = 0; i < 3; ++i) cJSON_AddItemToObject(root.get(), kSumKeys[i], sums[i].release());

    size_t index = 0;
    // Object members are matched to rests in order, while numbers and strings such as uuid are
    // skipped.
    for (cJSON* entry = root->child; entry != nullptr; entry = entry->next) {
        if (!cJSON_IsObject(entry)) continue;
        const std::string name = entry->string != nullptr ? entry->string : "";
        if (index >= rests.size()) return Refuse(error, "more picture entries than rests");
        cJSON* info = entry->child;
        int start = 0, length = 0;
        if (!cJSON_IsString(info) || info->valuestring == nullptr) return Refuse(error, name + ": no picture text");
        if (!WholeInt(entry, "start", start) || !WholeInt(entry, "length", length)) {
            return Refuse(error, name + ": start or length missing");
        }
        const std::string& rest = rests[index++];
        // The rest starts at kPictureHead within the shuffled picture, so the noise lies at start
        // - kPictureHead inside it. With start 45 and length 12, 12 characters are removed at 45 -
        // kPictureHead.
        const long long position = static_cast<long long>(start) - msgcodec::kPictureHead;
        // long long keeps position + length from overflowing int.
        if (position < 0 || length < 0 || position + length > static_cast<long long>(rest.size())) {
            return Refuse(error, name + ": start and length do not fit its rest");
        }
        const std::string whole =
            std::string(info->valuestring) + msgcodec::RemoveRange(rest, static_cast<int>(position), length);
        if (cJSON_SetValuestring(info, whole.c_str()) == nullptr) return Refuse(error, "out of memory");
    }
    // Every rest must be used by exactly one picture entry.
    if (index != rests.size()) return Refuse(error, "more rests than picture entries");

    TextPtr out(cJSON_Print(root.get()));
    if (!out) return Refuse(error, "message does not print");
    json = out.get();
    return 0;
}

} // namespace

int OpenMessage(const std::string& text, std::string& json, std::string& error) {
    try {
        return Open(text, json, error);
    } catch (...) {
        error = "out of memory";
        return 1;
    }
}

} // namespace msgopen
} // namespace qmFaceDetTrack
