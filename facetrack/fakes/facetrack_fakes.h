// Scripted stand-ins for the driver's three engines. Each fake shares a state record with the
// test: the script it follows and every call it received, with the arguments.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "facetrack/engines.h"

namespace qmFaceDetTrack {
namespace fakes {

// The facade's default parameter set.
LivenessConfig FacadeDefaults();

struct DetectionCall {
    cv::Size image;
    int channels = 0;
    int capacity = 0;
    bool scores = false;
    bool extra = false;
    std::vector<cv::Rect> regions;
    bool use_regions = false;
};

struct DetectorState {
    // Script.
    int load_result = 0;
    bool empty = false; // Empty() after a load
    bool throw_on_load = false;
    int detect_result = 0;
    std::deque<std::vector<cv::Rect>> boxes_per_frame; // one entry per DoDetection, then default_boxes
    std::vector<cv::Rect> default_boxes;
    std::string version = "FakeDetector 1.0";
    size_t keep = static_cast<size_t>(-1); // calls and detections kept (the newest)
    // Calls.
    std::vector<std::string> calls; // "LoadModel", "Empty", "SetParam", "DoDetection", "GetVersion"
    std::string loaded_dir;
    int loaded_mode = 0;
    std::vector<PARAM_DET_CAS_DL> params;
    std::vector<DetectionCall> detections;
};

struct AnalysisCall {
    int options = 0;
    bool flag = false;
    std::vector<cv::Rect> rects;
    std::vector<cv::Size> images;
};

struct AnalysisState {
    int load_result = 26160200;
    bool throw_on_load = false;
    int analyze_result = 26160200;
    bool throw_bad_alloc = false; // AnalyzeFace throws std::bad_alloc
    bool no_result = false;       // success without a result
    // One entry per AnalyzeFace call (a result per face), then frontal faces in the given boxes.
    std::deque<std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>> results_per_call;
    bool keypoints = true; // the frontal stand-in carries the 106 key points
    std::string version = "FakeAnalysis 1.0";
    size_t keep = static_cast<size_t>(-1); // calls and analyses kept (the newest)
    std::vector<std::string> calls;        // "LoadModelFromFile", "AnalyzeFace", "GetSDKVers"
    std::string loaded_path;
    int loaded_options = 0;
    int loaded_device = 0;
    std::vector<AnalysisCall> analyses;
};

struct PushCall {
    cv::Mat image; // the image as handed over
    cv::Rect face;
    std::vector<float> landmarks;
    qmActLiveness::FaceResult values;
    double time = 0;
    int r = 0, g = 0, b = 0;
    float extra = 0;
};

struct LivenessState {
    LivenessConfig initial = FacadeDefaults(); // what GetConfig answers before any SetConfig
    int load_result = 0;
    bool throw_on_load = false; // throws the engine's "err >0"
    std::deque<int> results;    // GetResult answers, then default_result
    int default_result = 0;
    bool throw_on_result = false;
    float best_score = 0.0f;
    std::string log_line;
    bool samples_from_frames = false;                   // GetImageSample hands out the pushed frames (best first)
    std::vector<qmActLiveness::ImageFrame> samples;     // empty: six placeholders, as the facade
    std::vector<qmActLiveness::ImageFrame> frame_diffs; // empty: four placeholders (time -1, stage 0)
    float similarity = 0.0f;
    std::string version = "FakeLiveness 1.0";
    size_t keep = static_cast<size_t>(-1); // calls, configurations and frames kept (the newest)
    // Calls.
    std::vector<std::string> calls;
    std::string loaded_path;
    int loaded_options = 0;
    int loaded_a = 0, loaded_b = 0;
    LivenessConfig config = FacadeDefaults(); // in force
    std::vector<LivenessConfig> configs;      // every SetConfig
    std::vector<int> stages;
    std::vector<PushCall> pushes;
    std::vector<bool> logging;
    int resets = 0;
    std::vector<std::pair<cv::Rect, cv::Rect>> similarity_rects;
};

// A frontal face inside box: brightness 0.5, clarity 1, skin 0.9, eyes open, mouth closed, pose 0
// and, with keypoints, the 106 key points (212 values) on a fixed template in the box.
qmFaceAnalyze::qmFaceAnalyzeResults_t FrontalFace(const cv::Rect& box, bool keypoints = true);

// NV21 bytes of an even-sided BGR image: the Y plane, then V and U interleaved.
std::vector<unsigned char> NV21Bytes(const cv::Mat& bgr);

std::unique_ptr<FaceDetectorEngine> MakeDetector(std::shared_ptr<DetectorState> state);
std::unique_ptr<FaceAnalysisEngine> MakeAnalysis(std::shared_ptr<AnalysisState> state);
std::unique_ptr<LivenessEngine> MakeLiveness(std::shared_ptr<LivenessState> state);

// All three fakes with fresh states, which stay readable through the members.
struct FakeEngines {
    std::shared_ptr<DetectorState> detector = std::make_shared<DetectorState>();
    std::shared_ptr<AnalysisState> analysis = std::make_shared<AnalysisState>();
    std::shared_ptr<LivenessState> liveness = std::make_shared<LivenessState>();
    EngineFactory factory() const;
};

} // namespace fakes
} // namespace qmFaceDetTrack
