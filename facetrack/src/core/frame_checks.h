// Helpers of the frame and screen checks.
#pragma once

#include <string>

#include "faceanalyze/faceanalyze_types.h"

namespace qmFaceDetTrack {
namespace screencheck {

// Terms and score of one analysed face: pitch and yaw terms 1 - (angle / 40)^2, clarity the
// motion-blur value, occlusion term 1 - occlusion; score (pitch + 2 yaw + 4 clarity + 3 occlusion) / 10.
struct ScreenTerms {
    double pitch = 0, yaw = 0, clarity = 0, occlusion = 0;
    float score = 0;
};
ScreenTerms ScreenScore(const qmFaceAnalyze::qmFaceAnalyzeResults_t& result);

// A "left" frame turned beyond -18 degrees or a "right" frame beyond 18.
bool TurnBreaksAction(int stage, float yaw);

// dir/No<reset>_Screen_<index>_stage<stage>_score.._pitch.._yaw.._clr.._occu...jpg
std::string ScreenImageName(const std::string& dir, int reset_count, int index, int stage, const ScreenTerms& t);

} // namespace screencheck
} // namespace qmFaceDetTrack
