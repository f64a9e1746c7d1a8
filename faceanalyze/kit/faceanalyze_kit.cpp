/*
 * Builds small engine models and model containers for tests, tools and benchmarks, and prints
 * result records as text. Each model is assembled layer by layer with modelkit::NetBuilder,
 * serialised by finish(), then passed to Wrap with the same input size it was built for, so every
 * model's input size matches the wrapped file's declared size. Constant models answer fixed values
 * through zero-weight convolutions, while the probe models pass the input through or reduce it to
 * per-channel means. ContainerBytes lays named records into a container whose length fields can be
 * skewed. FieldLine and AllFieldLines turn a qmFaceAnalyzeResults_t into name-value lines.
 */
#include "faceanalyze_kit.h"

#include "cascade_folder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include "modelkit/ConvStack.hpp"
#include "modelkit/NetBuilder.hpp"
#include "platform_numtext/numtext.h"

namespace qmFaceAnalyze {
namespace kit {

namespace {

std::vector<uint8_t> Wrap(const std::vector<uint8_t>& model, int channels, int height, int width) {
    std::vector<uint8_t> out;
    // An empty model, or a failed wrap, both give an empty vector, so callers cannot tell which
    // step failed from the result alone.
    if (model.empty() || !cascadefolder::MarlinFileBytes(model, channels, height, width, out)) return {};
    return out;
}

void AddGlobalMean(modelkit::NetBuilder& b, const std::string& input, const std::string& output) {
    // Every caller relies on this average pool reducing each channel to a single value, so that
    // the convolutions after it see a [1,C,1,1] tensor.
    b.addPool(output, input, output, MNN::PoolType_AVEPOOL, 1, 1, 0, MNN::PoolPadType_CAFFE, true);
}

std::vector<uint8_t> ConstantOutputs(int channels, int height, int width, const NamedValues& outputs, bool costly) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    // In the costly form, the input first goes through the convolution stack, and the pooled width
    // becomes kConvStackChannels instead of the input channel count.
    const std::string features = costly ? modelkit::AddConvStack(b, "data", channels) : "data";
    const int count = costly ? modelkit::kConvStackChannels : channels;
    AddGlobalMean(b, features, "pooled");
    for (const auto& out : outputs) {
        modelkit::ConvParams c;
        c.inputCount = count;
        c.outputCount = static_cast<int>(out.second.size());
        // The weights are all zero, so each output equals its bias, which holds the given values,
        // whatever the input. For example, {"out", {0.7, 0.2, 0.1}} on a 3-channel input gives
        // nine zero weights and answers 0.7, 0.2, 0.1.
        std::vector<float> w(static_cast<size_t>(c.outputCount) * count, 0.0f);
        b.addConvolution(out.first, "pooled", out.first, c, w, out.second);
        b.addOutputName(out.first);
    }
    return Wrap(b.finish(), channels, height, width);
}

} // namespace

std::vector<uint8_t> ConstantModel(int channels, int height, int width, const NamedValues& outputs) {
    return ConstantOutputs(channels, height, width, outputs, false);
}

std::vector<uint8_t> CostlyConstantModel(int channels, int height, int width, const NamedValues& outputs) {
    return ConstantOutputs(channels, height, width, outputs, true);
}

std::vector<uint8_t> PatchModel(int channels, int height, int width, const Window& window,
                                const std::vector<std::pair<float, float>>& bias_gain) {
    // Window fractions become pixel bounds. Starts round down and ends round up, then both are
    // clamped to the image. For example, width 64 with x0 0.25 and x1 0.5 gives columns 16 to 31.
    const int x0 = std::max(0, static_cast<int>(window.x0 * static_cast<float>(width)));
    const int y0 = std::max(0, static_cast<int>(window.y0 * static_cast<float>(height)));
    const int x1 = std::min(width, static_cast<int>(std::ceil(window.x1 * static_cast<float>(width))));
    const int y1 = std::min(height, static_cast<int>(std::ceil(window.y1 * static_cast<float>(height))));
    // An empty window after clamping, or no outputs at all, gives an empty vector rather than a
    // model.
    if (x1 <= x0 || y1 <= y0 || bias_gain.empty()) return {};
    const size_t plane = static_cast<size_t>(height) * width;
    const size_t per = static_cast<size_t>(channels) * plane;
    // This scale turns a sum of 0..255 pixels over every channel and the window area into a mean
    // level from 0 to 1. For example, one channel, a 16x16 window, and every pixel at 255: 256 x
    // 255 x gain x unit = gain.
    const float unit = 1.0f / (255.0f * static_cast<float>(channels) * static_cast<float>((x1 - x0) * (y1 - y0)));
    std::vector<float> w(per * bias_gain.size(), 0.0f);
    std::vector<float> bias;
    for (size_t k = 0; k < bias_gain.size(); ++k) {
        for (int c = 0; c < channels; ++c) {
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x)
                    w[k * per + c * plane + static_cast<size_t>(y) * width + x] = bias_gain[k].second * unit;
            }
        }
        bias.push_back(bias_gain[k].first);
    }
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    modelkit::ConvParams c;
    c.inputCount = channels;
    c.outputCount = static_cast<int>(bias_gain.size());
    // The kernel covers the whole input, so each output is one value, [1,K,1,1].
    c.kernelX = width;
    c.kernelY = height;
    b.addConvolution("out", "data", "out", c, w, bias);
    b.addOutputName("out");
    return Wrap(b.finish(), channels, height, width);
}

