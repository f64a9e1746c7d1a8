// Per-frame driver: one camera frame through conversion, detection, quality and alignment, with the
// action-liveness step in liveness_step.cpp; the run's log files; reset between runs.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <locale>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"
#include "platform_files/files.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace oslib = quillmore_frontend_detect_liveness_module::os;
namespace timelib = quillmore_frontend_detect_liveness_module::time;

namespace {

// Maps one stage bit to the name used in the log and as the stage's folder name; 0, any bit above
// 1024 and any combination of bits such as 3 fall to "Nothing".
const char* StageName(int flag) {
    switch (flag) {
        case 1:
            return "silence";
        case 2:
            return "left";
        case 4:
            return "right";
        case 8:
            return "blink";
        case 16:
            return "openMouth";
        case 32:
            return "headUp";
        case 64:
            return "headDown";
        case 128:
            return "talk";
        case 256:
            return "shake";
        case 512:
            return "light";
        case 1024:
            return "move";
        default:
            return "Nothing";
    }
}

// One stage bit, or 0 (no stage); any other value is not a liveness stage.
bool IsStageFlag(int flag) {
    // flag & (flag - 1) clears the lowest set bit, so it is zero only for a single bit: 8 & 7
    // gives 0 and is kept, 6 & 5 gives 4 and is refused, whatever the range says.
    return flag == 0 || (flag >= qmActLiveness::LIVENESS_PREPARE && flag <= qmActLiveness::LIVENESS_FACEMOVE &&
                         (flag & (flag - 1)) == 0);
}

// Code of a frame whose stage flag is not a stage: the interface's code for a bad argument.
constexpr int kBadStageFlag = QM_FACE_UNINITIALIZED;

} // namespace

// CLOCK_REALTIME follows the wall clock, so differences between two calls can jump if the system
// time is changed.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// std::clock measures processor time of the whole process, not elapsed time, so a frame that waits
// shows less than its wall-clock cost.
double Seconds(std::clock_t since) {
    return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC;
}

// Paths longer than the system allows are not used.
bool UsablePath(const std::string& path) {
    // PATH_MAX counts the terminating null, hence the strict comparison.
    return !path.empty() && path.size() < PATH_MAX;
}

// Always appends, never truncates; the stream is closed before the check so that a failed final
// flush also shows in fail().
bool AppendLine(const std::string& path, const std::string& line) {
    std::ofstream f;
    if (!OpenLog(f, path, false)) return false;
    f << line << "\n";
    f.close();
    return !f.fail();
}

// The file is first opened as a descriptor by the platform helper, which refuses anything but a
// regular file; the stream is then bound to that same file.
bool OpenLog(std::ofstream& f, const std::string& path, bool truncate) {
    if (!UsablePath(path)) return false;
    std::string error;
    const int fd = platform_files::OpenRegularForWriting(path, truncate, error);
    // A negative descriptor means the helper refused or failed; the error text is not used.
    if (fd < 0) return false;
    // The stream opens the file this descriptor holds, whatever the path names by now.
    const std::ios::openmode mode = truncate ? std::ios::out | std::ios::trunc : std::ios::app;
    f.open("/proc/self/fd/" + std::to_string(fd), mode);
    // The plain path is tried only when /proc/self/fd does not exist at all, not when the /proc
    // open merely failed.
    if (!f.is_open() && ::access("/proc/self/fd", F_OK) != 0) f.open(path, mode);
    ::close(fd);
    // The C locale keeps numbers written as plain digits with a dot, whatever the process locale
    // is.
    f.imbue(std::locale::classic());
    return f.is_open();
}

