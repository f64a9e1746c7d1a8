// Frame keys, the repeated-frame count over the current and previous runs, and the key file
// ("FrameCache.txt": decimal keys, each followed by one blank).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace qmFaceDetTrack {
namespace framecache {

constexpr size_t kMaxKeys = 1000000;

// Sum of channel 0 (blue) of an 8-bit frame, truncated to an integer, plus the top-left pixel's
// channel 0. 0 for an empty or non-8-bit image.
uint64_t FrameKey(const cv::Mat& bgr);

// What one frame's check found.
struct FrameMatch {
    bool curr = false;        // matched the current run's keys (or the key is 0)
    bool pre = false;         // matched the previous run's keys
    size_t compared_curr = 0; // size of the current cache when the key was compared
};

// One step of the repeated-frame count: compares key with the current cache (all but its last
// key) and the previous cache, appends it to the current cache unless equal to the last key, and
// updates the match flags, the run lengths and the largest run. A key of 0 counts at once.
FrameMatch CountRepeat(uint64_t key, std::vector<uint64_t>& curr_cache, const std::vector<uint64_t>& pre_cache,
                       bool& is_curr_frame_match, bool& is_pre_frame_match, int& curr_cnt, int& pre_cnt,
                       int& duplicate_cnt);

// Appends the keys read from in: decimal numbers up to 2^64 - 1 between white space, until the
// end, the first token that is not such a number, or kMaxKeys keys. What was read is kept.
void ReadKeys(std::istream& in, std::vector<uint64_t>& keys);
// ReadKeys over a file; false (keys untouched) when it does not open.
bool LoadFile(const std::string& path, std::vector<uint64_t>& keys);
// Replaces the file with every key followed by " "; 0, or -1 when it cannot be written.
int SaveFile(const std::string& path, const std::vector<uint64_t>& keys);

} // namespace framecache
} // namespace qmFaceDetTrack