std::vector<uint8_t> MeanProbe(int channels, int height, int width) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    AddGlobalMean(b, "data", "mean");
    b.addOutputName("mean");
    return Wrap(b.finish(), channels, height, width);
}

std::vector<uint8_t> FlattenProbe(int channels, int height, int width) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    // The input is converted from the packed NC4HW4 layout to plain NCHW before reshaping. This
    // keeps the flattened order channel by channel, then row by row.
    b.addConvertTensor("planar", "data", "planar", MNN::MNN_DATA_FORMAT_NC4HW4, MNN::MNN_DATA_FORMAT_NCHW);
    b.addReshape("flat", "planar", "flat", {1, channels * height * width});
    b.addOutputName("flat");
    return Wrap(b.finish(), channels, height, width);
}

std::vector<uint8_t> PlaneModel(int channels, int height, int width) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    modelkit::ConvParams c;
    c.inputCount = channels;
    c.outputCount = channels;
    std::vector<float> w(static_cast<size_t>(channels) * channels, 0.0f);
    // This is an identity 1x1 convolution: weight (i, i) is 1, every other weight is 0, and the
    // bias is zero. Output channel i therefore equals input channel i.
    for (int i = 0; i < channels; ++i) w[static_cast<size_t>(i) * channels + i] = 1.0f;
    b.addConvolution("plane", "data", "plane", c, w, std::vector<float>(static_cast<size_t>(channels), 0.0f));
    b.addOutputName("plane");
    return Wrap(b.finish(), channels, height, width);
}

std::vector<uint8_t> BenchNetwork(int channels, int height, int width) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    AddGlobalMean(b, modelkit::AddConvStack(b, "data", channels), "out");
    b.addOutputName("out");
    return Wrap(b.finish(), channels, height, width);
}

std::vector<uint8_t> GarbageModel(int channels, int height, int width) {
    std::vector<uint8_t> junk(256);
    // The bytes follow a fixed arithmetic pattern, so every call wraps the same garbage.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
    return Wrap(junk, channels, height, width);
}

std::vector<uint8_t> Truncated(const std::vector<uint8_t>& file, size_t keep) {
    // keep is capped at the file size, so asking for more bytes than the file holds returns a full
    // copy.
    return std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(keep, file.size())));
}

namespace {

std::string Number(float v) {
    char buf[32];
    // The value is printed with %g: for example, 30 prints as "30" and 0.5 as "0.5".
    platform_numtext::FormatTo(buf, sizeof(buf), "%g", static_cast<double>(v));
    return buf;
}

std::string Values(const float* v, size_t n) {
    std::string s;
    // Each value is preceded by a space. FieldLine drops the first space with substr(1).
    for (size_t i = 0; i < n; ++i) s += " " + Number(v[i]);
    return s;
}

std::string Vector(const std::vector<float>& v) {
    // A vector prints its length first: for example, {0.1, 0.6} gives " 2 0.1 0.6".
    return " " + std::to_string(v.size()) + Values(v.data(), v.size());
}

// clang-format off
const char* const kFieldNames[] = {
    "age", "age_group", "emotion", "race", "glass", "glass_mask_occlusion", "gender", "hat", "procedure_mask",
    "mask_flag", "photo_quality", "occlusion", "face_confidence", "pose", "skin", "eyes_open", "mouth_open",
    "clarity", "brightness", "landmark", "landmark_occlusion", "filter", "motion_blur", "keypoints_vec",
    "scores.hat", "scores.gender", "scores.procedure_mask", "scores.spare_score", "scores.glass",
    "scores.sunglass", "scores.glass_mask_occlusion", "scores.mask", "scores.occlusion", "scores.age_group",
    "scores.emotion"};
// clang-format on

} // namespace

