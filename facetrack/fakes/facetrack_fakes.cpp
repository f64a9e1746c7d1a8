// Scripted engines for tests and the tools' stand-ins.
#include "facetrack_fakes.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>

namespace qmFaceDetTrack {
namespace fakes {

// Sets five liveness thresholds. Every other field keeps its LivenessConfig default.
LivenessConfig FacadeDefaults() {
    LivenessConfig c;
    c.min_brightness = 0.25f;
    c.min_face = 200.0f;
    c.clarity_thres = 0.6f;
    c.headyaw_max_thres = 25.0f;
    c.face_move_thres = 0.7f;
    return c;
}

namespace {

// Relative positions of the key points the driver reads: nine landmarks at 64, 68, 72, 78, 82,
// 33, 39, 36, 42 (nose, first eye, second eye, mouth).
struct TemplatePoint {
    // index is the key point's number in the 106-point list, and x and y are fractions of the box
    // width and height.
    int index;
    float x, y;
};
// Each entry places one point inside the box. For example, index 64 at (0.50, 0.55) of a 100 x 100
// box at the origin lands at (50, 55).
const TemplatePoint kNamed[] = {
    {64, 0.50f, 0.55f}, {68, 0.28f, 0.40f}, {72, 0.36f, 0.40f}, {78, 0.64f, 0.40f}, {82, 0.72f, 0.40f},
    {33, 0.42f, 0.76f}, {39, 0.58f, 0.76f}, {36, 0.46f, 0.72f}, {42, 0.54f, 0.72f},
};

} // namespace

// Builds a result that reads as a frontal, open-eyed, bright, sharp, unmasked face. Fields not set
// here keep the record defaults, such as -1 for age and gender. With keypoints, 212 floats hold
// 106 interleaved (x, y) pairs.
qmFaceAnalyze::qmFaceAnalyzeResults_t FrontalFace(const cv::Rect& box, bool keypoints) {
    qmFaceAnalyze::qmFaceAnalyzeResults_t r;
    r.glass = 0;
    r.occlusion = 0.0f;
    r.face_confidence = 0.99f;
    r.pose[0] = r.pose[1] = r.pose[2] = 0.0f;
    r.skin = 0.9f;
    r.eyes_open[0] = r.eyes_open[1] = 0.9f;
    r.mouth_open = 0.05f;
    r.brightness = 0.5f;
    r.motion_blur = 1.0f;
    r.clarity = 1.0f;
    r.scores.mask = 0.0f;
    if (keypoints) {
        r.keypoints_vec.resize(212);
        // the other points on an ellipse inside the box
        for (int p = 0; p < 106; ++p) {
            // Points sit on an ellipse centred in the box with radii 0.45 of its sides. For a box
            // (0, 0, 100, 100), p = 0 gives (95, 50).
            const double a = 2.0 * 3.14159265358979 * p / 106.0;
            r.keypoints_vec[2 * p] = static_cast<float>(box.x + box.width * (0.5 + 0.45 * std::cos(a)));
            r.keypoints_vec[2 * p + 1] = static_cast<float>(box.y + box.height * (0.5 + 0.45 * std::sin(a)));
        }
        // The named points overwrite their ellipse points, so this loop must run after the one
        // above.
        for (const TemplatePoint& t : kNamed) {
            r.keypoints_vec[2 * t.index] = box.x + box.width * t.x;
            r.keypoints_vec[2 * t.index + 1] = box.y + box.height * t.y;
        }
    }
    return r;
}

// Converts through I420 and interleaves V then U after the Y plane. 640 x 480 gives 307200 + 2 *
// 76800 = 460800 bytes. Width and height must be even for the I420 step.
std::vector<unsigned char> NV21Bytes(const cv::Mat& bgr) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const size_t y = static_cast<size_t>(bgr.cols) * bgr.rows;
    const size_t q = y / 4;
    std::vector<unsigned char> out(y + 2 * q);
    const unsigned char* p = i420.ptr<unsigned char>(0);
    std::copy(p, p + y, out.begin());
    for (size_t i = 0; i < q; ++i) {
        out[y + 2 * i] = p[y + q + i]; // V
        out[y + 2 * i + 1] = p[y + i]; // U
    }
    return out;
}

namespace {

// Appends, dropping the oldest entries beyond keep.
template <typename T, typename V>
void Record(std::vector<T>& list, V&& value, size_t keep) {
    // keep 0 turns recording off. Otherwise size - keep + 1 oldest entries are dropped before the
    // append: with keep 3 and three entries, one is dropped and the list stays at 3.
    if (keep == 0) return;
    if (list.size() >= keep) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - keep + 1));
    list.push_back(std::forward<V>(value));
}

