// Small stage models for tests and benchmarks, written with the model kit: stages whose outputs
// are constants, stages that score a window by its brightness, and an identity network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stagemodels {

struct StageSpec {
    int input = 12;        // input side of the model
    bool proposal = false; // fully convolutional: 12 x 12 windows at stride 2
    bool bright = false;   // score by brightness, else the constant score below
    float score = 0.9f;    // constant score
    float reg[4] = {0, 0, 0, 0};
    int score_channels = 2;     // constant stages may use 1 (or a wrong count)
    float bright_centre = 1.0f; // inner minus ring brightness (normalised) scoring 0.5
    float bright_gain = 10.0f;
    int channels = 3;
    bool keypoints = false;
    bool angle = false;
    bool mask = false;
    bool confidence = false;
    int keypoint_values = 10;
    bool only_reg = false; // leave out the score output
};

// Output names sort as reg, key points, confidence, score, angle, mask.
std::vector<uint8_t> Stage(const StageSpec& spec);

// Output "out" equals the network input (channels x height x width).
std::vector<uint8_t> Identity(int channels, int height, int width);

// Default key points of the output stages (relative to the box).
const std::vector<float>& Keypoints();

struct FolderSpec {
    bool keypoints = true;
    bool angle = false;
    bool mask = false;
    bool confidence = false;
    int stages = 3;
    float thresholds[3] = {0.6f, 0.7f, 0.7f};
};

// A folder of brightness stages: proposal, refinement(s), output. Each scores a window by a
// bright square filling its inner two thirds; the output stage regresses to that inner part.
bool WriteBrightFolder(const std::string& dir, const FolderSpec& spec);

} // namespace stagemodels
