// Decoding of attribute-network outputs: pure functions over value vectors.
#pragma once

#include <vector>

namespace qmFaceAnalyze {

// Probabilities of the values in p; answers the index of the first largest value.
int softmax(const std::vector<float>& in, std::vector<float>* p);

// One value: logistic about 0.65; two: value 0; seven levels or more: 1 - mean level / 6.
float DecodeClarity(const std::vector<float>& out);
// Index of the largest of the first seven probabilities (-1 when none is above 0); p receives them.
int DecodeEmotion(const std::vector<float>& out, std::vector<float>* p);
// 1 for all weight on level 0, 0 for all weight on the last level.
float DecodeMotionBlur(const std::vector<float>& out);
// Index of the largest of out[0..2], the lower on ties.
int DecodeGlass(const std::vector<float>& out);
// Head pose from three values or from the five-value model.
void DecodePose(const std::vector<float>& out, float pose[3]);
float ClampUnit(float v);

} // namespace qmFaceAnalyze