// Every call logs its name into state shared with the test, and the fields of that state script
// the results.
class Detector : public FaceDetectorEngine {
public:
    explicit Detector(std::shared_ptr<DetectorState> s) : s_(std::move(s)) {}
    // The directory and mode are stored before the scripted throw, so a test can see what was
    // requested even when loading fails.
    int LoadModel(const std::string& dir, int mode, const char*, const std::vector<int>&) override {
        Record(s_->calls, std::string("LoadModel"), s_->keep);
        s_->loaded_dir = dir;
        s_->loaded_mode = mode;
        if (s_->throw_on_load) throw std::runtime_error("err >0");
        return s_->load_result;
    }
    bool Empty() override {
        Record(s_->calls, std::string("Empty"), s_->keep);
        return s_->empty;
    }
    int SetParam(const PARAM_DET_CAS_DL& param) override {
        Record(s_->calls, std::string("SetParam"), s_->keep);
        Record(s_->params, param, s_->keep);
        return 0;
    }
    // The call is recorded, and a per-frame box list is consumed, before any check. Scripted
    // frames therefore advance by one on every call, including failing ones. On entry count is the
    // capacity of rects; on return it is the number written, and it is 0 on any error.
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                    const std::vector<cv::Rect>& regions, bool use_regions) override {
        Record(s_->calls, std::string("DoDetection"), s_->keep);
        DetectionCall c;
        c.image = image.size();
        c.channels = image.channels();
        c.capacity = count;
        c.scores = scores != nullptr;
        c.extra = extra != nullptr;
        if (use_regions) c.regions = regions;
        c.use_regions = use_regions;
        Record(s_->detections, c, s_->keep);
        std::vector<cv::Rect> boxes = s_->default_boxes;
        if (!s_->boxes_per_frame.empty()) {
            boxes = s_->boxes_per_frame.front();
            s_->boxes_per_frame.pop_front();
        }
        // A scripted detect_result wins. Otherwise zero capacity, a null rects array or an empty
        // image gives 20307.
        if (s_->detect_result != 0 || count < 1 || rects == nullptr || image.empty()) {
            count = 0;
            return s_->detect_result != 0 ? s_->detect_result : 20307;
        }
        if (image.depth() != CV_8U) {
            count = 0;
            return 20315;
        }
        // the size limits of the parameters in force
        const PARAM_DET_CAS_DL p = s_->params.empty() ? PARAM_DET_CAS_DL() : s_->params.back();
        if (image.cols > p.max_width || image.rows > p.max_height || image.cols < p.min_face_size ||
            image.rows < p.min_face_size) {
            count = 0;
            return 20308;
        }
        // Writes at most the capacity. For example, capacity 2 with three scripted boxes writes
        // two boxes, each with score 0.99.
        const int n = std::min<int>(count, static_cast<int>(boxes.size()));
        for (int i = 0; i < n; ++i) {
            rects[i] = boxes[i];
            if (scores != nullptr) scores[i] = 0.99f;
        }
        count = n;
        return 0;
    }
    std::string GetVersion() override {
        Record(s_->calls, std::string("GetVersion"), s_->keep);
        return s_->version;
    }

private:
    std::shared_ptr<DetectorState> s_;
};

