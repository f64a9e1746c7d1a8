// Rewrites the public three-stage cascade weights (trained on transposed RGB images) into stage
// models for the detector's plain BGR input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cascade_folder.h"

namespace mtcnnfixup {

struct StageFix {
    bool swap_first_channels = true;   // BGR input: channels 0 and 2 of the first convolution
    bool keypoints_interleave = false; // ten planar key-point outputs to interleaved x, y pairs
};

// Rewrites one engine model in memory. Every convolution kernel gets its two spatial axes
// swapped; the first fully connected layer (a 1x1 convolution behind a flattening reshape) gets
// its input columns permuted from (c, w, h) to (c, h, w). False with error set on failure.
bool FixStage(const std::vector<uint8_t>& in, const StageFix& fix, std::vector<uint8_t>& out, std::string& error);

// The detector folder made of det1.mnn, det2.mnn, det3.mnn in in_dir.
bool FixedFolder(const std::string& in_dir, cascadefolder::Folder& folder, std::string& error);

// Reads det1.mnn, det2.mnn, det3.mnn from in_dir and writes a detector folder to out_dir.
bool FixFolder(const std::string& in_dir, const std::string& out_dir, std::string& error);

} // namespace mtcnnfixup
