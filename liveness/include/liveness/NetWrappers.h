// The liveness networks: one Marlin network each, turning an image into a score or a feature.
// Messages go to standard output. Outputs are valid until the next run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "liveness/ModelArchiver.h"
#include "marlin.h"

namespace qmActLiveness {

// The network and the run shared by every wrapper.
class LivenessNet {
public:
    LivenessNet(const LivenessNet&) = delete;
    LivenessNet& operator=(const LivenessNet&) = delete;

    // Marlin::InitModelMem on the bytes: the bytes the model occupies, or -1 (also for none).
    int LoadModelFromMem(const std::vector<uint8_t>& bytes);

    // Values of the first output as the loaded model declares it (0 when none or unknown).
    size_t DeclaredFirstOutputSize();

    const std::vector<float*>& outputs() const { return outputs_; }
    const std::vector<std::vector<int>>& shapes() const { return shapes_; }

protected:
    LivenessNet();
    ~LivenessNet();

    // InitModelFile and batch 1; prints the Part's messages on failure.
    bool LoadFile(const std::string& path);

    // Reset, push, forward, read outputs; the first output must hold at least min_values values.
    // box null: the whole image in colour; else the box (clipped to the image) in BGR.
    // keep_going: a failing step prints its message and the run goes on (the result says whether
    // every step worked).
    bool Run(const cv::Mat& image, ColorType colour, const cv::Rect* box, const char* push_message, size_t min_values,
             bool keep_going = false);

    // Values of the first output (0 when none).
    size_t FirstOutputSize() const;

    Marlin net_;
    cv::Mat image_; // unused
    std::vector<float*> outputs_;
    std::vector<std::vector<int>> shapes_;
};

// Eye openness of a 56x56 eye crop (higher is more open).
class EyeCloseDetector : public LivenessNet {
public:
    bool LoadModelFromFile(const std::string& path);
    bool Processing(cv::Mat image, ColorType colour);
    bool Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour);
    float GetScore() const { return score_; }
    int GetLabel() const { return label_; }

private:
    float score_ = 0.0f;
    int32_t label_ = -1;
};

// Mouth openness of a 64x32 lower-face crop.
class MouthDetector : public LivenessNet {
public:
    bool LoadModelFromFile(const std::string& path);
    bool Processing(cv::Mat image, ColorType colour);
    bool Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour);
    float GetScore() const { return score_; }
    int GetLabel() const { return label_; }
    std::string GetVersion();

private:
    float score_ = 0.0f;
    int32_t label_ = -1;
};

// Two-class mouth motion of a 64x32 mouth crop.
class MouthMotionDetector : public LivenessNet {
public:
    bool LoadModelFromFile(const std::string& path);
    bool Processing(cv::Mat image, ColorType colour);
    bool Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour);
    float GetScore() const { return score_; }
    int GetLabel() const { return label_; }
    // The lower half of the face box (clipped to the image), resized to 64x32; empty when no
    // pixel of it lies inside the image.
    cv::Mat PreProcessing(cv::Mat image, cv::Rect face);

private:
    float score_ = 0.0f;
    int32_t label_ = -1;
};

// L2-normalised face feature.
class FaceFeatureExtractor : public LivenessNet {
public:
    bool LoadModelFromFile(const std::string& path);
    // Empty when a step failed or the feature has no length.
    std::vector<float> Processing(cv::Mat image, ColorType colour);
};

// Two-class image classifier (the optical-flow networks).
class DLClassifier : public LivenessNet {
public:
    bool LoadModelFromFile(const std::string& path);
    bool Processing(cv::Mat image, ColorType colour);
    bool Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour);
    // Runs and keeps the outputs without decoding.
    bool Push(cv::Mat image, ColorType colour);
    // Three classes: score o[0], label of the strict maximum (0 when none).
    bool ProcessingMultiClass(cv::Mat image, ColorType colour);
    float GetScore() const { return score_; }
    int GetLabel() const { return label_; }

private:
    float score_ = 0.0f;
    int32_t label_ = -1;
};

// Loads models[name] into net (an absent entry is no bytes). A result of 0 or less, or a model
// whose first output declares fewer than min_values values, raises cv::Exception -215 with
// message, function "LoadModelFromMem", file and line.
void LoadModelEntry(LivenessNet& net, const ModelMap& models, const std::string& name, const char* message,
                    const char* file, int line, size_t min_values = 0);

} // namespace qmActLiveness