// Scripted face analysis over shared state: it records each call and returns queued or frontal
// results.
class Analysis : public FaceAnalysisEngine {
public:
    explicit Analysis(std::shared_ptr<AnalysisState> s) : s_(std::move(s)) {}
    int LoadModelFromFile(const char* path, const int& options, const int& device) override {
        Record(s_->calls, std::string("LoadModelFromFile"), s_->keep);
        s_->loaded_path = path != nullptr ? path : "";
        s_->loaded_options = options;
        s_->loaded_device = device;
        if (s_->throw_on_load) throw std::runtime_error("err >0");
        return s_->load_result;
    }
    // The order matters. The call is recorded, bad_alloc is thrown if scripted, and the next
    // script entry is consumed before any result code is decided. Any analyze_result other than
    // 26160200 is returned as is.
    int AnalyzeFace(const FaceList& faces, const int& options, const bool& flag,
                    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>* results) override {
        Record(s_->calls, std::string("AnalyzeFace"), s_->keep);
        AnalysisCall c;
        c.options = options;
        c.flag = flag;
        for (const auto& f : faces) {
            c.rects.push_back(f.second);
            c.images.push_back(f.first.size());
        }
        Record(s_->analyses, c, s_->keep);
        if (s_->throw_bad_alloc) throw std::bad_alloc();
        std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t> scripted;
        bool have_script = false;
        if (!s_->results_per_call.empty()) {
            scripted = s_->results_per_call.front();
            s_->results_per_call.pop_front();
            have_script = true;
        }
        if (s_->analyze_result != 26160200) return s_->analyze_result;
        if (results == nullptr) return 26160210;
        // the input checks of face analysis
        if (faces.empty()) return 26160206;
        for (const auto& f : faces) {
            const cv::Rect& r = f.second;
            if (f.first.empty()) return 26160207;
            if (f.first.channels() != 3 || f.first.depth() != CV_8U) return 26160208;
            if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1) return 26160209;
            // The rectangle must lie inside the image. For a 100-wide image, x = 60 with width 50
            // fails because 50 > 100 - 60.
            if (r.width > f.first.cols - r.x || r.height > f.first.rows - r.y) return 26160209;
        }
        // Reports success but appends nothing.
        if (s_->no_result) return 26160200;
        // Results are appended, not replaced, so the caller's vector grows. Script entries are
        // used by face index, and faces beyond the script get a frontal face on their own
        // rectangle.
        for (size_t i = 0; i < faces.size(); ++i) {
            if (have_script && i < scripted.size()) {
                results->push_back(scripted[i]);
            } else {
                results->push_back(FrontalFace(faces[i].second, s_->keypoints));
            }
        }
        return 26160200;
    }
    std::string GetSDKVers() const override {
        Record(s_->calls, std::string("GetSDKVers"), s_->keep);
        return s_->version;
    }

private:
    std::shared_ptr<AnalysisState> s_;
};

// What the facade hands out for a list it keeps nothing in.
qmActLiveness::ImageFrame Placeholder() {
    qmActLiveness::ImageFrame f;
    f.time_stamp = -1;
    f.pose.assign(3, -99.0f);
    f.landmarks.assign(18, -1.0f);
    f.light_r = f.light_g = f.light_b = -1;
    f.extra_value = -1.0f;
    return f;
}