// Written once per path: an existing file is left untouched, so within one stamped log folder only
// the first stage's values are kept.
void FaceDetTrack_Impl::WriteParametersFile(const std::string& path) {
    if (oslib::exists(path)) return;
    std::ofstream f;
    // Every failed open or write is counted in lost_log_writes instead of being reported to the
    // caller.
    if (!OpenLog(f, path, true)) {
        ++lost_log_writes;
        return;
    }
    const ActionConfig& a = m_action_config_;
    const LivenessConfig& l = liveness_config;
    f << "m_param.anti_hijacking: " << a.anti_hijacking << "\n"
      << "m_param.maxFaceNumPerImg: " << a.maxFaceNumPerImg << "\n"
      << "m_param.perfmonLevel: " << a.perfmonLevel << "\n"
      << "m_param.liveness_quality_op: " << a.liveness_quality_op << "\n"
      << "m_param.quality_detection_quality_op:" << a.quality_detection_quality_op << "\n"
      << "m_param.save_picture_for_back_end:" << a.save_picture_for_back_end << "\n"
      << "m_param.face_missing_interval: " << a.face_missing_interval << "\n"
      << "m_param.light_delay_frame: " << a.light_delay_frame << "\n"
      << "m_param.light_min_number_of_frames: " << a.light_min_number_of_frames << "\n"
      << "m_param.detection_global_mode: " << a.detection_global_mode << "\n"
      << "m_param.antihook: " << a.antihook << "\n"
      << "m_param.light_width_ratio: " << a.light_width_ratio << "\n"
      << "m_param.maximum_message_size: " << a.maximum_message_size << "\n"
      << "m_param.send_image_when_liveness_failed: " << a.send_image_when_liveness_failed << "\n";
// #field turns the member name into text, so LC_LINE(min_face) writes
// "m_param.liveness_config.min_face: " followed by its value.
#define LC_LINE(field) f << "m_param.liveness_config." #field ": " << l.field << "\n"
    LC_LINE(attack_op);
    LC_LINE(zero_action);
    LC_LINE(strict_action);
    LC_LINE(light_strict_action);
    LC_LINE(spooflevel);
    LC_LINE(min_brightness);
    LC_LINE(max_brightness);
    LC_LINE(min_face);
    LC_LINE(max_face);
    LC_LINE(light_min_face);
    LC_LINE(light_max_face);
    LC_LINE(left_margin);
    LC_LINE(right_margin);
    LC_LINE(top_margin);
    LC_LINE(bottom_margin);
    LC_LINE(yaw_thres);
    LC_LINE(pitch_thres);
    LC_LINE(roll_thres);
    LC_LINE(occlusion);
    LC_LINE(stable);
    LC_LINE(mask);
    LC_LINE(sunglass);
    LC_LINE(flow_thres);
    LC_LINE(occ_thres);
    LC_LINE(clarity_thres);
    LC_LINE(mask_thres);
    LC_LINE(border_thres);
    LC_LINE(mask_attack_thres);
    LC_LINE(texture_thres);
    LC_LINE(texture3d_thres);
    LC_LINE(paper_thres);
    LC_LINE(mask3d_thres);
    LC_LINE(card_thres);
    LC_LINE(headyaw_max_thres);
    LC_LINE(face_move_thres);
    LC_LINE(eye_motion_thres);
    LC_LINE(eye_motion_times);
    LC_LINE(mouth_motion_thres);
    LC_LINE(mouth_motion_times);
    LC_LINE(eye_strict_check);
    LC_LINE(mouth_strict_check);
    LC_LINE(eye_open_thres);
    LC_LINE(eye_close_thres);
    LC_LINE(mouth_open_thres);
    LC_LINE(mouth_close_thres);
    LC_LINE(headyaw_change_thres);
#undef LC_LINE
    // Closing before checking fail() catches errors from the final flush.
    f.close();
    if (f.fail()) ++lost_log_writes;
}

// Public entry for one frame; all the work is in DetectFrame, this wrapper only turns
// std::exception into a return code.
int FaceDetTrack_Impl::activeliveness_Detect(qm_image& frame_img, std::vector<qm_face>& det_result, int op) {
    try {
        return DetectFrame(frame_img, det_result, op);
    } catch (const std::exception& e) {
        // no exception leaves the frame: the call reports a failed detection
        LogOut(std::string(" Exception:: ") + e.what());
        // The caller never sees a partly filled result or a stale liveness value after an
        // exception.
        det_result.clear();
        liveness_result_ = 0;
        return QM_FACE_DETECTION_FAILED;
    }
}

