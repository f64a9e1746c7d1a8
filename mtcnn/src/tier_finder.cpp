/*
 * Exposes the cascade detector through ITierFinder. Each call checks that a detector exists,
 * converts between the public parameter and rectangle structs and the internal ParamUsr and
 * cv::Rect types, and forwards to CascadeDetector. Most calls run inside Guarded, so exceptions
 * come back as result codes. The detector is created with nothrow new and held as a raw pointer
 * that the destructor deletes. If allocation fails the pointer stays null, every method answers
 * TF_ERR_NO_DETECTOR and Empty answers 1. After a failed detection call, count is reset to 0.
 */
#include <new>

#include "ITierFinder.h"
#include "cascade_detector.h"

namespace mtcnn {
namespace {

// One fixed string with the build date and time pasted in by __DATE__ and __TIME__, so GetVersion
// hands out the same pointer on every call.
const char kVersionText[] = "face detection version: \n3.14.8.20210223_mnn \nTime: \n" __DATE__ " " __TIME__ "\n";

// Runs body, turning any exception into a result code.
template <typename F>
int Guarded(F&& body) {
    try {
        return body();
    } catch (const cv::Exception&) {
        return TF_ERR_CHANNELS;
    } catch (const std::bad_alloc&) {
        return TF_ERR_RUN;
    } catch (...) {
        return TF_ERR_RUN;
    }
}

// Copies the seven shared fields one by one; any other ParamUsr member keeps its default.
ParamUsr ToUsr(const PARAM_DET_CAS_DL& in) {
    ParamUsr usr;
    usr.min_face_size = in.min_face_size;
    usr.max_face_size = in.max_face_size;
    usr.scale_factor = in.scale_factor;
    usr.stride = in.stride;
    usr.threshold = in.threshold;
    usr.max_width = in.max_width;
    usr.max_height = in.max_height;
    return usr;
}

// Writes only the seven shared fields, so other members of out (such as reserved) keep the
// caller's values.
void FromUsr(const ParamUsr& in, PARAM_DET_CAS_DL& out) {
    out.min_face_size = in.min_face_size;
    out.max_face_size = in.max_face_size;
    out.scale_factor = in.scale_factor;
    out.stride = in.stride;
    out.threshold = in.threshold;
    out.max_width = in.max_width;
    out.max_height = in.max_height;
}

} // namespace
} // namespace mtcnn

using mtcnn::CascadeDetector;
using mtcnn::FromUsr;
using mtcnn::Guarded;
using mtcnn::kVersionText;
using mtcnn::ParamThreads;
using mtcnn::ParamUsr;
using mtcnn::ToUsr;

// nothrow new leaves detector_ null on allocation failure, which is why every method checks it
// first.
ITierFinder::ITierFinder() : detector_(new (std::nothrow) CascadeDetector()) {}

ITierFinder::~ITierFinder() {
    delete detector_;
}

const char* ITierFinder::GetVersion() {
    return kVersionText;
}

// The third argument is ignored; the folder, mode and core list go straight to the detector.
int ITierFinder::LoadModel(char* dir, int mode, const char*, const std::vector<int>& cores) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    return Guarded([&] { return detector_->LoadModel(dir, mode, cores); });
}

int ITierFinder::ModelLoad(const char* data, int mode, const char*, const std::vector<int>& cores) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    return detector_->ModelLoad(data, mode, cores);
}

int ITierFinder::Empty() {
    return detector_ == nullptr || detector_->Empty() ? 1 : 0;
}

int ITierFinder::GetParam(PARAM_DET_CAS_DL& out) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    ParamUsr usr;
    int r = detector_->get_param_usr_(usr);
    // out is written only on success, so a failed read leaves the caller's struct as it was.
    if (r == 0) FromUsr(usr, out);
    return r;
}

int ITierFinder::SetParam(const PARAM_DET_CAS_DL& in) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    return Guarded([&] { return detector_->set_param_usr_(ToUsr(in)); });
}

int ITierFinder::GetParam(PARAM_LOCAL_DET_CAS_DL& out) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    ParamThreads threads;
    detector_->get_param_threads(threads);
    // Only the proposal stage's count is reported; SetParam below always sets all three stages to
    // the same value.
    out.threads = threads.pnet_threads;
    return 0;
}

int ITierFinder::SetParam(const PARAM_LOCAL_DET_CAS_DL& in) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    // Counts outside 1..TF_MAX_WORKER_THREADS are refused here, before the detector or any worker
    // is touched.
    if (in.threads < 1 || in.threads > TF_MAX_WORKER_THREADS) return TF_ERR_STAGE_BUILD;
    return detector_->set_param_threads(ParamThreads{in.threads, in.threads, in.threads});
}

int ITierFinder::DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                             const std::vector<cv::Rect>& rois, bool use_rois) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    int r = Guarded([&] {
        return use_rois ? detector_->DetectInOneImageLocal(image, rects, count, rois, scores, extra)
                        : detector_->DetectInOneImage(image, rects, count, scores, extra);
    });
    if (r != 0) count = 0;
    return r;
}

int ITierFinder::DoDetection(unsigned char* data, int width, int height, bool color, RECT_DET_DL* rects, int& count,
                             float* scores, float* extra, const std::vector<RECT_DET_DL>& rois, bool use_rois) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    // Checked before any wrapping; count is the caller's capacity, so below 1 there is no room for
    // a result.
    if (data == nullptr || width < 1 || height < 1 || count < 1 || rects == nullptr) {
        count = 0;
        return TF_ERR_BAD_INPUT;
    }
    int r = Guarded([&] {
        // The Mat wraps the caller's buffer without copying, with a row step of width times
        // channels, so rows must be packed and the buffer must stay valid for the whole call.
        cv::Mat image(height, width, color ? CV_8UC3 : CV_8UC1, data);
        std::vector<cv::Rect> cv_rois;
        cv_rois.reserve(rois.size());
        for (const RECT_DET_DL& roi : rois) cv_rois.emplace_back(roi.x, roi.y, roi.width, roi.height);
        // Results land in cv::Rects first and reach rects only on success. Only the first count
        // entries are overwritten; the rest keep what the caller put there.
        std::vector<cv::Rect> tmp(static_cast<size_t>(count));
        int r2 = use_rois ? detector_->DetectInOneImageLocal(image, tmp.data(), count, cv_rois, scores, extra)
                          : detector_->DetectInOneImage(image, tmp.data(), count, scores, extra);
        if (r2 == 0) {
            for (int i = 0; i < count; ++i) rects[i] = RECT_DET_DL{tmp[i].x, tmp[i].y, tmp[i].width, tmp[i].height};
        }
        return r2;
    });
    if (r != 0) count = 0;
    return r;
}

int ITierFinder::GetScore(const cv::Mat& image, const cv::Rect* boxes, int n, float* scores, int* flags) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    return Guarded([&] { return detector_->GetScoreInOneImage(image, boxes, n, scores, flags); });
}

int ITierFinder::DoDetectionAtLeastOneReturn(const cv::Mat& image, cv::Rect* rects, int& count, float* scores,
                                             float* extra) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    int r = Guarded([&] { return detector_->DetectInOneImageAtLeastOneRet(image, rects, count, scores, extra); });
    if (r != 0) count = 0;
    return r;
}

int ITierFinder::GetKeyPoints(std::vector<std::vector<float>>& out) {
    if (detector_ == nullptr) return TF_ERR_NO_DETECTOR;
    return Guarded([&] { return detector_->GetKeyPoints(out); });
}
