// Quality score and photo check of one analysed face.
#pragma once

#include "faceanalyze/faceanalyze_types.h"

#include <opencv2/core.hpp>

#include <vector>

namespace qmFaceAnalyze {

// Bits of a scoring mask that enter the score.
const int kQualityScoreBits = 0x80 | 0x800 | 0x100 | 0x40 | 0x200 | 0x400;
// Option mask of the photo check.
const int kPhotoCheckMask = 0x406F4A;

// Score in 0..1 of the attributes selected by scoreMask: the weighted mean of their partial
// scores, or the smallest penalty of a failed test.
float QualityScoreOf(const qmFaceAnalyzeResults_t& r, int scoreMask);
// Index of the first highest score, -1 for none.
int BestScoreIndex(const std::vector<float>& scores);
// 1 plus the bit of every failed photo requirement, negated for an image smaller than 640x480
// (either orientation); 0 (or -1 on a small image) when every requirement is met.
int PhotoFlagsOf(const qmFaceAnalyzeResults_t& r, const cv::Size& image);

} // namespace qmFaceAnalyze