// Integer fields are printed through the same float formatting, and flags print as 1 or 0. Arrays
// print their fixed number of values, and vectors print their length first. For example, pose {2,
// 5, 1} gives "pose 2 5 1\n".
std::string FieldLine(const qmFaceAnalyzeResults_t& r, const std::string& name) {
    const qmFaceAnalyzeScores_t& s = r.scores;
    std::string v;
    if (name == "age")
        v = Number(static_cast<float>(r.age));
    else if (name == "age_group")
        v = Number(static_cast<float>(r.age_group));
    else if (name == "emotion")
        v = Number(static_cast<float>(r.emotion));
    else if (name == "race")
        v = Number(static_cast<float>(r.race));
    else if (name == "glass")
        v = Number(static_cast<float>(r.glass));
    else if (name == "glass_mask_occlusion")
        v = Number(static_cast<float>(r.glass_mask_occlusion));
    else if (name == "gender")
        v = Number(static_cast<float>(r.gender));
    else if (name == "hat")
        v = Number(r.hat ? 1.0f : 0.0f);
    else if (name == "procedure_mask")
        v = Number(r.procedure_mask ? 1.0f : 0.0f);
    else if (name == "mask_flag")
        v = Number(r.mask_flag ? 1.0f : 0.0f);
    else if (name == "photo_quality")
        v = Number(r.photo_quality);
    else if (name == "occlusion")
        v = Number(r.occlusion);
    else if (name == "face_confidence")
        v = Number(r.face_confidence);
    else if (name == "pose")
        v = Values(r.pose, 3).substr(1);
    else if (name == "skin")
        v = Number(r.skin);
    else if (name == "eyes_open")
        v = Values(r.eyes_open, 2).substr(1);
    else if (name == "mouth_open")
        v = Number(r.mouth_open);
    else if (name == "clarity")
        v = Number(r.clarity);
    else if (name == "brightness")
        v = Number(r.brightness);
    else if (name == "landmark")
        v = Values(r.landmark, 5).substr(1);
    else if (name == "landmark_occlusion")
        v = Values(r.landmark_occlusion, 3).substr(1);
    else if (name == "filter")
        v = Number(r.filter);
    else if (name == "motion_blur")
        v = Number(r.motion_blur);
    else if (name == "keypoints_vec")
        v = Vector(r.keypoints_vec).substr(1);
    else if (name == "scores.hat")
        v = Number(s.hat);
    else if (name == "scores.gender")
        v = Number(s.gender);
    else if (name == "scores.procedure_mask")
        v = Number(s.procedure_mask);
    else if (name == "scores.spare_score")
        v = Number(s.spare_score);
    else if (name == "scores.glass")
        v = Number(s.glass);
    else if (name == "scores.sunglass")
        v = Number(s.sunglass);
    else if (name == "scores.glass_mask_occlusion")
        v = Values(s.glass_mask_occlusion, 3).substr(1);
    else if (name == "scores.mask")
        v = Number(s.mask);
    else if (name == "scores.occlusion")
        v = Number(s.occlusion);
    else if (name == "scores.age_group")
        v = Vector(s.age_group).substr(1);
    else if (name == "scores.emotion")
        v = Vector(s.emotion).substr(1);
    else
        return std::string();
    // Every name that matches builds its line here. An unknown name has already returned an empty
    // string.
    return name + " " + v + "\n";
}

std::string AllFieldLines(const qmFaceAnalyzeResults_t& r) {
    std::string out;
    // kFieldNames follows the record's declaration order, then its scores, so the output lists the
    // fields in that order.
    for (const char* name : kFieldNames) out += FieldLine(r, name);
    return out;
}

