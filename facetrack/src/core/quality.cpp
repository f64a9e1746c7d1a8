// Face quality step: face analysis per face, with the option set of the road and the stage.
#include <ctime>
#include <string>
#include <vector>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace timelib = quillmore_frontend_detect_liveness_module::time;

namespace {

std::string Stamped(const std::string& line) {
    // Prefixes the current time to a log line.
    return timelib::gettime(0, true, true) + " " + line;
}

} // namespace

int LivenessQualityOptions(int q, bool occlusion, bool sunglass, bool mask, int stage) {
    // Starts from a fixed base set, and each bit of q adds one option bit. For example, q = 9 with
    // occlusion on in stage 3 gives 0x101C00 | 0x100 | 0x80 = 0x101D80; in stage 2 the occlusion
    // bit is dropped, giving 0x101C80.
    int options = 0x101C00;
    // Occlusion needs its config flag and bit 1 and is skipped in stages 2 and 4; sunglasses and
    // mask need their flags, their bits and stage 1.
    if (occlusion && (q & 1) && stage != 2 && stage != 4) options |= 0x100;
    if (sunglass && stage == 1 && (q & 2)) options |= 0x2;
    if (mask && stage == 1 && (q & 4)) options |= 0x40;
    if (q & 8) options |= 0x80;
    if (q & 16) options |= 0x2000;
    if (q & 32) options |= 0x4000;
    if (q & 64) options |= 0x10000;
    if (q & 128) options |= 0x80000;
    return options;
}

void FillQualityBlock(const qmFaceAnalyze::qmFaceAnalyzeResults_t& r, qm_face_quality& q) {
    // Glass code 1 marks glasses and 2 marks sunglasses; any other code leaves both at 0.
    q.glasses = r.glass == 1 ? 1.0f : 0.0f;
    q.sunglasses = r.glass == 2 ? 1.0f : 0.0f;
    q.face_confidence = r.face_confidence;
    q.clarity = r.motion_blur;
    q.brightness = r.brightness;
    // The pose array is read in the order yaw, pitch, roll.
    q.yaw = r.pose[0];
    q.pitch = r.pose[1];
    q.roll = r.pose[2];
    q.mouth_open = r.mouth_open;
    q.eye_open0 = r.eyes_open[0];
    q.eye_open1 = r.eyes_open[1];
    q.skin = r.skin;
    q.mask_score = r.scores.mask;
    q.occlusion_score = r.occlusion;
    q.landmark0 = r.landmark[0];
    q.landmark1 = r.landmark[1];
    q.landmark2 = r.landmark[2];
    q.landmark3 = r.landmark[3];
    q.landmark4 = r.landmark[4];
}

int FaceDetTrack_Impl::DoFaceQuality(const cv::Mat& image, std::vector<cv::Rect>& faces,
                                     std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results) {
    const int q = m_action_config_.liveness_quality_op;
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::clock_t start = std::clock();
        // Faces are analysed one at a time, each as a one-entry list over the full image.
        const FaceAnalysisEngine::FaceList one{{image, faces[i]}};
        const int options = LivenessQualityOptions(q, liveness_config.occlusion, liveness_config.sunglass,
                                                   liveness_config.mask, curr_stage_flag);
        if (openlog_) {
            Print("FaceDetTrack_Impl::DoFaceQuality this->quality_op_from_loadmodel: " +
                  std::to_string(quality_op_from_loadmodel) + "\n");
            Print("FaceDetTrack_Impl::DoFaceQualitym_action_config_.liveness_quality_op:" + std::to_string(q) + "\n");
            Print("FaceDetTrack_Impl::DoFaceQuality libquality op: " + std::to_string(options) + "\n");
            LogFile("FaceDetTrack_Impl::DoFaceQuality this->quality_op_from_loadmodel: " +
                    std::to_string(quality_op_from_loadmodel));
            LogFile("FaceDetTrack_Impl::DoFaceQuality m_action_config_.liveness_quality_op:" + std::to_string(q));
            LogFile("FaceDetTrack_Impl::DoFaceQuality libquality op: " + std::to_string(options));
        }
        std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> found;
        // A missing quality engine is handled as error code -1.
        const int r = faceQuality != nullptr ? faceQuality->AnalyzeFace(one, options, true, &found) : -1;
        if (r != qmFaceAnalyze::QM_FACEANALYZE_OK) {
            Print("face quality error: " + std::to_string(r) + "\n");
            LogFile("face quality error: " + std::to_string(r));
            // The first failing face ends the call; results already pushed for earlier faces stay
            // in results.
            return QM_FACE_QUALITY_FAILED;
        }
        LogOut(Stamped("FaceDetTrack_Impl::DoFaceQuality Liveness Quality " + std::to_string(i) +
                       " cost time: " + platform_numtext::ToString(Seconds(start)) + " s "));
        LogOut(Stamped(" result.size():  " + std::to_string(found.size())));
        if (found.empty()) {
            Print("face quality error, got no result, ret: " + std::to_string(r) + "\n");
            LogFile("face quality error, got no result, ret: " + std::to_string(r));
            return QM_FACE_QUALITY_FAILED;
        }
        // Only the first result for each face is kept. Results are appended and never cleared, so
        // the caller starts with an empty vector.
        results.push_back(found.front());
    }
    return 0;
}

int FaceDetTrack_Impl::DoFaceQualityNoliveness(const cv::Mat& image, std::vector<cv::Rect>& faces,
                                               std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results) {
    // Uses the quality-detection option set, not the liveness one read by DoFaceQuality.
    const int q = m_action_config_.quality_detection_quality_op;
    for (size_t i = 0; i < faces.size(); ++i) {
        const std::clock_t start = std::clock();
        const FaceAnalysisEngine::FaceList one{{image, faces[i]}};
        // silent liveness asks for the skin alone
        const int options = dosilencelivness ? 0x1000 : AnalysisOptionsForMask(q);
        std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> found;
        const int r = faceQuality != nullptr ? faceQuality->AnalyzeFace(one, options, true, &found) : -1;
        // A failed call and an empty result end the loop the same way, with no error line logged.
        if (r != qmFaceAnalyze::QM_FACEANALYZE_OK || found.empty()) return QM_FACE_QUALITY_FAILED;
        results.push_back(found.front());
        LogFile("FaceDetTrack_Impl::DoFaceQualityNoliveness Quality Detection " + std::to_string(i) +
                " cost time: " + platform_numtext::ToString(Seconds(start)) + " s ");
    }
    return 0;
}

} // namespace qmFaceDetTrack
