/*
 * Combines decoded face attributes into an overall quality score, picks the best of several
 * scores, and builds a bit set of photo problems. QualityScoreOf turns each attribute chosen by
 * the mask into a term made of a score, a weight, a pass test and a penalty. Any failed term caps
 * the result at the smallest penalty among the failures. PhotoFlagsOf instead sets one bit per
 * problem and negates the total for small images.
 */
#include "faceanalyze/quality.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qmFaceAnalyze {

namespace {

// s is the term's score, w its weight in the mean, pass whether the attribute meets its limit, and
// penalty the value used as the result when it does not.
struct Term {
    float s;
    double w;
    bool pass;
    float penalty;
};

// Maps an angle to 1 at 0 degrees, falling linearly to 0 at ±90 or beyond; for example 45 gives
// 0.5.
float PoseScore(float v) {
    return static_cast<float>(std::max(0.0, 1.0 - std::fabs(static_cast<double>(v)) / 90.0));
}

} // namespace

float QualityScoreOf(const qmFaceAnalyzeResults_t& r, int mask) {
    std::vector<Term> terms;
    if (mask & 0x80) {
        const double v = r.face_confidence;
        // For example a confidence of 0.5 fails the 0.6 limit and contributes a penalty of 0.4.
        terms.push_back({static_cast<float>(v), 0.5, v > 0.6, static_cast<float>(0.8 * v)});
    }
    if (mask & 0x800) {
        const float yaw = PoseScore(r.pose[0]), pitch = PoseScore(r.pose[1]), roll = PoseScore(r.pose[2]);
        // the limits bound the angle's magnitude
        terms.push_back({yaw, 0.5, std::fabs(r.pose[0]) < 45.0f, yaw});
        terms.push_back({pitch, 0.5, std::fabs(r.pose[1]) < 35.0f, static_cast<float>(0.8 * pitch)});
        terms.push_back({roll, 0.5, std::fabs(r.pose[2]) < 30.0f, static_cast<float>(0.75 * roll)});
    }
    if (mask & 0x100) {
        const double v = r.occlusion;
        terms.push_back({static_cast<float>(1.0 - v), 0.1, v < 0.95, static_cast<float>(10.0 * (1.0 - v))});
    }
    if (mask & 0x40) {
        const double v = r.scores.procedure_mask;
        terms.push_back({static_cast<float>(1.0 - v), 0.1, v < 0.5, static_cast<float>(1.0 - v)});
    }
    if (mask & 0x200) {
        const double v = r.clarity;
        terms.push_back({static_cast<float>(v), 0.5, v > 0.57, static_cast<float>(0.87 * v)});
    }
    if (mask & 0x400) {
        const double v = r.brightness;
        // Peaks at brightness 0.55. At 0.2 it gives 1 - 0.35/0.55 ≈ 0.36, and the term fails
        // because the value is not above 0.2.
        const float s = static_cast<float>(1.0 - std::fabs(0.55 - v) / 0.55);
        terms.push_back({s, 0.1, v > 0.2 && v < 0.9, static_cast<float>(1.38 * s)});
    }
    bool failed = false;
    float lowest = 0.0f;
    double sum = 0.0, weights = 0.0;
    for (const Term& t : terms) {
        if (!t.pass) {
            // The first failure sets lowest and later failures can only lower it. Passing terms
            // still add to the mean, but that mean is discarded once any term fails.
            lowest = failed ? std::min(lowest, t.penalty) : t.penalty;
            failed = true;
        }
        sum += t.w * t.s;
        weights += t.w;
    }
    // An empty mask gives 0. The clamp below keeps a negative brightness score or a penalty above
    // 1 within 0..1.
    float score = failed ? lowest : (weights > 0.0 ? static_cast<float>(sum / weights) : 0.0f);
    return std::min(1.0f, std::max(0.0f, score));
}

// Returns the first index of the largest score. Empty input, or scores all at or below -1, give
// -1.
int BestScoreIndex(const std::vector<float>& scores) {
    int index = -1;
    float best = -1.0f;
    for (size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            index = static_cast<int>(i);
        }
    }
    return index;
}

int PhotoFlagsOf(const qmFaceAnalyzeResults_t& r, const cv::Size& image) {
    // Starts at 1 so that a small image with no problem can still be negated to -1.
    int flags = 1;
    if (r.glass == 2) flags += 0x2;
    if (r.procedure_mask) flags += 0x40;
    if (static_cast<double>(r.occlusion) > 0.95) flags += 0x100;
    if (static_cast<double>(r.clarity) < 0.5) flags += 0x200;
    const double b = r.brightness;
    if (b < 70.0 / 255.0 || b > 215.0 / 255.0) flags += 0x400;
    if (std::fabs(r.pose[0]) > 20.0f || std::fabs(r.pose[2]) > 20.0f || std::fabs(r.pose[1]) > 20.0f) flags += 0x800;
    if (static_cast<double>(r.eyes_open[0]) < 0.3 || static_cast<double>(r.eyes_open[1]) < 0.3) flags += 0x2000;
    if (static_cast<double>(r.mouth_open) > 0.5) flags += 0x4000;
    // Orientation does not matter: 480x640 passes as well as 640x480.
    const int longer = std::max(image.width, image.height), shorter = std::min(image.width, image.height);
    if (longer < 640 || shorter < 480) flags = -flags;
    // A large enough image with no problem flagged returns 0 rather than 1.
    return flags == 1 ? 0 : flags;
}

} // namespace qmFaceAnalyze
