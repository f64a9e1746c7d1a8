// Face detection and tracking: the two detection roads, the face groups, landmarks and alignment.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"
#include "platform_numtext/numtext.h"

namespace qmFaceDetTrack {

namespace timelib = quillmore_frontend_detect_liveness_module::time;

namespace {

// Used as global_frame_count % 100 in detect_rect_actions. Every 100th frame can force a global
// detection, but only when the front group's id is not 1.
const int kTrackFrequency = 100;
// FirstMatch needs IoU strictly above this value.
const float kOverlapMatch = 0.5f;
// RectCmpRatio reports a jump when the x offset exceeds this many widths of its second rectangle.
const float kPositionJump = 2.0f;
const size_t kGroupLimit = 10;
// The value count of 106 interleaved key points: x at 2·p and y at 2·p+1.
const size_t kKeyPointValues = 212;
// The nine landmarks among the 106 key points.
const int kLandmarkPoints[9] = {64, 68, 72, 78, 82, 33, 39, 36, 42};

// Formats a rectangle as "x y width height" for log lines.
std::string RectText(const cv::Rect& r) {
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
           std::to_string(r.height);
}

// The first group, in container order, that overlaps face by more than the match threshold;
// end() when none does. iou := that group's overlap, else 0.
template <typename Groups>
typename Groups::iterator FirstMatch(const cv::Rect& face, Groups& groups, float& iou) {
    iou = 0.0f;
    // This returns the first group over the threshold, not the best one. isOverlap skips disjoint
    // rectangles before the IoU is computed.
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const cv::Rect& g = it->second.rect;
        if (!FaceDetTrack_Impl::isOverlap(face, g)) continue;
        float inter = 0, uni = 0;
        const float v = FaceDetTrack_Impl::computRectJoinUnion_qm(face, g, inter, uni);
        if (v > kOverlapMatch) {
            iou = v;
            return it;
        }
    }
    return groups.end();
}

} // namespace

bool FaceDetTrack_Impl::RectCmp(const cv::Rect& a, const cv::Rect& b) {
    // Sorts wider faces first. The callers use stable_sort, so faces of equal width keep the
    // detector's order.
    return a.width > b.width;
}

bool FaceDetTrack_Impl::RectCmpRatio(const cv::Rect& a, const cv::Rect& b) {
    // A zero width on either side counts as a jump. Example: a.x=300, b.x=100, b.width=80 gives
    // 200/80 = 2.5 > 2, so the result is true.
    if (a.width == 0 || b.width == 0) return true;
    return std::fabs(static_cast<float>(a.x - b.x)) / static_cast<float>(b.width) > kPositionJump;
}

bool FaceDetTrack_Impl::isOverlap(const cv::Rect& a, const cv::Rect& b) {
    // The inequalities are strict, so rectangles that only touch do not overlap: (0,0,10,10) and
    // (10,0,10,10) give false.
    return b.x < a.x + a.width && a.x < b.x + b.width && b.y < a.y + a.height && a.y < b.y + b.height;
}

