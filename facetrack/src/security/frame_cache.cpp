/*
 * Spots repeated camera frames by reducing each frame to a number and comparing it with numbers
 * seen earlier in the current run and numbers loaded from a previous run. FrameKey makes the key,
 * and CountRepeat updates the caller's match flags and counters in place. LoadFile and SaveFile
 * move key lists to and from a text file of whitespace-separated decimals, read back through
 * ReadKeys.
 */
#include "facetrack/frame_cache.h"

#include "platform_files/files.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>

namespace qmFaceDetTrack {
namespace framecache {

uint64_t FrameKey(const cv::Mat& bgr) {
    // Empty or non-8-bit images get key 0, which CountRepeat always treats as a match with the
    // current run.
    if (bgr.empty() || bgr.depth() != CV_8U) return 0;
    const double blue_sum = cv::sum(bgr)[0];
    const uint64_t corner = bgr.ptr<unsigned char>(0)[0];
    // Sum of the first channel plus the first byte. For a 2×2 BGR image with blue values 10, 20,
    // 30, 40 and 10 at the top left, the key is 100 + 10 = 110.
    return static_cast<uint64_t>(blue_sum) + corner;
}

FrameMatch CountRepeat(uint64_t key, std::vector<uint64_t>& curr_cache, const std::vector<uint64_t>& pre_cache,
                       bool& is_curr_frame_match, bool& is_pre_frame_match, int& curr_cnt, int& pre_cnt,
                       int& duplicate_cnt) {
    FrameMatch m;
    if (key == 0) {
        ++curr_cnt;
        m.curr = true;
    }
    m.compared_curr = curr_cache.size();
    // The last stored key is never compared: a picture standing still counts only where it also
    // stands earlier in the run.
    for (size_t i = 0; i + 1 < curr_cache.size(); ++i) {
        if (curr_cache[i] == key) {
            // Counting starts only on the second match in a row. The first match leaves curr_cnt
            // at the 0 the last miss set, so three consecutive matches give 0, 1, 2.
            if (is_curr_frame_match) ++curr_cnt;
            m.curr = true;
            break;
        }
    }
    // Consecutive equal keys are stored once. Cache {5, 7} with key 5 becomes {5, 7, 5}, while key
    // 7 leaves it as it is.
    if (curr_cache.empty() || curr_cache.back() != key) curr_cache.push_back(key);
    for (uint64_t k : pre_cache) {
        if (k == key) {
            if (is_pre_frame_match) ++pre_cnt;
            m.pre = true;
            break;
        }
    }
    is_curr_frame_match = m.curr;
    is_pre_frame_match = m.pre;
    if (!m.curr) curr_cnt = 0;
    if (!m.pre) pre_cnt = 0;
    // duplicate_cnt only grows: it holds the longest streak either counter has reached.
    if (pre_cnt > duplicate_cnt) duplicate_cnt = pre_cnt;
    if (curr_cnt > duplicate_cnt) duplicate_cnt = curr_cnt;
    return m;
}

void ReadKeys(std::istream& in, std::vector<uint64_t>& keys) {
    size_t read = 0;
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr) return;
    using Traits = std::char_traits<char>;
    int c = buf->sgetc();
    // At most kMaxKeys numbers are read, and any further text is ignored.
    while (read < kMaxKeys) {
        while (c != Traits::eof() && std::isspace(c)) c = buf->snextc();
        if (c == Traits::eof()) return;
        uint64_t value = 0;
        bool digits = false;
        while (c != Traits::eof() && !std::isspace(c)) {
            // A token with a non-digit, such as "-3" or "1e5", ends reading. Numbers read before
            // it stay in keys.
            if (c < '0' || c > '9') return;
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Stops before value * 10 + d would exceed UINT64_MAX.
            if (value > (UINT64_MAX - d) / 10) return;
            value = value * 10 + d;
            digits = true;
            c = buf->snextc();
        }
        if (!digits) return;
        keys.push_back(value);
        ++read;
    }
}

bool LoadFile(const std::string& path, std::vector<uint64_t>& keys) {
    // Opened without waiting: a FIFO or a device does not open.
    std::string text, error;
    if (!platform_files::ReadRegularFile(path, text, error, SIZE_MAX)) return false;
    std::istringstream in(text);
    // Keys are appended to what keys already held. A file that parses only in part still returns
    // true.
    ReadKeys(in, keys);
    return true;
}

int SaveFile(const std::string& path, const std::vector<uint64_t>& keys) {
    std::string text;
    // Each key is followed by one space, so {3, 40} is saved as "3 40 ".
    for (uint64_t k : keys) text += std::to_string(static_cast<unsigned long long>(k)) + " ";
    std::string error;
    return platform_files::ReplaceFile(path, text, error) ? 0 : -1;
}

} // namespace framecache
} // namespace qmFaceDetTrack
