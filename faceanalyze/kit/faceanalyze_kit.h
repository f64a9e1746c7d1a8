// Attribute models for tests, tools and benchmarks: Marlin model files (no mean, scale 1) around
// small engine models with inputs 1xCxHxW.
#pragma once

#include "faceanalyze/faceanalyze_types.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qmFaceAnalyze {
namespace kit {

using NamedValues = std::vector<std::pair<std::string, std::vector<float>>>;

// Per named output a [1,K,1,1] tensor holding the given values, whatever the input.
std::vector<uint8_t> ConstantModel(int channels, int height, int width, const NamedValues& outputs);
// The same outputs after the benchmark network's three convolutions: constant values, real cost.
std::vector<uint8_t> CostlyConstantModel(int channels, int height, int width, const NamedValues& outputs);
// One output "mean": the mean of each input channel, [1,C,1,1].
std::vector<uint8_t> MeanProbe(int channels, int height, int width);
// Where a patch model looks: a rectangle of its input, in fractions of the width and height.
struct Window {
    float x0 = 0.0f, y0 = 0.0f, x1 = 1.0f, y1 = 1.0f;
};
// One output "out", [1,K,1,1]: value k = bias[k] + gain[k] x the mean level (0 to 1, all channels)
// of the input pixels inside the window. Answers a painted patch's brightness.
std::vector<uint8_t> PatchModel(int channels, int height, int width, const Window& window,
                                const std::vector<std::pair<float, float>>& bias_gain);
// One output "flat": the input pixels as [1,C*H*W], channel by channel, row by row.
std::vector<uint8_t> FlattenProbe(int channels, int height, int width);
// One output "plane": the input itself, [1,C,H,W].
std::vector<uint8_t> PlaneModel(int channels, int height, int width);
// A network of real size: three 3x3 stride-2 convolutions (16, 32, 64 channels), pooled to [1,64,1,1].
std::vector<uint8_t> BenchNetwork(int channels, int height, int width);
// A Marlin file whose model bytes are garbage.
std::vector<uint8_t> GarbageModel(int channels, int height, int width);
// The first `keep` bytes of a file.
std::vector<uint8_t> Truncated(const std::vector<uint8_t>& file, size_t keep);

// "NAME V..." lines of record fields by name ("age", "pose", "scores.emotion"...): numbers as %g,
// a vector as its length then its values. Unknown names give no line.
std::string FieldLine(const qmFaceAnalyzeResults_t& r, const std::string& name);
// Every field of a record, one line each, in declared order.
std::string AllFieldLines(const qmFaceAnalyzeResults_t& r);

// A "faceanalyze" container, with knobs that damage it.
struct ContainerEntry {
    std::string name;
    std::string version = "00000001";
    std::vector<uint8_t> model;
    int64_t name_length_delta = 0;  // added to the written name length
    int64_t model_length_delta = 0; // added to the written model length
};
struct ContainerSpec {
    std::string name = "faceanalyze";
    std::string version = "20210705";
    std::string infer = "MN";
    std::vector<ContainerEntry> records;
    bool end_marker = true;
};
std::vector<uint8_t> ContainerBytes(const ContainerSpec& spec);

// Constant models for every record name, each answering values its member decodes; costly: each
// after three convolutions, as networks of real size.
std::vector<ContainerEntry> ConstantMembers(bool costly = false);

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace kit
} // namespace qmFaceAnalyze