void FaceDetTrack_Impl::LogFrameStart(int op, size_t result_count) {
    bool opened = false;
    {
        // The lock covers only the open, so two frames cannot both open process.txt; the LogFile
        // calls below run outside it.
        std::lock_guard<std::mutex> lock(process_log_mutex);
        // opened is true only on the call that actually opened the file, which picks the "new
        // Start" lines; every later frame logs "go on".
        if (!process_log.is_open() && UsablePath(log_dir + "/process.txt")) {
            opened = OpenLog(process_log, log_dir + "/process.txt", false);
        }
    }
    if (opened) {
        LogFile("FaceDetTrack_Impl::activeliveness_Detect new Start....... ");
        LogFile("FaceDetTrack_Impl::activeliveness_Detect new logpath....... " + stamp_log_dir);
    } else {
        LogFile("FaceDetTrack_Impl::activeliveness_Detect go on Start....... ");
        LogFile("FaceDetTrack_Impl::activeliveness_Detect go on logpath....... " + stamp_log_dir);
    }
    LogFile("FaceDetTrack_Impl::time :  " + timelib::gettime(0, true, true));
    LogFile("FaceDetTrack_Impl::this->frame_img_width :  " + std::to_string(frame_img_width));
    LogFile("FaceDetTrack_Impl::this->frame_img_height :  " + std::to_string(frame_img_height));
    LogFile("FaceDetTrack_Impl::op :  " + std::to_string(op) + ", det_result.size(): " + std::to_string(result_count));
    // The object's address as an integer tells apart lines written by different instances into the
    // same log.
    LogFile("FaceDetTrack_Impl::p :  " + std::to_string(reinterpret_cast<uintptr_t>(this)));
}

int FaceDetTrack_Impl::RefuseUnsupported(int op, int stage) {
    // Action liveness and silent liveness in one op are refused together; SetStepSwitches relies
    // on never seeing both.
    if ((op & QM_FACE_LIVENESS) && (op & QM_FACE_SILENT_LIVENESS)) {
        const std::string line = "FaceDetTrack_Impl::activeliveness_Detect op [" + std::to_string(op) + "] not support";
        Print(line + "\n");
        LogFile(line);
        return QM_FACE_SWITCHED_OFF;
    }
    // Stage 512 ("light") is checked only when antihook is on.
    if (stage == 512 && !m_action_config_.antihook) {
        const std::string line = "FaceDetTrack_Impl::activeliveness_Detect can not check light stage";
        Print(line + "\n");
        LogFile(line);
        return QM_FACE_SWITCHED_OFF;
    }
    return 0;
}

void FaceDetTrack_Impl::EnterStage(const qm_image& frame_img, int64_t start_ms) {
    const int stage = frame_img.stageflag;
    // Current flag and name are updated on every frame, before the early return for an unchanged
    // stage.
    curr_stage_flag = stage;
    curr_stage_name = StageName(stage);
    LogOut("FaceDetTrack_Impl::activeliveness_Detect frame_img.stageflag: " + std::to_string(stage) +
           ", color: " + get_light_color(frame_img.R, frame_img.G, frame_img.B) + ". transform finished");
    // The rest runs once per stage change: a repeated flag leaves the lists and counters as they
    // are.
    if (stage == last_stage_flag_mem_) return;
    LogOut(" Init a new stage : " + curr_stage_name);
    const int64_t t = NowMs();
    // The detector is told about the new stage only when one is loaded; the bookkeeping below
    // happens either way.
    if (m_pLivingDetector_ != nullptr) m_pLivingDetector_->InitStage(static_cast<qmActLiveness::LIVENESS_TYPE>(stage));
    // liveness_result_ still holds the previous frame's result here, since DetectFrame clears it
    // only after this call, so each entry records how the stage before ended.
    action_stage_result_list.push_back(liveness_result_);
    action_stage_list.push_back(stage);
    action_stage_time_list.push_back(t);
    LogOut("FaceDetTrack_Impl::activeliveness_Detect  this->last_stage_flag_mem_: " +
           std::to_string(last_stage_flag_mem_) + ", frame_img.stageflag: " + std::to_string(stage) +
           " finished. cost_time: " + std::to_string(NowMs() - start_ms));
    // Resetting stage_frame_count makes the next frame count as the stage's first, which triggers
    // PrepareStageFolders.
    last_stage_flag_mem_ = stage;
    global_frame_count = 0;
    stage_frame_count = 0;
}