float FaceDetTrack_Impl::computRectJoinUnion_qm(const cv::Rect& a, const cv::Rect& b, float& inter, float& uni) {
    const float x0 = static_cast<float>(std::max(a.x, b.x));
    const float x1 = static_cast<float>(std::min(a.x + a.width, b.x + b.width));
    const float y0 = static_cast<float>(std::max(a.y, b.y));
    const float y1 = static_cast<float>(std::min(a.y + a.height, b.y + b.height));
    // Example: (0,0,10,10) and (5,0,10,10) give inter 5·10 = 50 and union 100+100-50 = 150, so the
    // IoU is 0.333. Two empty rectangles give a union of 0 and a result of 0.
    inter = (x1 - x0 > 0 && y1 - y0 > 0) ? (x1 - x0) * (y1 - y0) : 0.0f;
    uni = static_cast<float>(a.width) * a.height + static_cast<float>(b.width) * b.height - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

float FaceDetTrack_Impl::CalJoinUnion(const cv::Rect& face, std::deque<std::pair<int, feature_bisis>>& groups,
                                      int& index) {
    float iou = 0.0f;
    const auto it = FirstMatch(face, groups, iou);
    // index is the position in the deque, or -1 when no group matches.
    index = it == groups.end() ? -1 : static_cast<int>(it - groups.begin());
    return iou;
}

float FaceDetTrack_Impl::CalJoinUnion(const cv::Rect& face, std::map<int, feature_bisis>& groups, int& id) {
    float iou = 0.0f;
    const auto it = FirstMatch(face, groups, iou);
    id = it == groups.end() ? -1 : it->first;
    return iou;
}

// One group follows the first face (the tracker runs in its single-group mode).
int FaceDetTrack_Impl::UpdateFaceGroup(cv::Mat, std::deque<std::pair<int, feature_bisis>>& groups,
                                       std::vector<cv::Rect> faces) {
    // With no faces the groups are left unchanged. The deque only grows when it is empty, and
    // otherwise its front is relabelled and moved.
    if (faces.empty()) return 0;
    if (groups.empty()) {
        feature_bisis g;
        g.rect = faces[0];
        groups.emplace_back(1, g);
    } else {
        groups.front().first = 1;
        groups.front().second.rect = faces[0];
    }
    return 0;
}

// As above: the first group (lowest identifier) becomes group 1 and follows the first face.
int FaceDetTrack_Impl::UpdateFaceGroup(cv::Mat, std::map<int, feature_bisis>& groups, std::vector<cv::Rect> faces) {
    if (faces.empty()) return 0;
    feature_bisis g;
    if (!groups.empty()) {
        // The lowest-key group's data moves to key 1, and any other groups stay in place. For
        // example, keys {0, 5} become {1, 5}.
        g = std::move(groups.begin()->second);
        groups.erase(groups.begin());
    }
    g.rect = faces[0];
    groups[1] = std::move(g);
    return 0;
}

int FaceDetTrack_Impl::FaceDetection(const cv::Mat& image, std::vector<cv::Rect>& faces,
                                     const std::vector<cv::Rect>& regions, bool regions_only) {
    // The capacity clamps maxFaceNumPerImg into [1, kMaxFacesPerImage]. faces is pre-sized so the
    // detector can write into faces.data(), and count goes in as the capacity and comes back as
    // the number found.
    const int n = std::max(1, std::min(m_action_config_.maxFaceNumPerImg, kMaxFacesPerImage));
    faces.assign(static_cast<size_t>(n), cv::Rect());
    const std::clock_t start = std::clock();
    int count = n;
    int r;
    if (regions_only) {
        LogOut("FaceDetTrack_Impl::FaceDetection Local Face Detection");
        // Without a detector, r is -1 and the call fails. regions_only limits the search to the
        // given regions, while the global road passes an empty region list.
        r = faceDetector != nullptr
                ? faceDetector->DoDetection(image, faces.data(), count, nullptr, nullptr, regions, true)
                : -1;
    } else {
        LogOut("FaceDetTrack_Impl::FaceDetection Global Face Detection");
        r = faceDetector != nullptr ? faceDetector->DoDetection(image, faces.data(), count, nullptr, nullptr, {}, false)
                                    : -1;
    }
    if (r != 0) {
        Print("face detection res: " + std::to_string(r) + "\n");
        faces.clear();
        return QM_FACE_DETECTION_FAILED;
    }
    // count is clamped to [0, n], so a detector that reports more than the capacity cannot grow
    // the list.
    faces.resize(static_cast<size_t>(std::max(0, std::min(count, n))));
    const float min_side = liveness_config.min_face_detect;
    // Faces narrower or shorter than min_face_detect are dropped. This can leave the list empty
    // while the call still returns 0.
    faces.erase(std::remove_if(faces.begin(), faces.end(),
                               [min_side](const cv::Rect& f) {
                                   return static_cast<float>(f.width) < min_side ||
                                          static_cast<float>(f.height) < min_side;
                               }),
                faces.end());
    if (openlog_) {
        const std::string line = " Face detect cost time: " +
                                 platform_numtext::ToString(static_cast<double>(std::clock() - start) / 1000000.0) +
                                 " s ";
        LogFile(line);
        Print(line + "\n");
    }
    return 0;
}

// This always fails. Any face whose analysis results lack 212 key-point values therefore makes
// LandmarksAndAlignment fail.
int FaceDetTrack_Impl::FaceKeyPointOne(const cv::Mat&, const cv::Rect&, float*, float&) {
    const std::string line =
        timelib::gettime(0, true, true) + " FaceDetTrack_Impl::FaceKeyPointOne Wrong, no useful modules. ";
    Print(line + "\n");
    LogFile(line);
    return QM_FACE_KEYPOINT_FAILED;
}

cv::Rect FaceDetTrack_Impl::MapBack(const cv::Rect& r) const {
    // Each field is scaled by fscale and truncated: with fscale 2.5, an x of 101 becomes 252.
    return cv::Rect(static_cast<int>(r.x * fscale), static_cast<int>(r.y * fscale), static_cast<int>(r.width * fscale),
                    static_cast<int>(r.height * fscale));
}

int FaceDetTrack_Impl::LandmarksAndAlignment(const cv::Mat& image, const std::vector<cv::Rect>& faces,
                                             const std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results,
                                             std::vector<_QmFrontEndDetFaceInfo>& out, bool action_road) {
    // Only faces that have both a rectangle and an output record are processed.
    const size_t n = std::min(faces.size(), out.size());
    // Landmarks: each face's nine points from its own 106 key points, else the key-point slot.
    cv::Mat gray;
    if (!image.empty()) cv::cvtColor(image, gray, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    std::vector<std::vector<float>> landmarks(n);
    std::vector<float> scores(n, 0.0f);
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
        // The 18 floats are laid out as nine x values then nine y values. This matches the layout
        // CAlignedFace uses with point_num 9.
        if (i < results.size() && results[i].keypoints_vec.size() == kKeyPointValues) {
            const std::vector<float>& kp = results[i].keypoints_vec;
            landmarks[i].resize(18);
            for (int j = 0; j < 9; ++j) {
                landmarks[i][j] = kp[2 * kLandmarkPoints[j]];
                landmarks[i][9 + j] = kp[2 * kLandmarkPoints[j] + 1];
            }
            continue;
        }
        if (!action_road) LogFile(" Kpt noliveness...");
        float points[18] = {0};
        if (FaceKeyPointOne(gray, faces[i], points, scores[i]) != 0) {
            if (action_road) Print("Face key point detection error!\n");
            // The loop keeps going after a failure, so every face is tried, and a single failure
            // fails the call after the loop.
            failed = true;
            continue;
        }
        landmarks[i].assign(points, points + 18);
    }
    if (failed) {
        Print("landmarks detection error.\n");
        LogFile(action_road ? "landmarks detection error." : " landmarks detection error.");
        return QM_FACE_KEYPOINT_FAILED;
    }
    std::vector<cv::Mat> aligned;
    if (aligndet && faceAligner != nullptr) {
        if (!action_road) LogFile(" Alg noliveness...");
        // The ratio from the config is applied on every call, before alignment.
        faceAligner->changeLightWidthRatio(m_action_config_.light_width_ratio);
        // With an empty image, alignment is skipped without an error; each record then gets the
        // "wrong" print and no aligned image.
        if (image.cols > 0 && image.rows > 0) {
            std::vector<std::vector<float>> mapped;
            if (faceAligner->FaceAlignImage(image, landmarks, aligned, mapped) != 0) {
                LogOut(" alignment error.");
                return QM_FACE_ALIGN_FAILED;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        _QmFrontEndDetFaceInfo& rec = out[i];
        rec.landmarks = landmarks[i];
        rec.landmark_num = 9;
        rec.landmark_score = scores[i];
        if (aligndet && i < aligned.size()) {
            rec.alignedImg = aligned[i].clone();
            LogOut("FaceDetTrack_Impl::detect_rect_actions results[i].alignedImg ok...");
        } else {
            Print("FaceDetTrack_Impl::detect_rect_actions results[i].alignedImg wrong...\n");
        }
        // Alignment used the unscaled landmarks, and only the stored copy is moved into
        // original-image coordinates.
        for (float& v : rec.landmarks) v *= fscale;
    }
    return 0;
}

int FaceDetTrack_Impl::detect_rect_actions(cv::Mat image, std::vector<_QmFrontEndDetFaceInfo>& out,
                                           std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results) {
    ++detect_call_count;
    LogOut(" FaceDetTrack_Impl::detect_rect_actions ");
    LogOut("this->face_group_deque.size(): " + std::to_string(face_group_deque.size()));

    std::vector<cv::Rect> faces;
    int r;
    if (!face_group_deque.empty() &&
        (global_frame_count % kTrackFrequency != 0 || face_group_deque.front().first == 1)) {
        LogOut("(this->global_frame_count%track_frequency): " + std::to_string(global_frame_count % kTrackFrequency));
        LogOut("this->face_group_deque[0].first: " + std::to_string(face_group_deque.front().first));
        std::vector<cv::Rect> regions;
        // Each group's rectangle is added when it has not jumped from last_action_rect, and
        // last_action_rect is appended once per group, so it can repeat.
        for (const auto& g : face_group_deque) {
            if (!RectCmpRatio(g.second.rect, last_action_rect)) regions.push_back(g.second.rect);
            regions.push_back(last_action_rect);
        }
        LogOut(" FaceDetTrack_Impl::detect_rect_actions FaceDetection local ");
        // With detection_global_mode set, the regions are built but the detector still searches
        // the whole image.
        r = FaceDetection(image, faces, regions, !m_action_config_.detection_global_mode);
    } else {
        LogOut(" FaceDetTrack_Impl::detect_rect_actions FaceDetection global ");
        r = FaceDetection(image, faces, {}, false);
    }
    // The sort and faceNum come before the error check; on failure faces is empty.
    std::stable_sort(faces.begin(), faces.end(), RectCmp);
    faceNum = static_cast<int>(faces.size());
    LogOut(" FaceDetTrack_Impl::detect_rect_actions liveness this->faceNum: " + std::to_string(faceNum));
    if (r != 0) {
        char line[64];
        std::snprintf(line, sizeof(line), "Face detection error, res: %d\n", r);
        Print(line);
        LogFile("Face detection error, res: " + std::to_string(r));
        face_group_deque.clear();
        out.clear();
        return QM_FACE_DETECTION_FAILED;
    }
    if (faces.empty()) {
        face_group_deque.clear();
        out.clear();
        return QM_FACE_NO_FACE;
    }
    // The anchor is kept only when the new largest face jumped more than two widths on a non-first
    // frame with a set anchor. Example: an anchor at x=100 with width 80 and a new face at x=300
    // keeps the old anchor.
    if (!(RectCmpRatio(faces[0], last_action_rect) && global_frame_count != 0 && last_action_rect.width != 0)) {
        last_action_rect = faces[0];
    }
    UpdateFaceGroup(image, face_group_deque, faces);
    LogOut(" FaceDetTrack_Impl::detect_rect_actions liveness UpdateFaceGroup finish, face_group_deque.size(): " +
           std::to_string(face_group_deque.size()));
    // One record is produced per group rather than per face. Track ids are taken by position from
    // track_id_list, or -1 when absent.
    out.assign(face_group_deque.size(), _QmFrontEndDetFaceInfo());
    for (size_t k = 0; k < out.size(); ++k) {
        out[k].track_id = k < track_id_list.size() ? track_id_list[k] : -1;
        out[k].rect = MapBack(face_group_deque[k].second.rect);
    }
    // Once the deque exceeds the limit, the oldest group is dropped after the records are built.
    if (face_group_deque.size() > kGroupLimit) face_group_deque.pop_front();
    faceNum = static_cast<int>(faces.size());
    ++global_frame_count;
    // Only the largest face is analysed: a second person in view does not fail the frame.
    std::vector<cv::Rect> analysed{faces[0]};
    LogOut(" FaceDetTrack_Impl::detect_rect_actions liveness, kpt/quality using faceNumDet: " +
           std::to_string(analysed.size()) + ", results[0].faceRect: " + RectText(out[0].rect));
    LogOut(" FaceDetTrack_Impl::detect_rect_actions Qual...");
    r = DoFaceQuality(image, analysed, results);
    LogOut(" FaceDetTrack_Impl::detect_rect_actions liveness DoFaceQuality finish ret:" + std::to_string(r));
    if (r != 0) {
        Print(" FaceDetTrack_Impl::detect_rect_actions facequality error.\n");
        return QM_FACE_QUALITY_FAILED;
    }
    // Quality is copied only for indices present in both results and out.
    for (size_t i = 0; i < results.size() && i < out.size(); ++i) FillQualityBlock(results[i], out[i].quality);
    // With key points off, the frame ends successfully here, without landmarks or alignment.
    if (!keyptdet) return 0;
    LogOut(" FaceDetTrack_Impl::detect_rect_actions keyptdet...");
    LogOut(" fscore[0].keypoints_vec.size(): " + std::to_string(results.empty() ? 0 : results[0].keypoints_vec.size()));
    return LandmarksAndAlignment(image, analysed, results, out, true);
}

int FaceDetTrack_Impl::detect_rect_no_liveness(cv::Mat image, std::vector<_QmFrontEndDetFaceInfo>& out,
                                               std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>& results) {
    ++detect_call_count;
    LogOut("FaceDetTrack_Impl::detect_rect_no_liveness Det noliveness...");
    std::vector<cv::Rect> faces;
    // This road always detects over the whole image and keeps no groups.
    int r = FaceDetection(image, faces, {}, false);
    std::stable_sort(faces.begin(), faces.end(), RectCmp);
    faceNum = static_cast<int>(faces.size());
    LogOut("FaceDetTrack_Impl::detect_rect_no_liveness cur_face_rects.size(): " + std::to_string(faceNum));
    if (r != 0 || faces.empty()) {
        // A zero-size last_track_rect marks that no face was found on this frame.
        last_track_rect.width = 0;
        last_track_rect.height = 0;
        out.clear();
        return r != 0 ? QM_FACE_DETECTION_FAILED : QM_FACE_NO_FACE;
    }
    last_track_rect = faces[0];
    out.assign(faces.size(), _QmFrontEndDetFaceInfo());
    for (size_t i = 0; i < faces.size(); ++i) {
        out[i].track_id = i < track_id_list.size() ? track_id_list[i] : -1;
        out[i].rect = MapBack(faces[i]);
    }
    ++global_frame_count;
    // With liveness on, only the largest face is analysed; otherwise every face is.
    const size_t det_num = doliveness ? std::min<size_t>(faces.size(), 1) : faces.size();
    LogOut(" detect_rect_no_liveness this->faceNum: " + std::to_string(faceNum));
    LogOut(" detect_rect_no_liveness faceNumDet: " + std::to_string(det_num));
    std::vector<cv::Rect> analysed(faces.begin(), faces.begin() + static_cast<long>(det_num));
    LogFile(" Qual noliveness...");
    // The full quality routine runs only for liveness without silent liveness.
    r = (doliveness && !dosilencelivness) ? DoFaceQuality(image, analysed, results)
                                          : DoFaceQualityNoliveness(image, analysed, results);
    if (r != 0) {
        LogFile(" facequality error.");
        return QM_FACE_QUALITY_FAILED;
    }
    for (size_t i = 0; i < results.size() && i < out.size(); ++i) FillQualityBlock(results[i], out[i].quality);
    LogOut(" detect_rect_no_liveness results.size(): " + std::to_string(out.size()));
    if (!keyptdet) return 0;
    return LandmarksAndAlignment(image, analysed, results, out, false);
}

} // namespace qmFaceDetTrack
