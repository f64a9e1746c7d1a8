// Frame check after the conversion, the frame-key file and the screen check's loop.
#include "frame_checks.h"

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/frame_cache.h"
#include "facetrack_internal.h"

namespace qmFaceDetTrack {
namespace screencheck {

ScreenTerms ScreenScore(const qmFaceAnalyze::qmFaceAnalyzeResults_t& r) {
    ScreenTerms t;
    // pose[0] is read as yaw and pose[1] as pitch.
    const double yaw = r.pose[0], pitch = r.pose[1];
    // Falls from 1 at 0 degrees to 0 at 40 and below 0 past 40, e.g. pitch 20 gives 1 - 0.25 =
    // 0.75.
    t.pitch = 1.0 - (pitch / 40.0) * (pitch / 40.0);
    t.yaw = 1.0 - (yaw / 40.0) * (yaw / 40.0);
    t.clarity = r.motion_blur;
    t.occlusion = 1.0 - r.occlusion;
    // Weights add up to 10, so terms in 0..1 give a score in 0..1; e.g. pitch 0.75, yaw 1, clarity
    // 0.5, occlusion 0.8 give (0.75 + 2 + 2 + 2.4) / 10 = 0.715.
    t.score = static_cast<float>((t.pitch + 2.0 * t.yaw + 4.0 * t.clarity + 3.0 * t.occlusion) / 10.0);
    return t;
}

bool TurnBreaksAction(int stage, float yaw) {
    // Stage 2 ("left") fails when yaw drops below -18, stage 4 ("right") when it rises above 18;
    // other stages never fail here.
    return (stage == 2 && yaw < -18.0f) || (stage == 4 && yaw > 18.0f);
}

std::string ScreenImageName(const std::string& dir, int reset_count, int index, int stage, const ScreenTerms& t) {
    std::ostringstream name;
    name.imbue(std::locale::classic());
    // The zero fill is dropped after the four-digit reset count and fixed two-decimal output
    // applies to every term, e.g. reset 3, index 2, stage 4 and score 0.5 begin
    // "/No0003_Screen_2_stage4_score0.50".
    name << dir << "/No" << std::setfill('0') << std::internal << std::setw(4) << reset_count << std::setfill(' ')
         << "_Screen_" << index << "_stage" << stage << std::fixed << std::setprecision(2) << "_score" << t.score
         << "_pitch" << t.pitch << "_yaw" << t.yaw << "_clr" << t.clarity << "_occu" << t.occlusion << ".jpg";
    return name.str();
}

} // namespace screencheck

namespace {

std::string Bit(bool b) {
    return b ? "1" : "0";
}

} // namespace

int FaceDetTrack_Impl::CheckConvertedFrame(const cv::Mat& bgr, int64_t timestamp,
                                           std::chrono::steady_clock::time_point started) {
    // The caches are neither read nor changed for an empty frame.
    if (bgr.empty()) return QM_FACE_EMPTY_INPUT;
    // The previous run's keys are loaded from the log folder only while that cache is empty and
    // logging is on.
    if (openlog_ && PreFrameCache.empty()) {
        framecache::LoadFile(log_dir + "/FrameCache.txt", PreFrameCache);
        LogOut("FaceDetTrack_Impl::CheckFrame Init read this->PreFrameCache in, size: " +
               std::to_string(PreFrameCache.size()));
    }
    const uint64_t key = framecache::FrameKey(bgr);
    if (CurrFrameCache.empty()) LogOut("FaceDetTrack_Impl::CheckFrame this->CurrFrameCache is empty");
    // The key is compared against both caches together with the run's match flags and the curr,
    // pre and duplicate counters.
    const framecache::FrameMatch m = framecache::CountRepeat(key, CurrFrameCache, PreFrameCache, is_curr_frame_match,
                                                             is_pre_frame_match, curr_cnt, pre_cnt, duplicate_cnt);
    if (openlog_ && m.compared_curr > 0) {
        const std::string tail = std::to_string(m.compared_curr) + ", is_curr_frame_match: " + Bit(m.curr);
        Print("FaceDetTrack_Impl::CheckFrame checked this->CurrFrameCache.size(): " + tail + "\n");
        LogFile("FaceDetTrack_Impl::CheckFrame this->CurrFrameCache.size(): " + tail);
    }
    if (!PreFrameCache.empty()) {
        LogOut("FaceDetTrack_Impl::CheckFrame checked this->PreFrameCache.size(): " +
               std::to_string(PreFrameCache.size()) + ", is_pre_frame_match: " + Bit(m.pre));
    }
    if (openlog_) {
        const auto cost =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        std::ostringstream fields;
        fields.imbue(std::locale::classic());
        fields << "currSize:" << CurrFrameCache.size() << " ,preSize: " << PreFrameCache.size()
               << ",is_curr_match: " << Bit(m.curr) << ",is_pre_match: " << Bit(m.pre) << ", curr_cnt: " << curr_cnt
               << ", pre_cnt: " << pre_cnt << ",max_duplicate_cnt: " << duplicate_cnt << ",key: " << key
               << ", cost: " << cost << " ms";
        if (!AppendLine(stamp_log_dir + "/FrameCheck.txt", "[" + std::to_string(timestamp) + "] " + fields.str()))
            ++lost_log_writes;
        LogFile("FaceDetTrack_Impl::CheckFrame timestamp[" + std::to_string(timestamp) + "] " + fields.str() +
                ". finished.");
    }
    // A repeated frame does not change the return code; the match results are only logged here.
    return QM_FACE_OK;
}

int FaceDetTrack_Impl::SaveCurrFrameCache() {
    // Without a log folder nothing is written and 0 is returned.
    if (!log_folder_set) return 0;
    const int ret = framecache::SaveFile(log_dir + "/FrameCache.txt", CurrFrameCache);
    LogOut("FaceDetTrack_Impl::SaveCurrFrameCache() this->CurrFrameCache.size(): " +
           std::to_string(CurrFrameCache.size()));
    return ret;
}

int FaceDetTrack_Impl::RunScreenCheck(const std::vector<qmActLiveness::ImageFrame>& samples,
                                      const std::vector<int>& stages, const ScreenAnalyzer& analyze, bool& same) {
    // Both outputs start at -1, which is what any early return leaves behind.
    screen_check_action = -1;
    screen_check_compare = -1.0f;
    // same keeps whatever the caller passed when the input check fails.
    if (samples.empty() || stages.empty() || samples[0].image.empty()) return QM_FACE_EMPTY_INPUT;
    if (m_pLivingDetector_ == nullptr) return QM_FACE_UNINITIALIZED;
    const cv::Mat& ref_image = samples[0].image;
    const cv::Rect ref_rect = samples[0].face_rect;
    same = false;
    bool action = true;
    cv::Mat best_image;
    cv::Rect best_rect(0, 0, 0, 0);
    // Any real score replaces this start value, so the first frame with a face becomes the first
    // best image.
    float best_score = -99999.0f;
    std::ofstream info;
    // If the open fails, every info write below is skipped by its is_open check.
    if (openlog_) OpenLog(info, stamp_log_dir + "/Screen_info.txt", false);

    for (size_t i = 0; i < stages.size(); ++i) {
        cv::Rect face;
        qmFaceAnalyze::qmFaceAnalyzeResults_t result;
        cv::Mat image;
        const int code = analyze(static_cast<int>(i), face, result, image);
        // Frames without a face are skipped; if every frame is skipped, best_image stays empty and
        // best_rect zero for the comparison.
        if (code == QM_FACE_NO_FACE) continue;
        if (code != QM_FACE_OK) {
            Print("ScreenCheck failed: " + std::to_string(code) + "\n");
            // Any other code stops the loop and leaves the outputs at -1.
            return code;
        }
        const screencheck::ScreenTerms terms = screencheck::ScreenScore(result);
        if (openlog_ && save_image_) {
            const std::string name =
                screencheck::ScreenImageName(stamp_log_dir, reset_count, static_cast<int>(i), stages[i], terms);
            bool written = false;
            try {
                written = cv::imwrite(name, image);
            } catch (const cv::Exception&) {
                LogOut("ScreenCheck: cannot write " + name);
            }
            if (!written) ++lost_log_writes;
        }
        // Strictly greater, so of equal scores the first frame is kept.
        if (terms.score > best_score) {
            best_image = image;
            best_rect = face;
            best_score = terms.score;
        }
        const float yaw = result.pose[0];
        if (screencheck::TurnBreaksAction(stages[i], yaw)) {
            action = false;
            if (info.is_open()) info << i << (stages[i] == 2 ? ", left yaw:" : ", right yaw:") << yaw << "\n";
        }
    }
    // The first sample's face is compared with the best-scoring frame's face.
    const float similarity = m_pLivingDetector_->GetTwoFaceSimilarity(ref_image, best_image, ref_rect, best_rect);
    screen_check_action = action ? 1 : 0;
    screen_check_compare = similarity;
    // Both a similarity above 0.4 and no broken turn are needed, e.g. 0.45 with every turn in
    // range gives true.
    same = similarity > 0.4f && action;
    if (info.is_open()) {
        info << "best_face_rect: " << ref_rect.x << " " << ref_rect.y << " " << ref_rect.width << " " << ref_rect.height
             << "\n";
        info << "best_face_screen_rect: " << best_rect.x << " " << best_rect.y << " " << best_rect.width << " "
             << best_rect.height << "\n";
        info << "compare_score: " << similarity << "\n";
    }
    // Closing and checking fail() only when logging catches errors from the final flush of the
    // info file.
    if (openlog_) {
        info.close();
        if (info.fail()) ++lost_log_writes;
    }
    return QM_FACE_OK;
}

} // namespace qmFaceDetTrack