void FaceDetTrack_Impl::PrepareStageFolders(int64_t start_ms) {
    // The parameters file lands in the run folder, not in the stage folder.
    WriteParametersFile(stamp_log_dir + "/parameters.txt");
    const std::string stage_dir = stamp_log_dir + "/" + curr_stage_name;
    if (UsablePath(stage_dir)) make_dir(stage_dir);
    const timelib::TimeData now = timelib::gettime(true);
    char tail[96];
    // Tail is year_month_day_hour_minute_second and "No" with the reset count padded to four
    // digits, e.g. reset_count 7 gives "No0007"; each run and stage gets its own image folder.
    std::snprintf(tail, sizeof(tail), "/%d_%02d_%02d_%02d_%02d_%02d_No%04d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second, reset_count);
    image_dir = stage_dir + tail;
    // make_dir is skipped for paths that are too long, so image_dir may name a folder that does
    // not exist; ConvertFrame checks for it before saving.
    if (UsablePath(image_dir)) make_dir(image_dir);
    LogOut("FaceDetTrack_Impl::activeliveness_Detect: key para stored finished. cost_time: " +
           std::to_string(NowMs() - start_ms));
}

int FaceDetTrack_Impl::ConvertFrame(const qm_image& frame_img, int op, cv::Mat& clr_img, cv::Mat& clr_img_ori,
                                    int64_t start_ms) {
    // A nonzero conversion code is passed back unchanged as the frame's result.
    const int conv = Image2BGR(frame_img, clr_img);
    if (conv != 0) {
        Print("FaceDetTrack_Impl::activeliveness_Detect: Image2BGR failed\n");
        return conv;
    }
    if (clr_img.empty()) {
        Print("FaceDetTrack_Impl::activeliveness_Detect: clr_img is empty\n");
        return QM_FACE_EMPTY_INPUT;
    }
    if (openlog_) Print("FaceDetTrack_Impl::activeliveness_Detect: Image2BGR finished to get in TransformImg()\n");
    const std::clock_t transform_clock = std::clock();
    // TransformImg fills both images from the converted frame using its angle and mirror flags;
    // its return value is kept in fscale and reset to 1 by reset().
    fscale = TransformImg(clr_img, clr_img_ori, frame_img.angle, frame_img.mirror, m_action_config_.perfmonLevel);
    if (clr_img.empty() || clr_img_ori.empty()) {
        Print("FaceDetTrack_Impl::activeliveness_Detect: clr_img_ori directly from frame_img.data is empty\n");
        return QM_FACE_EMPTY_INPUT;
    }
    LogOut("FaceDetTrack_Impl::activeliveness_Detect TransformImg() func out. cost_time: " +
           std::to_string(NowMs() - start_ms));
    // Frames are saved only for action liveness, when images are not kept for the back end, and
    // only into an image folder that exists.
    if (save_image_ && (op & QM_FACE_LIVENESS) && !m_action_config_.save_picture_for_back_end &&
        oslib::exists(image_dir)) {
        SaveFrameImage(frame_img, clr_img_ori);
    }
    // Processor seconds since just before TransformImg, so conversion time is not included.
    LogOut(" Tranform image cost time: " + platform_numtext::ToString(Seconds(transform_clock)) + " s ");
    return 0;
}

void FaceDetTrack_Impl::SaveFrameImage(const qm_image& frame_img, const cv::Mat& image) {
    char name[96];
    const long long ts = static_cast<long long>(frame_img.timestamp);
    // Light-stage frames carry the screen colour in the name; %06lld pads the timestamp, e.g. 42
    // gives "/000042.jpg".
    if (frame_img.stageflag == 512) {
        std::snprintf(name, sizeof(name), "/%06lld_%s.jpg", ts,
                      get_light_color(frame_img.R, frame_img.G, frame_img.B).c_str());
    } else {
        std::snprintf(name, sizeof(name), "/%06lld.jpg", ts);
    }
    const std::string path = image_dir + name;
    // The short-circuit skips imwrite for a path that is too long; either failure is counted,
    // nothing is returned.
    if (!UsablePath(path) || !cv::imwrite(path, image)) ++lost_log_writes;
}

void FaceDetTrack_Impl::SetStepSwitches(int op, int stage) {
    // Tracking is used only together with action liveness.
    using_track = (op & QM_FACE_TRACK) && (op & QM_FACE_LIVENESS);
    // The light stage forces keypoints and alignment on whatever op asks for.
    keyptdet = (op & QM_FACE_KEYPT) || (op & QM_FACE_ALIGNED) || stage == 512;
    aligndet = (op & QM_FACE_ALIGNED) || stage == 512;
    // The silent-liveness test here cannot change the result after RefuseUnsupported, which
    // already refuses both bits together.
    doliveness = (op & QM_FACE_LIVENESS) && !(op & QM_FACE_SILENT_LIVENESS);
    doquality = (op & QM_FACE_QUALITY) != 0;
    dosilencelivness = (op & QM_FACE_SILENT_LIVENESS) != 0;
    // The switches are always set; only their logging depends on openlog_.
    if (!openlog_) return;
    const struct {
        const char* name;
        bool value;
    } switches[] = {{"dosilencelivness", dosilencelivness},
                    {"doquality", doquality},
                    {"doliveness", doliveness},
                    {"aligndet", aligndet},
                    {"keyptdet", keyptdet},
                    {"using_track", using_track}};
    for (const auto& s : switches) {
        const std::string line = std::string("FaceDetTrack_Impl:: ") + s.name + ": " + (s.value ? "1" : "0") + " ";
        Print(line + "\n");
        LogFile(line);
    }
    Print("FaceDetTrack_Impl:: &op finished\n");
}

int FaceDetTrack_Impl::DetectFaces(const cv::Mat& clr_img, int op, int stage,
                                   std::vector<_QmFrontEndDetFaceInfo>& infos,
                                   std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results) {
    const std::clock_t detect_clock = std::clock();
    int ret;
    // Stage 1 ("silence") uses the detector without actions even when the liveness bit is set.
    if ((op & QM_FACE_LIVENESS) && stage != 1) {
        LogOut(" detect_rect_actions()  with liveness......");
        ret = detect_rect_actions(clr_img, infos, results);
    } else {
        LogOut(" detect_rect_no_liveness().......");
        ret = detect_rect_no_liveness(clr_img, infos, results);
    }
    // faceNum is the member count of faces, which can differ from the number of entries in infos.
    LogOut(" faceNum: " + std::to_string(faceNum));
    LogOut(" Det face size:" + std::to_string(infos.size()));
    LogOut(" detect_rect cost_time:" + platform_numtext::ToString(Seconds(detect_clock)));
    return ret;
}

int FaceDetTrack_Impl::FaceMissing(int op, int stage, int64_t ts, std::vector<qm_face>& det_result) {
    // Without action liveness a missing face is reported at once; the missing-face timer is used
    // only for liveness.
    if (!(op & QM_FACE_LIVENESS)) return QM_FACE_NO_FACE;
    if (openlog_) Print("FaceDetTrack_Impl:: face missing dealing\n");
    ++face_missing_count;
    // The first missing frame of a series starts the timer.
    if (face_missing_count == 1) face_missing_since = ts;
    // The absolute difference keeps the gap positive even when timestamps run backwards.
    const int64_t gap = ts >= face_missing_since ? ts - face_missing_since : face_missing_since - ts;
    // Example: interval 1000, missing since 5000, now 6200: gap 1200 exceeds it, so the timer
    // restarts and NO_FACE is returned; stage 1 never reaches this.
    if (gap > m_action_config_.face_missing_interval && stage != 1) {
        face_missing_since = ts;
        face_missing_count = 0;
        Print("no face detected\n");
        return QM_FACE_NO_FACE;
    }
    // A short gap is tolerated: the call succeeds with an empty result and no liveness value.
    det_result.clear();
    liveness_result_ = 0;
    return 0;
}

void FaceDetTrack_Impl::StoreFaceRects(const std::vector<_QmFrontEndDetFaceInfo>& infos, int64_t ts,
                                       std::vector<qm_face>& det_result) {
    if (openlog_) Print("FaceDetTrack_Impl:: face missing deal finished\n");
    // Bounded by both counts, a negative faceNum counting as 0: with one entry in infos and
    // faceNum 3, one record is written.
    const size_t found = std::min(infos.size(), static_cast<size_t>(std::max(faceNum, 0)));
    det_result.assign(found, qm_face());
    for (size_t i = 0; i < found; ++i) {
        det_result[i].track_id = infos[i].track_id;
        det_result[i].rect = {infos[i].rect.x, infos[i].rect.y, infos[i].rect.width, infos[i].rect.height};
    }
    // Any found face ends the current missing-face series.
    if (faceNum > 0) {
        face_missing_count = 0;
        face_missing_since = ts;
    }
}

void FaceDetTrack_Impl::FillFaceRecords(const std::vector<_QmFrontEndDetFaceInfo>& infos,
                                        std::vector<qm_face>& det_result) {
    LogOut("FaceDetTrack_Impl:: faceQuality score transform finished");
    // Bounded by both sizes, so entries in infos beyond faceNum are ignored.
    for (size_t i = 0; i < infos.size() && i < det_result.size(); ++i) {
        const _QmFrontEndDetFaceInfo& info = infos[i];
        qm_face& face = det_result[i];
        face.filled = 1;
        face.keypt.num = 9;
        // The landmark score is truncated to an integer.
        face.keypt.score = static_cast<int>(info.landmark_score);
        // Only an 18-value landmark list is copied: the first nine values are x, the next nine y;
        // otherwise the points are left as they were.
        if (info.landmarks.size() == 18) {
            for (int j = 0; j < 9; ++j) face.keypt.points[j] = {info.landmarks[j], info.landmarks[9 + j]};
        }
        face.pose = {info.quality.pitch, info.quality.yaw, info.quality.roll};
        const cv::Mat& al = info.alignedImg;
        // Only a continuous 8-bit, 3-channel image is copied, and only when its bytes fit the
        // fixed buffer, e.g. 112 x 112 x 3 = 37632 bytes; anything else leaves the aligned block
        // untouched and logs a warning.
        if (!al.empty() && al.isContinuous() && al.type() == CV_8UC3 &&
            al.total() * al.elemSize() <= sizeof(face.aligned.data)) {
            std::memcpy(face.aligned.data, al.data, al.total() * al.elemSize());
            face.aligned.width = al.cols;
            face.aligned.height = al.rows;
            face.aligned.channels = al.channels();
        } else {
            LogOut("HIGH WARNING:: FaceDetTrack_Impl:: faceQuality, got no alignedImg. ");
        }
        face.quality = info.quality;
    }
    if (openlog_) Print("FaceDetTrack_Impl:: det_result score transform finished\n");
}

int FaceDetTrack_Impl::DetectFrame(qm_image& frame_img, std::vector<qm_face>& det_result, int op) {
    const int64_t start_ms = NowMs();
    const std::clock_t start_clock = std::clock();
    const int stage = frame_img.stageflag;
    const int64_t ts = frame_img.timestamp;

    // Refused before the flag is stored, cast to a stage or handed on.
    if (!IsStageFlag(stage)) {
        LogOut("FaceDetTrack_Impl::activeliveness_Detect stageflag [" + std::to_string(stage) + "] not support");
        return kBadStageFlag;
    }

    // 1-3: motion samples, frame size, process log.
    std::vector<ImuNodePtr> imu = group_imu_data(stage, ts);
    frame_img_width = frame_img.width;
    frame_img_height = frame_img.height;
    if (openlog_) LogFrameStart(op, det_result.size());

    // 4-8: refused combinations, stage bookkeeping.
    int ret = RefuseUnsupported(op, stage);
    if (ret != 0) return ret;
    EnterStage(frame_img, start_ms);
    // Cleared after EnterStage so the stage lists record the previous frame's result.
    liveness_result_ = 0;

    // 9-11.
    if (!init_finished) {
        Print("activeliveness_Detect: initialization not finished.\n");
        return QM_FACE_DETECTOR_NOT_LOADED;
    }
    ++stage_frame_count;
    LogOut("FaceDetTrack_Impl::activeliveness_Detect reset count: " + std::to_string(reset_count));
    LogOut("FaceDetTrack_Impl::activeliveness_Detect stage_frame_count: " + std::to_string(stage_frame_count));
    // Folders and the parameters file are prepared only on a stage's first frame and only when
    // logging is on.
    if (stage_frame_count <= 1 && openlog_) PrepareStageFolders(start_ms);

    // 12-13: conversion and transform.
    cv::Mat clr_img, clr_img_ori;
    ret = ConvertFrame(frame_img, op, clr_img, clr_img_ori, start_ms);
    if (ret != 0) return ret;
    cv::Mat gray_ori;
    // The grey copy is made from clr_img_ori, which the action liveness step receives alongside
    // it.
    cv::cvtColor(clr_img_ori, gray_ori, cv::COLOR_BGR2GRAY);

    // 14: anti-hijacking.
    if (m_action_config_.anti_hijacking) {
        // Both orientations of 640 x 480 are accepted.
        const bool size_ok =
            (clr_img.cols == 640 && clr_img.rows == 480) || (clr_img.cols == 480 && clr_img.rows == 640);
        if (clr_img.channels() != 3 || !size_ok) {
            // The call returns success with an empty result; -9 in liveness_result_ is the only
            // sign of the refusal.
            liveness_result_ = -9;
            det_result.clear();
            return 0;
        }
        if (openlog_) Print("FaceDetTrack_Impl:: anti_hijacking finished\n");
    }

    // 15-17: step switches, detection, no face.
    SetStepSwitches(op, stage);
    // infos starts with one default entry, not empty.
    std::vector<_QmFrontEndDetFaceInfo> infos(1);
    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> results;
    ret = DetectFaces(clr_img, op, stage, infos, results);
    // NO_FACE is handled entirely by FaceMissing, which may turn it into success.
    if (ret == QM_FACE_NO_FACE) return FaceMissing(op, stage, ts, det_result);

    // 18-21: records of the faces found.
    StoreFaceRects(infos, ts, det_result);
    if (ret != 0) return ret;
    LogOut("FaceDetTrack_Impl:: det_result stored finished");
    LogOut("FaceDetTrack_Impl:: det_result.size(): " + std::to_string(det_result.size()));
    FillFaceRecords(infos, det_result);

    // 22: silent liveness.
    if (dosilencelivness && !infos.empty() && !det_result.empty()) {
        const float skin = infos[0].quality.skin;
        // Skin below 0.4 is scaled onto 0 to 0.5, e.g. 0.2 gives 0.25; from 0.4 upward the score
        // jumps to 1.
        det_result[0].liveness.score = skin < 0.4f ? skin * 0.5f / 0.4f : 1.0f;
    }

    // 23: action liveness.
    if (!infos.empty() && (op & QM_FACE_LIVENESS) && stage != 0 && m_pLivingDetector_ != nullptr) {
        ret = ActionLiveness(frame_img, infos[0], clr_img_ori, gray_ori, imu, start_ms);
        if (ret != 0) return ret;
    }

    // 24.
    LogFile(" Info:: qmFaceDetectTrack cost time: " + platform_numtext::ToString(Seconds(start_clock)) + " s ");
    LogFile(" Info:: qmFaceDetectTrack cost_time: " + std::to_string(NowMs() - start_ms) + " ms ");
    LogFile(" Info:: qmFaceDetectTrack Return...");
    return 0;
}

void FaceDetTrack_Impl::reset() {
    // The count goes into image folder names ("No%04d") and the screen image names, so each run's
    // files stay apart.
    ++reset_count;
    if (openlog_) {
        LogFile("");
        LogFile("FaceDetTrack_Impl::reset function: " + std::to_string(reset_count));
        LogFile("FaceDetTrack_Impl::reset curr stage name: " + curr_stage_name);
        LogFile("");
    }
    action_stage_list.clear();
    action_stage_result_list.clear();
    action_stage_time_list.clear();
    best_img_score = 0.0f;
    last_stage_flag_mem_ = 0;
    curr_stage_flag = 0;
    global_frame_count = 0;
    stage_frame_count = 0;
    last_track_rect = cv::Rect();
    action_pass_count = 0;
    duplicate_cnt = 0;
    pre_cnt = 0;
    curr_cnt = 0;
    // The finished run's frame keys become the previous cache only when it has any, so an empty
    // run keeps the older previous cache.
    if (!CurrFrameCache.empty()) {
        PreFrameCache = CurrFrameCache;
        CurrFrameCache.clear();
    }
    face_group_deque.clear();
    fscale = 1.0f;
    face_missing_count = 0;
    light_best_images.clear();
    lightliveness_color_list.clear();
    // a new run lists its first colour and keeps its image, whatever the last run ended with
    last_light_color.clear();
    curr_light_color.clear();
    light_color_count = 0;
    // -1 lets any real score replace the light stage's best image.
    light_best_score = -1.0f;
    eye_attention_idx = -1;
    if (BackEndMessage != nullptr && BackEndMessageLen > 0) {
        // snprintf writes at most BackEndMessageLen bytes including the terminating null, so a
        // short buffer gets a cut-off message.
        std::snprintf(BackEndMessage, static_cast<size_t>(BackEndMessageLen), "%s", "only_after_reset");
    }
}

} // namespace qmFaceDetTrack
