// Liveness image samples: the engine's list, optionally labelled, and one sample copied out.
#include <cstring>
#include <string>
#include <vector>

#include "common/outils.h"
#include "common/utils.h"
#include "facetrack/FaceDetTrack_Impl.h"

namespace qmFaceDetTrack {

namespace {

std::string Stamp() {
    return quillmore_frontend_detect_liveness_module::time::gettime(0, true, true);
}

// A sample image that can be copied out: 8-bit pixels and a real size.
bool UsableSample(const cv::Mat& img) {
    // Only 8-bit depth is accepted; any channel count passes.
    return img.data != nullptr && img.cols > 0 && img.rows > 0 && img.depth() == CV_8U;
}

size_t SampleBytes(const cv::Mat& img) {
    // Packed size with no row padding. For example, 640 × 480 × 3 = 921600 bytes.
    return static_cast<size_t>(img.cols) * static_cast<size_t>(img.rows) * static_cast<size_t>(img.channels());
}

} // namespace

living_image_frame::living_image_frame() {}

std::vector<qmActLiveness::ImageFrame> FaceDetTrack_Impl::LivingGetImageSample(int* retcode, int* doLabel) {
    const std::string enter = ">> LivingGetImageSample::enter to m_pLivingDetector_->GetImageSample()";
    // The pointed-to values are read only for logging, and only when both pointers are set.
    if (retcode != nullptr && doLabel != nullptr) {
        const std::string values = ", retcode: " + std::to_string(*retcode) + ", doLabel: " + std::to_string(*doLabel);
        if (openlog_) Print(enter + values + "\n");
        LogFile(">> LivingGetImageSample::enter  to m_pLivingDetector_->GetImageSample()" + values);
    } else {
        LogOut(enter);
    }
    std::vector<qmActLiveness::ImageFrame> que;
    if (m_pLivingDetector_ != nullptr) que = m_pLivingDetector_->GetImageSample();
    const std::string count = std::to_string(que.size());
    // It counts as a failure only when the list is empty or its first image is empty. retcode is
    // written only here, with -1; a successful call leaves it unchanged.
    if (que.empty() || que[0].image.empty()) {
        LogOut(">> LivingGetImageSample:: livingImageQue get failed(). livingImageQue.size(): " + count);
        if (retcode != nullptr) *retcode = -1;
        return que;
    }
    LogOut(">> LivingGetImageSample:: livingImageQue.size(): " + count + ", to add label ");
    // Only whether doLabel is non-null matters; its value is never tested.
    if (doLabel != nullptr) {
        for (size_t i = 0; i < que.size(); ++i) {
            cv::Mat labelled;
            // A labelling failure is only printed; the labelled output replaces the image in
            // either case.
            if (utils::labelImage(que[i].image, labelled, 0, 255) != 0) {
                Print("Error. labelImage failed at livingImageQue[" + std::to_string(i) + "]\n");
            }
            que[i].image = labelled;
        }
    }
    if (openlog_) {
        LogFile("FaceDetTrack_Impl::LivingGetImageSample() finished ");
        std::string stages = "FaceDetTrack_Impl::LivingGetImageSample() Stage List: ";
        for (int stage : action_stage_list) stages += std::to_string(stage) + " ";
        LogFile(stages + ".");
        LogFile("m_pLivingDetector_->GetImageSample() livingImageQue.size:" + count);
    }
    return que;
}

// The sample is taken by value. This method does not check the destination buffer's size, while
// qmGetLivingImageCopy checks it before calling here.
void FaceDetTrack_Impl::qmGetLivingImage(living_image_frame* frame, qmActLiveness::ImageFrame sample) {
    const cv::Mat& img = sample.image;
    if (openlog_) {
        LogOut(Stamp() + " FaceDetTrack_Impl::qmGetLivingImage living_frame_image from livingImageQue");
        LogOut("livingImageQue.img.rows:" + std::to_string(img.rows));
        LogOut("livingImageQue.img.cols:" + std::to_string(img.cols));
        LogOut("livingImageQue.img.channels:" + std::to_string(img.channels()));
        LogOut("livingImageQue.face_rect.x:" + std::to_string(sample.face_rect.x));
        LogOut("livingImageQue.face_rect.y:" + std::to_string(sample.face_rect.y));
        LogOut("livingImageQue.face_rect.w:" + std::to_string(sample.face_rect.width));
        LogOut("livingImageQue.face_rect.h:" + std::to_string(sample.face_rect.height));
    }
    // On rejection the frame is left untouched.
    if (frame == nullptr || frame->data == nullptr || !UsableSample(img)) {
        LogOut(Stamp() + " FaceDetTrack_Impl::qmGetLivingImage livingImageQue is wrong. ");
        return;
    }
    const size_t row_bytes = static_cast<size_t>(img.cols) * static_cast<size_t>(img.channels());
    // Copies row by row because a cv::Mat row may be padded; the destination is written packed at
    // cols × channels bytes per row.
    for (int y = 0; y < img.rows; ++y) {
        std::memcpy(frame->data + static_cast<size_t>(y) * row_bytes, img.ptr(y), row_bytes);
    }
    frame->width = img.cols;
    frame->height = img.rows;
    frame->channels = img.channels();
    // Missing pose entries are filled with 0.
    for (size_t i = 0; i < 3; ++i) frame->pose[i] = i < sample.pose.size() ? sample.pose[i] : 0.0f;
    frame->stage = sample.stage;
    frame->time = sample.time_stamp;
    frame->keypt_num = 9;
    LogOut(Stamp() + " FaceDetTrack_Impl::GetLivingImage:: living_frame_image from livingImageQue end");
}

int FaceDetTrack_Impl::qmGetLivingImageCopy(living_image_frame* frame, const qmActLiveness::ImageFrame& sample,
                                            size_t capacity) {
    // The same checks run again in qmGetLivingImage; these ones return an error code instead of
    // only logging.
    if (frame == nullptr || frame->data == nullptr || !UsableSample(sample.image)) return QM_FACE_EMPTY_INPUT;
    // capacity is in bytes. For example, a 640 × 480 three-channel sample needs at least 921600.
    if (SampleBytes(sample.image) > capacity) {
        LogOut(Stamp() + " FaceDetTrack_Impl::qmGetLivingImage sample larger than the buffer: " +
               std::to_string(SampleBytes(sample.image)) + " > " + std::to_string(capacity));
        return QM_FACE_EMPTY_INPUT;
    }
    qmGetLivingImage(frame, sample);
    return 0;
}

} // namespace qmFaceDetTrack
