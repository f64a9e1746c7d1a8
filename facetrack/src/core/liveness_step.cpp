// Action-liveness step of the per-frame driver: the first face to the liveness engine, its result,
// the run's liveness log lines and the light stage's best image per colour.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace {

// The engine's view of a face's quality record plus the frame's motion samples.
qmActLiveness::FaceResult LivenessValues(const qm_face_quality& q, const std::vector<ImuNodePtr>& imu) {
    // glasses and face_confidence go into the engine's aux_a and aux_b. The motion samples are
    // attached as given.
    qmActLiveness::FaceResult values;
    values.clarity = q.clarity;
    values.brightness = q.brightness;
    values.yaw = q.yaw;
    values.pitch = q.pitch;
    values.roll = q.roll;
    values.skin = q.skin;
    values.mouth_opening = q.mouth_open;
    values.eye_opening_1 = q.eye_open0;
    values.eye_opening_2 = q.eye_open1;
    values.occlusion_score = q.occlusion_score;
    values.mask_score = q.mask_score;
    values.aux_a = q.glasses;
    values.sunglass_score = q.sunglasses;
    values.aux_b = q.face_confidence;
    values.imu = imu;
    return values;
}

} // namespace

// In order: engine values are built, a low brightness is replaced, the frame is pushed, the best
// score is tracked and the result is read. Then come the log lines and, for stage 512, the light
// stage, whose error code is returned instead of 0.
int FaceDetTrack_Impl::ActionLiveness(const qm_image& frame_img, const _QmFrontEndDetFaceInfo& first,
                                      const cv::Mat& clr_img_ori, const cv::Mat& gray_ori,
                                      const std::vector<ImuNodePtr>& imu, int64_t start_ms) {
    const int stage = frame_img.stageflag;
    const int64_t ts = frame_img.timestamp;
    qmActLiveness::FaceResult values = LivenessValues(first.quality, imu);

    // CPU time, reported in the liveness log line.
    const std::clock_t live_clock = std::clock();
    // The share of gray pixels at 90 or above. Example: 300000 of 1000000 pixels gives 0.3. It
    // replaces the reported brightness only when that is below 0.2.
    const float bright_share =
        static_cast<float>(cv::countNonZero(gray_ori >= 90)) / static_cast<float>(gray_ori.total());
    if (values.brightness < 0.2f) values.brightness = bright_share;
    LogOut("FaceDetTrack_Impl:: recalc finished. recalc_brightness: " + platform_numtext::ToString(bright_share) +
           ", faceResult.brightness: " + platform_numtext::ToString(values.brightness) +
           ", cost_time: " + std::to_string(NowMs() - start_ms));
    LogOut("FaceDetTrack_Impl:: m_pLivingDetector_->PushFrame in. timestamp: " + std::to_string(ts) +
           ", facerect: " + std::to_string(first.rect.x) + " " + std::to_string(first.rect.y) + " " +
           std::to_string(first.rect.width) + " " + std::to_string(first.rect.height) +
           ", clr_img_ori.size(): " + std::to_string(clr_img_ori.cols) + "x" + std::to_string(clr_img_ori.rows));
    // The clone gives the engine its own copy of the frame.
    m_pLivingDetector_->PushFrame(clr_img_ori.clone(), first.rect, first.landmarks, values, static_cast<double>(ts),
                                  frame_img.R, frame_img.G, frame_img.B, frame_img.extra_value);
    LogOut("FaceDetTrack_Impl:: m_pLivingDetector_->PushFrame out and GetBestImgScore in.cost_time: " +
           std::to_string(NowMs() - start_ms));
    const float s = m_pLivingDetector_->GetBestImgScore();
    LogOut("FaceDetTrack_Impl:: m_pLivingDetector_->GetBestImgScore out, curr_best_score: " +
           platform_numtext::ToString(s) + ". cost_time: " + std::to_string(NowMs() - start_ms));
    // The strict comparison keeps the earlier frame on a tie. The best values, rect and track id
    // are replaced together.
    if (best_img_score < s) {
        best_img_score = s;
        best_face_result = values;
        best_face_rect = {first.rect.x, first.rect.y, first.rect.width, first.rect.height};
        best_face_value = first.track_id;
    }
    try {
        // An exception from GetResult is printed and logged, and the result becomes 0 for this
        // frame.
        liveness_result_ = m_pLivingDetector_->GetResult();
    } catch (const std::exception& e) {
        const std::string line = std::string(" m_pLivingDetector_->GetResult() Exception:: ") + e.what();
        Print(line + "\n");
        LogFile(line);
        liveness_result_ = 0;
    }
    LogOut("FaceDetTrack_Impl:: m_pLivingDetector_->GetResult out, liveness_result_: " +
           std::to_string(liveness_result_) + ". cost_time: " + std::to_string(NowMs() - start_ms));
    // Passes are counted only outside the light stage (512).
    if (liveness_result_ == 1 && stage != 512) ++action_pass_count;
    if (openlog_) LogLivenessFrame(first, values, stage, Seconds(live_clock));
    if (stage == 512) {
        const int r = LightStage(frame_img, first);
        if (r != 0) return r;
    }
    if (openlog_) Print("FaceDetTrack_Impl:: QM_FACE_LIVENESS(32) finished\n");
    return 0;
}

