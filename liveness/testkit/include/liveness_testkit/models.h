// Tiny liveness test models: input 1x3x8x8 (BGR), one 8x8 convolution, output 1xKx1x1, wrapped as
// Marlin model files with mean 0 and scale 1. Output k = bias[k] + sum over c of
// weight[k][c] x (mean of channel c / 255), exact on uniform crops.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace livenesskit {

// One linear output: bias plus weights on the mean B, G and R (each 0..1).
struct Linear {
    float bias = 0.0f;
    float b = 0.0f, g = 0.0f, r = 0.0f;
};

// The engine model of the given outputs.
std::vector<uint8_t> LinearEngineModel(const std::vector<Linear>& outputs);
// The same wrapped as a Marlin model file (empty when it cannot be built).
std::vector<uint8_t> LinearModel(const std::vector<Linear>& outputs);

// Constant outputs.
std::vector<uint8_t> ConstantModel(const std::vector<float>& values);
// Two-class constant whose softmax gives p (logits 0 and log(p / (1 - p))).
std::vector<uint8_t> SoftmaxConstantModel(float p);
// "eye" / "mouth" meter: o1 = mean G, o0 = 1 - o1.
std::vector<uint8_t> MeterModel();
// "face" tint feature: (mean B, mean R, 0.05).
std::vector<uint8_t> TintModel();
// "prepareflow" motion meter: o0 = 0, o1 = 20 x (mean G + mean R) - 1, so a black flow image
// scores 0.27 and one with channels 1 and 2 at 0.1 scores 0.95.
std::vector<uint8_t> MotionModel();

// A model of realistic cost: input 1x3xSIDExSIDE, three 3x3 stride-2 convolutions (16, 32 and 64
// channels, ReLU), then one convolution over what is left to 1xKx1x1. Its values carry no meaning.
std::vector<uint8_t> CostlyModel(int side, int outputs);

// Malformed: one output value; a model file cut in half; bytes that are no model.
std::vector<uint8_t> OneOutputModel();
std::vector<uint8_t> TruncatedModel();
std::vector<uint8_t> GarbageModel();

// Every named model livenessmodels writes (name without ".marlin", bytes).
std::vector<std::pair<std::string, std::vector<uint8_t>>> NamedModels();

} // namespace livenesskit