class Liveness : public LivenessEngine {
public:
    // Each new engine starts from initial, so a SetConfig on an earlier engine does not carry
    // over.
    explicit Liveness(std::shared_ptr<LivenessState> s) : s_(std::move(s)) { s_->config = s_->initial; }
    LivenessConfig GetConfig() override {
        Record(s_->calls, std::string("GetConfig"), s_->keep);
        return s_->config;
    }
    void SetConfig(LivenessConfig& config) override {
        Record(s_->calls, std::string("SetConfig"), s_->keep);
        s_->config = config;
        Record(s_->configs, config, s_->keep);
    }
    int LoadModelFromFile(const char* path, int options, const char*, int a, int b) override {
        Record(s_->calls, std::string("LoadModelFromFile"), s_->keep);
        s_->loaded_path = path != nullptr ? path : "";
        s_->loaded_options = options;
        s_->loaded_a = a;
        s_->loaded_b = b;
        if (s_->throw_on_load) throw std::runtime_error("err >0");
        return s_->load_result;
    }
    void InitStage(qmActLiveness::LIVENESS_TYPE stage) override {
        Record(s_->calls, std::string("InitStage"), s_->keep);
        Record(s_->stages, static_cast<int>(stage), s_->keep);
    }
    void PushFrame(cv::Mat image, cv::Rect face, std::vector<float> landmarks, qmActLiveness::FaceResult values,
                   double time, int r, int g, int b, float extra) override {
        // The stored cv::Mat header shares its pixels with the caller's image. Samples built from
        // pushes clone them.
        Record(s_->calls, std::string("PushFrame"), s_->keep);
        PushCall c;
        c.image = image;
        c.face = face;
        c.landmarks = std::move(landmarks);
        c.values = std::move(values);
        c.time = time;
        c.r = r;
        c.g = g;
        c.b = b;
        c.extra = extra;
        Record(s_->pushes, std::move(c), s_->keep);
    }
    float GetBestImgScore() override {
        Record(s_->calls, std::string("GetBestImgScore"), s_->keep);
        return s_->best_score;
    }
    // A scripted throw comes first, then queued results one per call, and then default_result.
    int GetResult() override {
        Record(s_->calls, std::string("GetResult"), s_->keep);
        if (s_->throw_on_result) throw std::runtime_error("scripted failure");
        if (!s_->results.empty()) {
            const int r = s_->results.front();
            s_->results.pop_front();
            return r;
        }
        return s_->default_result;
    }
    std::string GetLogLine() override {
        Record(s_->calls, std::string("GetLogLine"), s_->keep);
        return s_->log_line;
    }
    void SetLogging(bool on) override {
        Record(s_->calls, std::string("SetLogging"), s_->keep);
        Record(s_->logging, on, s_->keep);
    }
    // When samples_from_frames is set and frames were pushed, builds up to six samples from the
    // newest push backwards, all with the last recorded stage (0 if none). Otherwise returns
    // clones of the scripted samples, or six placeholders when there are none.
    std::vector<qmActLiveness::ImageFrame> GetImageSample() override {
        Record(s_->calls, std::string("GetImageSample"), s_->keep);
        if (!s_->samples_from_frames || s_->pushes.empty()) {
            std::vector<qmActLiveness::ImageFrame> out = s_->samples;
            if (out.empty()) return std::vector<qmActLiveness::ImageFrame>(6, Placeholder());
            for (auto& f : out) f.image = f.image.clone();
            return out;
        }
        std::vector<qmActLiveness::ImageFrame> out;
        for (auto it = s_->pushes.rbegin(); it != s_->pushes.rend() && out.size() < 6; ++it) {
            qmActLiveness::ImageFrame f;
            f.image = it->image.clone();
            f.face_rect = it->face;
            f.time_stamp = static_cast<int64_t>(it->time);
            f.pose = {it->values.pitch, it->values.yaw, it->values.roll};
            f.landmarks = it->landmarks;
            f.stage = s_->stages.empty() ? 0 : s_->stages.back();
            f.light_r = it->r;
            f.light_g = it->g;
            f.light_b = it->b;
            f.extra_value = it->extra;
            out.push_back(std::move(f));
        }
        return out;
    }
    // Scripted diffs when present, otherwise four placeholders.
    std::vector<qmActLiveness::ImageFrame> GetFrameDiff() override {
        Record(s_->calls, std::string("GetFrameDiff"), s_->keep);
        if (!s_->frame_diffs.empty()) return s_->frame_diffs;
        return std::vector<qmActLiveness::ImageFrame>(4, Placeholder());
    }
    void Reset() override {
        Record(s_->calls, std::string("Reset"), s_->keep);
        ++s_->resets;
    }
    // The rectangles are recorded before the check. An empty image or a zero-sized rectangle gives
    // 0 instead of the scripted similarity.
    float GetTwoFaceSimilarity(cv::Mat a, cv::Mat b, cv::Rect ra, cv::Rect rb) override {
        Record(s_->calls, std::string("GetTwoFaceSimilarity"), s_->keep);
        Record(s_->similarity_rects, std::make_pair(ra, rb), s_->keep);
        if (a.empty() || b.empty() || ra.width == 0 || ra.height == 0 || rb.width == 0 || rb.height == 0) return 0.0f;
        return s_->similarity;
    }
    std::string GetVersion() override {
        Record(s_->calls, std::string("GetVersion"), s_->keep);
        return s_->version;
    }

private:
    std::shared_ptr<LivenessState> s_;
};

} // namespace

std::unique_ptr<FaceDetectorEngine> MakeDetector(std::shared_ptr<DetectorState> state) {
    return std::unique_ptr<FaceDetectorEngine>(new Detector(std::move(state)));
}

std::unique_ptr<FaceAnalysisEngine> MakeAnalysis(std::shared_ptr<AnalysisState> state) {
    return std::unique_ptr<FaceAnalysisEngine>(new Analysis(std::move(state)));
}

std::unique_ptr<LivenessEngine> MakeLiveness(std::shared_ptr<LivenessState> state) {
    return std::unique_ptr<LivenessEngine>(new Liveness(std::move(state)));
}

// The lambdas hold copies of the shared pointers. Every engine made from this factory therefore
// shares this object's state and keeps it alive, and each call builds a new engine over that same
// state.
EngineFactory FakeEngines::factory() const {
    EngineFactory f;
    auto d = detector;
    auto a = analysis;
    auto l = liveness;
    f.detector = [d] { return MakeDetector(d); };
    f.analysis = [a] { return MakeAnalysis(a); };
    f.liveness = [l] { return MakeLiveness(l); };
    return f;
}

} // namespace fakes
} // namespace qmFaceDetTrack