namespace {

void PutFixed(std::vector<uint8_t>* out, const std::string& text, size_t n) {
    // This writes exactly n bytes: longer text is cut off, and shorter text is padded with zero
    // bytes. For example, "MN" fills its 2 bytes exactly.
    for (size_t i = 0; i < n; ++i) out->push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void PutU64(std::vector<uint8_t>* out, uint64_t v) {
    // The value is written least significant byte first.
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> ContainerBytes(const ContainerSpec& spec) {
    std::vector<uint8_t> out;
    // The header is a fixed-width name, version and infer field (11, 8 and 2 bytes). Each record
    // follows as: 64-bit name length, name, 8-byte version, 64-bit model length, model bytes.
    PutFixed(&out, spec.name, 11);
    PutFixed(&out, spec.version, 8);
    PutFixed(&out, spec.infer, 2);
    for (const ContainerEntry& e : spec.records) {
        // lengths wrap modulo 2^64, so any delta writes a defined value
        PutU64(&out, static_cast<uint64_t>(e.name.size()) + static_cast<uint64_t>(e.name_length_delta));
        out.insert(out.end(), e.name.begin(), e.name.end());
        PutFixed(&out, e.version, 8);
        PutU64(&out, static_cast<uint64_t>(e.model.size()) + static_cast<uint64_t>(e.model_length_delta));
        out.insert(out.end(), e.model.begin(), e.model.end());
    }
    // Leaving out the marker lets tests build a container without its terminating text.
    if (spec.end_marker) PutFixed(&out, "faceanalyzeend", 14);
    return out;
}

std::vector<ContainerEntry> ConstantMembers(bool costly) {
    struct Row {
        const char* name;
        int channels, height, width;
        NamedValues outputs;
    };
    // Index 3 is the clear maximum, so an emotion member reading this constant picks class 3.
    std::vector<float> emotion(7, 0.1f);
    emotion[3] = 2.0f;
    std::vector<float> ages(101, 0.1f);
    // AnalyzeAge takes the first highest of these 101 values, which gives age 30. With the
    // ageGroup row below, index 2 is highest, AgeGroupOf maps it to group 1, and CorrectAge keeps
    // 30 because it lies within 19..60.
    ages[30] = 0.9f;
    // Each row's channels, height and width match the input that member's PreProcess prepares. For
    // example, glassBlackframe's 32x48 matches cv::Size(48, 32), and mouthopen's 32x64 matches
    // cv::Size(64, 32).
    const Row rows[] = {
        {"age", 1, 64, 64, {{"out", ages}}},
        {"ageGroup", 1, 64, 64, {{"out", {0.1f, 0.2f, 0.6f, 0.1f}}}},
        {"glass", 3, 48, 48, {{"out", {0.7f, 0.2f, 0.1f}}}},
        {"glassSunglass", 3, 32, 32, {{"out", {0.8f, 0.1f}}}},
        {"glassBlackframe", 3, 32, 48, {{"out", {0.3f, 0.7f}}}},
        {"procedureMask", 3, 64, 64, {{"out", {0.2f}}}},
        {"hat", 3, 64, 64, {{"out", {0.1f}}}},
        {"gender", 3, 48, 48, {{"out", {0.3f}}}},
        {"emotion", 1, 48, 48, {{"out", emotion}}},
        {"faceconfidence", 1, 32, 32, {{"out", {0.9f}}}},
        {"occlusion", 3, 64, 64, {{"out", {0.1f}}}},
        {"pose", 3, 64, 64, {{"out", {2.0f, 5.0f, 1.0f, 0.0f, 0.1f}}}},
        {"skin", 3, 32, 32, {{"out", {0.4f}}}},
        {"eyesopen", 3, 56, 56, {{"out", {0.1f, 0.9f}}}},
        {"mouthopen", 1, 32, 64, {{"out", {0.8f, 0.2f}}}},
        {"clarity", 1, 32, 32, {{"out", {0.8f, 0.2f}}}},
        {"photoquality", 3, 64, 64, {{"out", {0.7f}}}},
        {"glassMaskOcclusion",
         3,
         64,
         64,
         {{"softmax_0", {2.0f, 0.0f, 0.0f}}, {"softmax_1", {0.0f, 0.0f}}, {"softmax_2", {0.0f, 1.0f}}}},
        {"landmark",
         3,
         64,
         64,
         {{"softmax_0", {0, 1}},
          {"softmax_1", {0, 1}},
          {"softmax_2", {0, 1}},
          {"softmax_3", {0, 1}},
          {"softmax_4", {0, 1}}}},
        {"keypoints", 3, 112, 112, {{"pts", std::vector<float>(212, 0.5f)}}},
        {"landmarkOcc", 3, 64, 64, {{"softmax_1", {1, 0}}, {"softmax_2", {1, 0}}, {"softmax_3", {1, 0}}}},
        {"filter", 3, 128, 128, {{"out", {1.0f, 0.0f}}}},
        {"motionBlur", 3, 64, 64, {{"out", {1.0f, 0.0f, 0.0f}}}},
    };
    std::vector<ContainerEntry> entries;
    for (const Row& row : rows) {
        ContainerEntry e;
        e.name = row.name;
        // The same builder serves every row, so the costly flag adds the convolution stack to all
        // members alike.
        e.model = ConstantOutputs(row.channels, row.height, row.width, row.outputs, costly);
        entries.push_back(e);
    }
    return entries;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    // bytes is dereferenced, so it must not be null.
    return cascadefolder::ReadFileBytes(path, *bytes);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return cascadefolder::WriteFileBytes(path, bytes);
}

} // namespace kit
} // namespace qmFaceAnalyze