void FaceDetTrack_Impl::LogLivenessFrame(const _QmFrontEndDetFaceInfo& first, const qmActLiveness::FaceResult& values,
                                         int stage, double live_seconds) {
    Print("FaceDetTrack_Impl:: time_liveness_end finished\n");
    LogFile(" Liveness cost time: " + platform_numtext::ToString(live_seconds) + " s ");
    char line[128];
    platform_numtext::FormatTo(
        line, sizeof(line),
        "[rect: %d %d %d %d, clarity: %.3f, bright: %.3f, skin: %.3f, occlusion: %.3f, mask: %.3f, "
        "sun: %d, rst: %d]",
        first.rect.x, first.rect.y, first.rect.width, first.rect.height, static_cast<double>(values.clarity),
        static_cast<double>(values.brightness), static_cast<double>(values.skin),
        static_cast<double>(values.occlusion_score), static_cast<double>(values.mask_score),
        static_cast<int>(first.quality.sunglasses + 0.1f), liveness_result_);
    frontend_loginfo_ = std::string(line) + m_pLivingDetector_->GetLogLine();
    if (!AppendLine(image_dir + "/SDK_Log_Info.txt", frontend_loginfo_)) ++lost_log_writes;
    Print("FaceDetTrack_Impl:: SDK_Log_Info finished \n");
    // Action_Info gets a line only for a pass (1) or a negative result, and never in the light
    // stage.
    if ((liveness_result_ < 0 || liveness_result_ == 1) && stage != 512) {
        if (!AppendLine(stamp_log_dir + "/Action_Info.txt",
                        image_dir + " " + curr_stage_name + " " + std::to_string(liveness_result_)))
            ++lost_log_writes;
        Print("FaceDetTrack_Impl:: Action_Info finished \n");
    }
}

// Tracks runs of one colour. A change of colour starts a new run, appends the colour to the list
// even if it was seen before, and resets the best score to 0. A later run of a colour can
// therefore replace that colour's stored image.
int FaceDetTrack_Impl::LightStage(const qm_image& frame_img, const _QmFrontEndDetFaceInfo& face) {
    const std::string light_file = stamp_log_dir + "/Light_info.txt";
    if (openlog_) Print("FaceDetTrack_Impl:: frame_img.stageflag == LIVE_LIGHT_T in\n");
    const std::string colour = get_light_color(frame_img.R, frame_img.G, frame_img.B);
    curr_light_color = colour;
    if (colour == last_light_color) {
        ++light_color_count;
    } else {
        lightliveness_color_list.push_back(colour);
        light_color_count = 1;
        last_light_color = colour;
        light_best_score = 0.0f;
    }
    // -1 means the frame carries no index, so the last one is kept.
    if (frame_img.eye_attention_idx != -1) eye_attention_idx = frame_img.eye_attention_idx;
    // A pass is held back as 0 until the colour has shown for light_min_number_of_frames frames.
    if (light_color_count < m_action_config_.light_min_number_of_frames && liveness_result_ == 1) liveness_result_ = 0;

    const qm_face_quality& q = face.quality;
    const double pitch_term = 1.0 - (q.pitch / 40.0) * (q.pitch / 40.0);
    const double yaw_term = 1.0 - (q.yaw / 40.0) * (q.yaw / 40.0);
    const double occ_term = 1.0 - q.occlusion_score;
    // Weights 1, 2, 4 and 2 over 9. Example: pitch 0, yaw 0, clarity 0.5 and occlusion 0.1 give (1
    // + 2 + 2 + 1.8) / 9 ≈ 0.756.
    const float score = static_cast<float>((pitch_term + 2.0 * yaw_term + 4.0 * q.clarity + 2.0 * occ_term) / 9.0);
    bool refreshed = false;
    // The first light_delay_frame frames of a run never become the best image, because the count
    // must exceed that value.
    if (score > light_best_score && light_color_count > m_action_config_.light_delay_frame) {
        // A missing aligned image fails the frame with QM_FACE_QUALITY_FAILED and stores nothing.
        if (face.alignedImg.empty()) {
            const std::string line = " ERROR:: GOT NO .alignedImg. FACE_QUALITY OP WRONG.";
            Print(line + "\n");
            LogFile(line);
            return QM_FACE_QUALITY_FAILED;
        }
        // The clone keeps the stored image independent of the face record.
        light_best_images[colour] = face.alignedImg.clone();
        light_best_score = score;
        refreshed = true;
    }
    Print("FaceDetTrack_Impl:: frame_img.stageflag == LIVE_LIGHT_T select pic module finish\n");
    if (openlog_) {
        char line[512];
        platform_numtext::FormatTo(
            line, sizeof(line),
            "Time[%lld]_Color[%s]_CurrCount[%3d]_BestScore%.2f_CurrScore%.2f_PitchScore%.2f_YawScore%.2f_"
            "\t\t\t\t\t\t\t\t\tClrScore%.2f_OccuScore%.2f_rst[%2d]_R%d_G%d_B%d",
            static_cast<long long>(frame_img.timestamp), colour.c_str(), light_color_count,
            static_cast<double>(light_best_score), static_cast<double>(score), pitch_term, yaw_term,
            static_cast<double>(q.clarity), occ_term, liveness_result_, frame_img.R, frame_img.G, frame_img.B);
        // "_refresh" marks the lines where this colour's best image was replaced.
        if (!AppendLine(light_file, std::string(line) + (refreshed ? "_refresh" : ""))) ++lost_log_writes;
    }
    return 0;
}

} // namespace qmFaceDetTrack
