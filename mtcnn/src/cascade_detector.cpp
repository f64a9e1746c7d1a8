/*
 * Builds a face detection cascade from a model folder and runs it on single images. LoadModel
 * reads the folder's key/value info file and builds stage 1 as the proposal network, stage netnum
 * as the output network, and any stages between as refinement networks. The detection methods
 * share three steps: CheckInput checks the arguments, RunCascade passes candidates from stage to
 * stage, and WriteFaces copies sorted boxes to the caller. The final candidates stay in
 * last_result and the count written stays in face_count, so GetKeyPoints always describes the most
 * recent detection call. The mode stored at load picks the pooled or plain stage calls.
 */
#include "cascade_detector.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "ITierFinder.h"
#include "param_file.h"
#include "pyramid.h"

namespace mtcnn {

namespace {

// A missing key yields an empty string rather than an error, so callers that must tell absent from
// present use Has first.
std::string Lookup(const std::map<std::string, std::string>& pairs, const std::string& key) {
    auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

bool Has(const std::map<std::string, std::string>& pairs, const std::string& key) {
    return pairs.count(key) != 0;
}

// A switch value: a number, non-zero is true; missing or not a number is false.
bool Flag(const std::map<std::string, std::string>& pairs, const std::string& key) {
    int v = 0;
    // Parsing as a float is the fallback, so any value that parses as a non-zero float counts as
    // set even when the int parse rejects it.
    if (!ParseIntValue(Lookup(pairs, key), v)) {
        // out of range but a number still counts as set
        float f = 0;
        return ParseFloatValue(Lookup(pairs, key), f) && f != 0;
    }
    return v != 0;
}

bool Finite(float v) {
    return std::isfinite(v);
}

} // namespace

CascadeDetector::CascadeDetector() = default;

// Stages are cleared here only when an output stage exists; otherwise usr and mode are left as
// they were.
CascadeDetector::~CascadeDetector() {
    if (onet) Reset();
}

// Drops every stage and resets the parameters and mode to their defaults (mode becomes -1). Only
// the core list of usr survives, so a later load starts from the cores chosen before.
void CascadeDetector::Reset() {
    pnet.reset();
    rnets.clear();
    onet.reset();
    std::vector<int> cores = usr.cores;
    usr = ParamUsr();
    usr.cores = cores;
    param_threads = ParamThreads();
    mode = -1;
}

namespace {
// Upper bound on netnum accepted by LoadModel.
constexpr int kMaxStages = 16;
} // namespace

// Loading from memory is not supported here: the arguments are ignored and the call always returns
// TF_ERR_MEMORY_LOAD.
int CascadeDetector::ModelLoad(const char*, int, const std::vector<int>&) {
    return TF_ERR_MEMORY_LOAD;
}

// Stage i reads <dir>/net<i>.mnn with net<i>_threshold, which is required and must lie in 0 to 1,
// and an optional net<i>_batchsize. A bad stage sets result to TF_ERR_STAGE_BUILD and the loop
// goes on, so later stages are still built. Example: netnum 3 gives net1 proposal, net2 refinement
// and net3 output. With netnum 1 only the proposal stage is built, because i == 1 is tested before
// i == netnum.
int CascadeDetector::LoadModel(const char* dir, int load_mode, const std::vector<int>& cores) {
    // Any stage of an earlier folder goes, also when that load built no output stage.
    if (onet || pnet || !rnets.empty()) Reset();
    // Mode is stored before any check, so even a failed load leaves it set.
    mode = load_mode;
    if (dir == nullptr) return TF_ERR_OUTPUT_SHAPE;
    std::string folder(dir);
    std::map<std::string, std::string> pairs;
    if (read_info_file(folder, pairs) != 0) return TF_ERR_PARAM_FILE;

    int netnum = 0;
    // An absent netnum leaves 0, which returns success below with no stages built; a present but
    // unparsable value fails.
    if (Has(pairs, "netnum") && !ParseIntValue(Lookup(pairs, "netnum"), netnum)) return TF_ERR_STAGE_BUILD;
    float stride = 0;
    // A missing stride is accepted as 0, while an unparsable one blocks only the proposal stage.
    bool stride_ok = !Has(pairs, "stride") || ParseFloatValue(Lookup(pairs, "stride"), stride);
    int cellsize = 0;
    // cellsize is required and must be at least 1, but a bad value also blocks only stage 1.
    bool cellsize_ok = ParseIntValue(Lookup(pairs, "cellsize"), cellsize) && cellsize >= 1;
    const bool have_keypnt = Flag(pairs, "have_keypnt");
    const bool have_angle = Flag(pairs, "have_angle");
    const bool have_mask = Flag(pairs, "have_mask");
    const bool have_confidence = Flag(pairs, "have_confidence");
    usr.stride = stride_ok ? stride : 0.0f;
    usr.cores = cores;

    // No stages requested means success, with Empty() still true because onet stays null.
    if (netnum < 1) return 0;
    // A count past any real cascade would only walk through missing stage files.
    if (netnum > kMaxStages) return TF_ERR_STAGE_BUILD;
    int result = 0;
    for (int i = 1; i <= netnum; ++i) {
        const std::string stage = "net" + std::to_string(i);
        const std::string path = folder + "/" + stage + ".mnn";
        if (!Has(pairs, stage + "_threshold")) {
            result = TF_ERR_STAGE_BUILD;
            continue;
        }
        float threshold = 0;
        if (!ParseFloatValue(Lookup(pairs, stage + "_threshold"), threshold) || threshold < 0 || threshold > 1) {
            result = TF_ERR_STAGE_BUILD;
            continue;
        }
        int batch = 512;
        if (Has(pairs, stage + "_batchsize")) {
            int b = 0;
            if (!ParseIntValue(Lookup(pairs, stage + "_batchsize"), b)) {
                result = TF_ERR_STAGE_BUILD;
                continue;
            }
            // A batch size below 1 keeps the default of 512 instead of failing.
            if (b >= 1) batch = b;
        }
        // Outside pooled mode every stage gets zero thread counts, overriding set_param_threads.
        // In pooled mode the values set before loading are passed on.
        if (mode != kPooledMode) param_threads = ParamThreads{0, 0, 0};
        try {
            if (i == 1) {
                // The proposal stage needs a valid cellsize and stride. Without them any previous
                // pnet is dropped and the loop moves to the next stage.
                if (!cellsize_ok || !stride_ok) {
                    pnet.reset();
                    result = TF_ERR_STAGE_BUILD;
                    continue;
                }
                ParamPNet p;
                p.batch = batch;
                p.threshold = threshold;
                p.cellsize = cellsize;
                pnet.reset();
                pnet = std::make_shared<PNet>(path, mode, usr, p, param_threads);
            } else if (i == netnum) {
                ParamONet p;
                p.batch = batch;
                p.threshold = threshold;
                p.have_angle = have_angle;
                p.have_keypnt = have_keypnt;
                p.have_mask = have_mask;
                p.have_confidence = have_confidence;
                // The output stage's threshold becomes the user threshold unless the user
                // threshold already lies strictly between 0 and 1. This is applied before
                // rethrowing too, so a failed build leaves usr in the same state as a successful
                // one.
                try {
                    onet = std::make_shared<ONet>(path, mode, usr, p, param_threads);
                } catch (...) {
                    if (!(usr.threshold > 0 && usr.threshold < 1)) usr.threshold = threshold;
                    throw;
                }
                if (!(usr.threshold > 0 && usr.threshold < 1)) usr.threshold = threshold;
            } else {
                ParamRNet p;
                p.batch = batch;
                p.threshold = threshold;
                rnets.push_back(std::make_shared<RNet>(path, mode, usr, p, param_threads));
            }
        } catch (...) {
            // Any exception while building a stage becomes TF_ERR_STAGE_BUILD for that stage, and
            // the loop continues.
            result = TF_ERR_STAGE_BUILD;
        }
    }
    return result;
}

int CascadeDetector::set_param_usr_(const ParamUsr& in) {
    if (!onet) return TF_ERR_NOT_LOADED;
    // Rejects a non-finite or non-positive scale factor, a stride below 1, a threshold outside the
    // open range (0, 1), and any size below 1.
    if (!Finite(in.scale_factor) || !(in.scale_factor > 0) || in.min_face_size < 1 || in.max_face_size < 1 ||
        !Finite(in.stride) || !(in.stride >= 1))
        return TF_ERR_BAD_PARAM;
    if (!Finite(in.threshold) || !(in.threshold > 0) || !(in.threshold < 1) || in.max_width < 1 || in.max_height < 1)
        return TF_ERR_BAD_PARAM;
    // The stride from the model file is kept; in.stride is validated above but never stored.
    const float stride = usr.stride;
    usr.threshold = in.threshold;
    usr.min_face_size = in.min_face_size;
    usr.max_face_size = in.max_face_size;
    // A factor above 1 is stored as its reciprocal, so 2 and 0.5 both give 0.5 and the stored
    // factor never exceeds 1.
    usr.scale_factor = in.scale_factor > 1 ? 1.0f / in.scale_factor : in.scale_factor;
    usr.max_width = in.max_width;
    usr.max_height = in.max_height;
    usr.cores = in.cores;
    usr.stride = stride;
    // The output stage's threshold follows the user threshold at once.
    onet->MutableParam().threshold = in.threshold;
    return 0;
}

int CascadeDetector::get_param_usr_(ParamUsr& out) const {
    if (!onet) return TF_ERR_NOT_LOADED;
    out = usr;
    return 0;
}

int CascadeDetector::set_param_threads(const ParamThreads& in) {
    // Thread settings are accepted only while no output stage exists, since stages take them when
    // they are built.
    if (onet) return TF_ERR_BAD_PARAM;
    param_threads = in;
    return 0;
}

int CascadeDetector::get_param_threads(ParamThreads& out) const {
    out = param_threads;
    return 0;
}

int CascadeDetector::CheckInput(const cv::Mat& image, cv::Rect* rects, int& count, float* extra, int& capacity) {
    // count holds the buffer size on entry. It is copied to capacity, then count and face_count
    // are zeroed before any check, so every failed call reports no faces and GetKeyPoints returns
    // nothing afterwards.
    capacity = count;
    count = 0;
    face_count = 0;
    if (!onet) return TF_ERR_NOT_LOADED;
    if (image.data == nullptr || image.empty() || capacity < 1 || rects == nullptr) return TF_ERR_BAD_INPUT;
    if (image.cols > usr.max_width || image.rows > usr.max_height || image.cols < usr.min_face_size ||
        image.rows < usr.min_face_size)
        return TF_ERR_IMAGE_SIZE;
    // An image the networks cannot be fed comes first; then extra values the model cannot give.
    if (image.depth() != CV_8U) return TF_ERR_DEPTH;
    const ParamONet& p = onet->Param();
    // Extra output needs angle or mask from the model; confidence alone is not enough.
    if (extra != nullptr && !p.have_angle && !p.have_mask) return TF_ERR_NO_EXTRA;
    return 0;
}

// Each stage takes the previous result, moved out of last_result, and writes its own result into
// last_result. The first non-zero code stops the cascade and is returned.
int CascadeDetector::RunCascade(const cv::Mat& image, TypeInfoReturn type) {
    if (!pnet) return TF_ERR_NOT_LOADED;
    // A minimum face far below the cell size (or a huge cell size) would blow the first
    // pyramid level up past any memory.
    if (!PyramidFits(image.rows, image.cols, usr.min_face_size, pnet->Param().cellsize)) return TF_ERR_BAD_PARAM;
    const std::vector<cv::Mat> images{image};
    const bool pooled = mode == kPooledMode;
    int r = pooled ? pnet->ProposeBoxPooled(images, last_result, type) : pnet->ProposeBox(images, last_result, type);
    if (r != 0) return r;
    for (const std::shared_ptr<RNet>& rnet : rnets) {
        std::vector<InfoImg> in = std::move(last_result);
        r = pooled ? rnet->FilterBox_multithreads(images, in, last_result, type)
                   : rnet->FilterBox(images, in, last_result, type);
        if (r != 0) return r;
    }
    std::vector<InfoImg> in = std::move(last_result);
    return pooled ? onet->FilterBox_multithreads(images, in, last_result, type)
                  : onet->FilterBox(images, in, last_result, type);
}

// The stable sort runs on last_result itself, so ties keep cascade order and the indexes used for
// extra and key points match the rects written. At most capacity faces are written, each through
// ConvertBoxToSquare with the image size.
void CascadeDetector::WriteFaces(const cv::Mat& image, cv::Rect* rects, int capacity, float* scores) {
    std::vector<QmFace>& faces = last_result[0].faces;
    std::stable_sort(faces.begin(), faces.end(), SortRects);
    face_count = 0;
    for (const QmFace& f : faces) {
        if (face_count >= capacity) break;
        rects[face_count] = ConvertBoxToSquare(f, image.cols, image.rows);
        if (scores != nullptr) scores[face_count] = f.score;
        ++face_count;
    }
}

int CascadeDetector::DetectInOneImage(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra) {
    int capacity = 0;
    int r = CheckInput(image, rects, count, extra, capacity);
    if (r != 0) return r;
    r = RunCascade(image, kReturnNormal);
    if (r != 0) return r;
    WriteFaces(image, rects, capacity, scores);
    const int n = face_count;
    // extra is filled as three blocks of n values: angles, then masks, then confidences, with
    // kAbsentValue when the model has no confidence output. Example: n = 2 fills extra[0..1] with
    // angles, extra[2..3] with masks and extra[4..5] with confidences.
    if (extra != nullptr && n >= 1) {
        const bool conf = onet->Param().have_confidence;
        const std::vector<QmFace>& faces = last_result[0].faces;
        for (int j = 0; j < n; ++j) {
            extra[j] = faces[j].angle;
            extra[n + j] = faces[j].mask;
            extra[2 * n + j] = conf ? faces[j].confidence : kAbsentValue;
        }
    }
    count = face_count;
    return 0;
}

// Runs the cascade asking for at least one candidate and reports only the highest-scoring face,
// with count 1.
int CascadeDetector::DetectInOneImageAtLeastOneRet(const cv::Mat& image, cv::Rect* rects, int& count, float* scores,
                                                   float* extra) {
    int capacity = 0;
    int r = CheckInput(image, rects, count, extra, capacity);
    if (r != 0) return r;
    r = RunCascade(image, kReturnAtLeastOne);
    if (r != 0) return r;
    // count and face_count were zeroed by CheckInput, so an empty result reports no faces.
    std::vector<QmFace>& faces = last_result[0].faces;
    if (faces.empty()) return 0; // clipping removed the only candidate
    size_t chosen = 0;
    // The strict comparison keeps the earliest index when scores tie.
    float best = -1;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (faces[i].score > best) {
            best = faces[i].score;
            chosen = i;
        }
    }
    // The returned face goes first so that its key points are entry 0.
    if (chosen != 0) std::swap(faces[0], faces[chosen]);
    const QmFace& f = faces[0];
    rects[0] = ConvertBoxToSquare(f, image.cols, image.rows);
    if (scores != nullptr) scores[0] = f.score;
    // Only two values, angle and mask, are written here, unlike the three blocks of
    // DetectInOneImage.
    if (extra != nullptr) {
        extra[0] = f.angle;
        extra[1] = f.mask;
    }
    face_count = 1;
    count = 1;
    return 0;
}

// Scores the caller's regions with the output stage alone, skipping proposal and refinement, at a
// fixed threshold of 0.1.
int CascadeDetector::DetectInOneImageLocal(const cv::Mat& image, cv::Rect* rects, int& count,
                                           const std::vector<cv::Rect>& rois, float* scores, float* extra) {
    int capacity = 0;
    int r = CheckInput(image, rects, count, extra, capacity);
    if (r != 0) return r;
    std::vector<InfoImg> in(1);
    const cv::Rect whole(0, 0, image.cols, image.rows);
    for (const cv::Rect& roi : rois) {
        if (roi.width < 1 || roi.height < 1) continue;
        // Regions that do not meet the image cannot be cut out.
        long long x2 = static_cast<long long>(roi.x) + roi.width;
        long long y2 = static_cast<long long>(roi.y) + roi.height;
        if (x2 <= 0 || y2 <= 0 || roi.x >= whole.width || roi.y >= whole.height) continue;
        QmFace f;
        f.x1 = static_cast<float>(roi.x);
        f.y1 = static_cast<float>(roi.y);
        // Corners are inclusive: x 10 with width 20 gives x1 10 and x2 29.
        f.x2 = static_cast<float>(x2 - 1);
        f.y2 = static_cast<float>(y2 - 1);
        in[0].faces.push_back(f);
    }
    std::vector<cv::Mat> images{image};
    // The threshold is set to 0.1 only for this call. The saved parameters are restored on both
    // normal return and exception, so the configured threshold is unchanged afterwards.
    ParamONet saved = onet->Param();
    onet->MutableParam().threshold = 0.1f;
    try {
        r = onet->FilterBox(images, in, last_result, kReturnNormal);
    } catch (...) {
        onet->MutableParam() = saved;
        throw;
    }
    onet->MutableParam() = saved;
    if (r != 0) return r;
    WriteFaces(image, rects, capacity, scores);
    const int n = face_count;
    // Only the angle and mask blocks are filled; no confidence block is written.
    if (extra != nullptr && n >= 1) {
        const std::vector<QmFace>& faces = last_result[0].faces;
        for (int j = 0; j < n; ++j) {
            extra[j] = faces[j].angle;
            extra[n + j] = faces[j].mask;
        }
    }
    count = face_count;
    return 0;
}

// Scores the caller's boxes through every stage's GetScore in cascade order. flags marks which
// boxes were scored, and unscored boxes get score 0. If n is zero or less, it returns 0 without
// touching the outputs.
int CascadeDetector::GetScoreInOneImage(const cv::Mat& image, const cv::Rect* boxes, int n, float* scores, int* flags) {
    if (!onet || !pnet) return TF_ERR_NOT_LOADED;
    if (image.data == nullptr) return TF_ERR_BAD_INPUT;
    if (flags == nullptr || scores == nullptr || boxes == nullptr || image.empty()) return TF_ERR_BAD_INPUT;
    if (image.depth() != CV_8U) return TF_ERR_DEPTH;
    if (n <= 0) return 0;
    std::vector<InfoImg> cands(1);
    std::vector<std::vector<int>> flag_list(1);
    cands[0].faces.resize(n);
    flag_list[0].resize(n);
    const float w = static_cast<float>(image.cols);
    const float h = static_cast<float>(image.rows);
    for (int i = 0; i < n; ++i) {
        const cv::Rect& b = boxes[i];
        QmFace& f = cands[0].faces[i];
        f.x1 = static_cast<float>(b.x);
        f.y1 = static_cast<float>(b.y);
        f.x2 = static_cast<float>(static_cast<long long>(b.x) + b.width - 1);
        f.y2 = static_cast<float>(static_cast<long long>(b.y) + b.height - 1);
        long long xe = static_cast<long long>(b.x) + b.width;
        long long ye = static_cast<long long>(b.y) + b.height;
        // Flag 1 needs the box to start before the last column and row and to end at 2 or later,
        // so at least two pixels overlap each way. Example: on a 100-wide image, x 98 passes (98 <
        // 99) but x 99 fails.
        int flag = (b.x < image.cols - 1 && b.y < image.rows - 1 && xe >= 2 && ye >= 2) ? 1 : 0;
        // Clip to the image; a box too thin to keep a corner order is not scored.
        if (!(f.x1 < f.x2 && f.y1 < f.y2)) {
            flag = 0;
        } else {
            f.x1 = std::max(f.x1, 0.0f);
            f.y1 = std::max(f.y1, 0.0f);
            // Clipping keeps corners inclusive, so the largest allowed value is width - 1.
            f.x2 = std::min(f.x2, w - 1);
            f.y2 = std::min(f.y2, h - 1);
        }
        flag_list[0][i] = flag;
    }
    std::vector<cv::Mat> images{image};
    // Candidates and flags pass through the proposal stage, each refinement stage and the output
    // stage in turn, and the scores read afterwards are those left by the last stage.
    int r = pnet->GetScore(images, cands, flag_list);
    if (r != 0) return r;
    for (const std::shared_ptr<RNet>& rnet : rnets) {
        r = rnet->GetScore(images, cands, flag_list);
        if (r != 0) return r;
    }
    r = onet->GetScore(images, cands, flag_list);
    if (r != 0) return r;
    for (int i = 0; i < n; ++i) {
        flags[i] = flag_list[0][i];
        scores[i] = flags[i] != 0 ? cands[0].faces[i].score : 0.0f;
    }
    return 0;
}

int CascadeDetector::GetKeyPoints(std::vector<std::vector<float>>& out) const {
    out.clear();
    if (!onet) return TF_ERR_NOT_LOADED;
    if (!onet->Param().have_keypnt) return TF_ERR_NO_EXTRA;
    if (last_result.empty()) return 0;
    const std::vector<QmFace>& faces = last_result[0].faces;
    // Reports at most face_count key point sets, in the same order as the rects of the last
    // detection.
    const int n = std::min<int>(face_count, static_cast<int>(faces.size()));
    for (int i = 0; i < n; ++i) out.push_back(faces[i].keypoints);
    return 0;
}

} // namespace mtcnn
