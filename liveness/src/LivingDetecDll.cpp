/*
 * Exported facade over one LivenessDetector. It seeds the default config, converts public types
 * (LIVENESS_TYPE, FaceResult, ImageFrame) to and from the detector's own types, and screens input.
 * PushFrame drops frames that are empty, not 8-bit three-channel, or stamped with a non-finite or
 * huge time. The sample getters return a fixed number of placeholder frames when the detector has
 * none. Other getters forward straight to the detector.
 */
#include "liveness/LivingDetecDll.h"

#include <cmath>
#include <cstdio>

#include "liveness/LivenessDetector.h"
#include "marlin.h"
#include "platform_numtext/numtext.h"

namespace qmActLiveness {

// Process-wide and atomic. Every instance's InitStage writes it, so it holds the stage of the most
// recent call from any instance.
std::atomic<int> m_current_detect{0};

namespace {

// An empty input yields `placeholders` copies of PlaceholderFrame: 6 for image samples, 4 for the
// diff lists. A non-empty input is converted one to one.
std::vector<ImageFrame> Convert(const std::vector<ImageFrameData>& records, size_t placeholders) {
    std::vector<ImageFrame> out;
    if (records.empty()) {
        out.assign(placeholders, PlaceholderFrame());
        return out;
    }
    for (const ImageFrameData& d : records) out.push_back(ToImageFrame(d));
    return out;
}

} // namespace

ImageFrame ToImageFrame(const ImageFrameData& d) {
    ImageFrame f;
    f.image = d.image;
    f.face_rect = d.face_rect;
    f.time_stamp = d.time_stamp;
    f.pose = d.pose;
    f.landmarks = d.landmarks;
    // The stage travels as a name internally and as transform_stage's numeric code in the public
    // frame.
    f.stage = transform_stage(d.stage_name);
    f.light_r = d.light_r;
    f.light_g = d.light_g;
    f.light_b = d.light_b;
    f.extra_value = d.extra_value;
    return f;
}

// Recognisable by time stamp -1 and stage 0. Pose holds three -99 values, landmarks holds 18
// values of -1, and the image is left default-constructed.
ImageFrame PlaceholderFrame() {
    ImageFrame f;
    f.time_stamp = -1;
    f.pose.assign(3, -99.0f);
    f.landmarks.assign(18, -1.0f);
    f.stage = 0;
    f.light_r = f.light_g = f.light_b = -1;
    f.extra_value = -1.0f;
    return f;
}

// The member values of spooflevel_ and attack_op_ override the defaults before the config reaches
// the detector.
LivingDetecDll::LivingDetecDll() : detector_(new LivenessDetector()) {
    LivenessConfig config = FacadeDefaultConfig();
    config.spooflevel = spooflevel_;
    config.attack_op = attack_op_;
    SetConfig(config);
}

LivingDetecDll::~LivingDetecDll() = default;

std::string LivingDetecDll::GetVersion() {
    return "7.5.6.20250527\n" + detector_->GetMarlinVers();
}

LivenessConfig LivingDetecDll::GetConfig() {
    return detector_->GetCoreConfig();
}

void LivingDetecDll::SetConfig(LivenessConfig& config) {
    detector_->SetConfig(config);
}

int LivingDetecDll::LoadModelFromFile(const char* path, int ops, const char*, int, int) {
    // Recorded before loading, so it changes even when loading fails. An exception from loading
    // reports 1, the same code as an empty archive.
    attack_op_ = ops;
    try {
        return detector_->LoadModelFromFile(path, ops);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        std::fflush(stdout);
        return 1;
    }
}

int LivingDetecDll::LoadModel(const char*, const char*, int, int) {
    std::printf("error %s:%d\n", "../src/LivingDetecDll", 107);
    std::fflush(stdout);
    std::printf("未实现\n");
    std::fflush(stdout);
    return 0;
}

int LivingDetecDll::InitStage(LIVENESS_TYPE stage) {
    // Updated even when the stage has no name, in which case the detector's stage is left
    // unchanged. The result is always 0.
    m_current_detect = static_cast<int>(stage);
    const std::string name = stage_name(static_cast<int>(stage));
    if (!name.empty()) detector_->SetStage(name);
    return 0;
}

void LivingDetecDll::PushFrame(cv::Mat frame, cv::Rect face, std::vector<float> landmarks, FaceResult values,
                               double time_stamp, int light_r, int light_g, int light_b, float extra_value) {
    // Only non-empty CV_8UC3 frames reach the detector; anything else is dropped with a message.
    if (frame.empty() || frame.type() != CV_8UC3) {
        std::printf("PushFrame: ignored a frame that is not 8-bit BGR\n");
        std::fflush(stdout);
        return;
    }
    // Stamps that are NaN, infinite, or of magnitude 9.2e18 or more are dropped. A stamp such as
    // 1500.25 passes.
    if (!std::isfinite(time_stamp) || std::fabs(time_stamp) >= 9.2e18) {
        platform_numtext::PrintTo(stdout, "PushFrame: ignored a frame with time stamp %g\n", time_stamp);
        std::fflush(stdout);
        return;
    }
    // The public FaceResult is converted to the detector's FrameResult here.
    detector_->PushData(frame, face, landmarks, FrameResult(values), time_stamp, light_r, light_g, light_b,
                        extra_value);
}

float LivingDetecDll::GetBestImgScore() {
    return detector_->GetBestScore();
}

int LivingDetecDll::GetResult() {
    return detector_->IsActioned();
}

std::string LivingDetecDll::GetLogLine() {
    return detector_->GetLogString();
}

void LivingDetecDll::SetLogging(bool on) {
    detector_->SetLogging(on);
}

void LivingDetecDll::Reset() {
    detector_->Reset();
}

std::vector<ImageFrame> LivingDetecDll::GetImageSample() {
    return Convert(detector_->GetImageSample(), 6);
}

std::vector<ImageFrame> LivingDetecDll::GetFrameDiff() {
    return Convert(detector_->GetFrameDiff(), 4);
}

std::vector<ImageFrame> LivingDetecDll::GetDiffImgs() {
    return Convert(detector_->GetDiffImgs(), 4);
}

float LivingDetecDll::GetTwoFaceSimilarity(cv::Mat a, cv::Mat b, cv::Rect ra, cv::Rect rb) {
    // Any image or rectangle with zero width or height yields 0.0 without calling the detector.
    if (a.cols == 0 || a.rows == 0 || b.cols == 0 || b.rows == 0 || ra.width == 0 || ra.height == 0 || rb.width == 0 ||
        rb.height == 0) {
        return 0.0f;
    }
    return detector_->GetTwoFaceSimilarity(a, b, ra, rb);
}

float LivingDetecDll::GetActionFlowScores() {
    return detector_->GetFlowScore();
}

std::vector<float> LivingDetecDll::GetFaceChangeScores() {
    return detector_->GetFaceDiff();
}

std::vector<float> LivingDetecDll::GetCurEyeScore() {
    return detector_->GetFrameEyeScore();
}

float LivingDetecDll::GetCurMouthScore() {
    return detector_->GetFrameMouthScore();
}

cv::Mat LivingDetecDll::GetFlowImage() {
    return detector_->GetFlowImage();
}

} // namespace qmActLiveness
