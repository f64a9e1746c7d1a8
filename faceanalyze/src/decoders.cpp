/*
 * Turns raw network output vectors into attribute values: a softmax helper, expected-class scores
 * for clarity and motion blur, argmax pickers for emotion and glasses, pose angle assembly and
 * unit clamping. Each decoder reads fixed indices, so callers must pass vectors long enough for
 * the branch taken.
 */
#include "faceanalyze/decoders.h"

#include <cmath>

namespace qmFaceAnalyze {

// Writes normalised probabilities into p and returns the index of the first largest input. Ties
// keep the lower index, so {0.5, 0.5} returns 0 with p = {0.5, 0.5}. Empty input leaves p empty
// and returns 0.
int softmax(const std::vector<float>& in, std::vector<float>* p) {
    p->resize(in.size());
    size_t m = 0;
    for (size_t k = 0; k < in.size(); ++k) {
        if (in[m] < in[k]) m = k;
        (*p)[k] = in[k];
    }
    if (in.empty()) return 0;
    float sum = 0.0f;
    // Subtracting the largest input keeps every exponent at or below zero, so large logits cannot
    // overflow exp.
    for (size_t k = 0; k < in.size(); ++k) {
        (*p)[k] = std::exp(in[k] - in[m]);
        sum += (*p)[k];
    }
    for (float& v : *p) v /= sum;
    return static_cast<int>(m);
}

float DecodeClarity(const std::vector<float>& out) {
    // A single value goes through a logistic centred on 0.65 with slope 7, so 0.65 maps to 0.5.
    if (out.size() == 1) return static_cast<float>(1.0 / (1.0 + std::exp(-7.0 * (out[0] - 0.65))));
    if (out.size() == 2) return out[0];
    // Seven or more values give the expected class index over the first seven, mapped so that
    // class 0 gives 1 and class 6 gives 0.
    float sum = 0.0f;
    for (int k = 0; k < 7; ++k) sum += static_cast<float>(k) * out[static_cast<size_t>(k)];
    return 1.0f - sum / 6.0f;
}

int DecodeEmotion(const std::vector<float>& out, std::vector<float>* p) {
    std::vector<float> all;
    softmax(out, &all);
    // Only the first seven probabilities are kept, although softmax ran over every output.
    p->assign(all.begin(), all.begin() + 7);
    float best = 0.0f;
    int index = -1;
    for (int k = 0; k < 7; ++k) {
        if ((*p)[static_cast<size_t>(k)] > best) {
            best = (*p)[static_cast<size_t>(k)];
            index = k;
        }
    }
    return index;
}

float DecodeMotionBlur(const std::vector<float>& out) {
    std::vector<float> p;
    softmax(out, &p);
    float sum = 0.0f;
    // Expected class index: five classes peaked on class 2 give 1 - 2/4 = 0.5.
    for (size_t k = 0; k < p.size(); ++k) sum += static_cast<float>(k) * p[k];
    return 1.0f - sum / static_cast<float>(p.size() - 1);
}

// Picks the largest of the first three values, and ties keep the lower index, so {0.1, 0.5, 0.5}
// gives 1.
int DecodeGlass(const std::vector<float>& out) {
    int index = 0;
    for (int k = 1; k < 3; ++k) {
        if (out[static_cast<size_t>(k)] > out[static_cast<size_t>(index)]) index = k;
    }
    return index;
}

void DecodePose(const std::vector<float>& out, float pose[3]) {
    pose[1] = out[0];
    pose[2] = out[2];
    if (out.size() == 3) {
        pose[0] = out[1];
        return;
    }
    // If out[4] exceeds 0.5, yaw is out[4] times 90 with the sign of out[1], where zero counts as
    // negative; for example out[1] = 12 and out[4] = 0.8 give 72. Otherwise yaw is out[1]. Either
    // way it is clamped to ±90, unlike the three-value case.
    const float s = out[1] > 0.0f ? 1.0f : -1.0f;
    float yaw = out[4] > 0.5f ? s * out[4] * 90.0f : out[1];
    if (yaw > 90.0f) yaw = 90.0f;
    if (yaw < -90.0f) yaw = -90.0f;
    pose[0] = yaw;
}

float ClampUnit(float v) {
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

} // namespace qmFaceAnalyze
