// The backend message over the detector's run data, built from the message pieces.
#include <cjson/cJSON.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/utils.h"
#include "interface_internal.h"
#include "platform_files/files.h"
#include "message/backend_message.h"
#include "presence/qm_interface.h"

namespace qmFaceDetTrack {
namespace iface {
namespace {

// Result codes handed back through InfoToTheBackend; kLightStage in the stage list marks a run
// with light liveness.
constexpr int kEmpty = 20000;
constexpr int kNotReady = 20009;
constexpr int kRefused = 20021;
constexpr int kKind = 20022;
constexpr int kLightStage = 512;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Holds(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Both frame dimensions must be at least 1 before any sample is read; a detector that has seen no
// frame gives kEmpty.
bool FrameSeen(const FaceDetTrack_Impl* det) {
    return det->frame_img_height >= 1 && det->frame_img_width >= 1;
}

// Sample `which` copied into a record with a buffer of the message's capacity.
struct SampleCopy {
    // Owns the pixel storage and points frame.data at it, so the record must not outlive this
    // object.
    std::vector<unsigned char> pixels;
    living_image_frame frame;
    explicit SampleCopy(size_t bytes) : pixels(bytes) { frame.data = pixels.data(); }
    // Rebuilds a Mat over the copied pixels without copying; a channel count of 0 or less is read
    // as 1.
    cv::Mat Image() const {
        return cv::Mat(frame.height, frame.width, CV_8UC(std::max(1, frame.channels)), frame.data);
    }
};

// Adds sample which as "pictureAction<which>" and bumps count; a missing sample or a failed copy
// stops the whole message with that code.
int ActionPicture(FaceDetTrack_Impl* det, cJSON* root, int which, int quality, int& count, float& best_key) {
    if (!FrameSeen(det)) return kEmpty;
    const std::vector<qmActLiveness::ImageFrame> samples = det->LivingGetImageSample(nullptr, nullptr);
    if (which < 0 || static_cast<size_t>(which) >= samples.size()) return kEmpty;
    const cv::Mat& img = samples[which].image;
    // The buffer is sized to the sample's own bytes, e.g. 640x480x3 = 921600, and the same size is
    // the copy's capacity.
    auto copy = std::make_unique<SampleCopy>(img.total() * img.elemSize());
    const int r = LivingImageSample(det, which, &copy->frame, copy->pixels.size());
    if (r != 0) {
        FaceDetTrack_Impl::Print(
            "ActionLivenessGetMessage::get qmGetLivingImageSample failed. return: " + std::to_string(r) + "\n");
        return r;
    }
    // A height of 0 means nothing was copied even though the call succeeded.
    if (copy->frame.height == 0) {
        FaceDetTrack_Impl::Print("ActionLivenessGetMessage::get qmGetLivingImageSample failed. length=0\n");
        return kEmpty;
    }
    const cv::Mat image = copy->Image();
    // Any nonzero result of the label check becomes 1, otherwise 0.
    const int label = utils::checkImageLabel(image, 0, 255) != 0 ? 1 : 0;
    // The random mark from 1 to 255 goes both into the encoded picture and into its entry.
    const int mark = det->m_DataSecurity->GetRandomNumber(1, 255);
    const std::string text = mat2base64(image, quality, mark);
    // Only sample 0 sets best_key, the mean of its first channel; GenerateMessage uses it for the
    // security end time.
    if (which == 0) best_key = static_cast<float>(cv::mean(image)[0]);
    const qm_face_rect& fr = copy->frame.face_rect;
    cJSON_AddItemToObject(root, ("pictureAction" + std::to_string(which)).c_str(),
                          ActionPictureEntry(text, quality, PictureStageCode(copy->frame.stage),
                                             cv::Rect(fr.x, fr.y, fr.width, fr.height), label, mark));
    ++count;
    return 0;
}

// Adds at most one frame-difference picture, named by the current count, e.g.
// "pictureActionFrameDiff3" after three action pictures.
int FrameDiffPicture(FaceDetTrack_Impl* det, cJSON* root, int quality, int& count) {
    if (!FrameSeen(det)) return kEmpty;
    if (det->liveness() == nullptr) return kEmpty;
    const std::vector<qmActLiveness::ImageFrame> diffs = det->liveness()->GetFrameDiff();
    // Anything but exactly four difference frames gives kEmpty, which stops the message.
    if (diffs.size() != 4) {
        if (det->openlog_) {
            FaceDetTrack_Impl::Print("ActionLivenessFrameDiffMessage:: failded DiffFrameVec.size() != 4 \n");
            det->LogFile("ActionLivenessFrameDiffMessage:: failed DiffFrameVec.size() != 4 ");
        }
        return kEmpty;
    }
    // The first frame with a nonzero stage is used; if there is none, or its image is empty, the
    // message goes on without it and 0 is returned.
    const auto chosen =
        std::find_if(diffs.begin(), diffs.end(), [](const qmActLiveness::ImageFrame& f) { return f.stage != 0; });
    if (chosen == diffs.end() || chosen->image.empty()) {
        const int stage = chosen == diffs.end() ? 0 : chosen->stage;
        const int area = chosen == diffs.end() ? 0 : chosen->image.cols * chosen->image.rows;
        det->LogOut("ActionLivenessFrameDiffMessage:: failed. diff_frame_stage: " + std::to_string(stage) +
                    ", diff_frame.cols * diff_frame.rows: " + std::to_string(area) + ", diff_frame.empty(): 1");
        return 0;
    }
    // A mark of -1 is passed instead of a random mark.
    cJSON_AddItemToObject(root, ("pictureActionFrameDiff" + std::to_string(count)).c_str(),
                          FrameDiffPictureEntry(mat2base64(chosen->image, quality, -1), chosen->stage));
    ++count;
    return 0;
}

// Collects the head fields from the detector's current state; it must run after SaveCurrFrameCache
// so frame_keys holds this call's cache.
MessageHead Head(FaceDetTrack_Impl* det, const char* json, float risk, int flags) {
    MessageHead head;
    head.sdk_version = det->qmGetVersionInfo();
    head.stage_list = det->action_stage_list;
    head.stage_result_list = det->action_stage_result_list;
    head.liveness_result = det->liveness_result_;
    head.stage_time_list = det->action_stage_time_list;
    head.now_ms = NowMs();
    head.light_colors = det->lightliveness_color_list;
    head.frame_keys = det->CurrFrameCache;
    head.imu = det->getMapImuData();
    head.json = json;
    head.flags = flags;
    head.risk = risk;
    head.antihook = det->action_config().antihook;
    head.duplicate_cnt = det->duplicate_cnt;
    head.screen_check_action = det->screen_check_action;
    head.screen_check_compare = det->screen_check_compare;
    head.eye_attention_idx = det->eye_attention_idx;
    return head;
}

// Pictures of the message in their order; 0 or the failing step's code.
int AddPictures(FaceDetTrack_Impl* det, cJSON* root, int quality, int flags, int max_pics, bool light, int& count,
                float& best_key) {
    const ActionConfig& cfg = det->action_config();
    // Sample 0 always comes first, and its failure ends the message before the picture choice is
    // made.
    int r = ActionPicture(det, root, 0, quality, count, best_key);
    if (r != 0) return r;
    const PictureChoice choice = SelectPictures(det->action_stage_list, max_pics, cfg.message_transport_all_pics != 0,
                                                det->livenessConfig().face_move_output);
    // The optional samples are tried in this fixed order, 1, 2, 3, 5, each only when
    // SelectPictures chose it; index 4 is never asked for here.
    const std::pair<bool, int> optional[] = {
        {choice.turned, 1}, {choice.mouth, 2}, {choice.blink, 3}, {choice.face_move, 5}};
    for (const auto& pick : optional) {
        if (!pick.first) continue;
        r = ActionPicture(det, root, pick.second, quality, count, best_key);
        if (r != 0) return r;
    }
    // The frame difference is added only when neither of the two low flag bits is set; it is
    // always encoded at quality 100.
    if ((flags & 3) == 0) {
        r = FrameDiffPicture(det, root, 100, count);
        if (r != 0) return r;
    }
    if (light) {
        for (const auto& entry : det->light_best_images) {
            // The "others" entry is skipped; every other best light image is added with its
            // colour.
            if (entry.first == "others") continue;
            const std::vector<int> rgb = FaceDetTrack_Impl::get_rgb_from_color(entry.first);
            // Missing colour components default to 0, e.g. a one-value colour gives (r, 0, 0).
            const int cr = rgb.size() > 0 ? rgb[0] : 0, cg = rgb.size() > 1 ? rgb[1] : 0,
                      cb = rgb.size() > 2 ? rgb[2] : 0;
            cJSON_AddItemToObject(root, ("pictureLight" + std::to_string(count)).c_str(),
                                  LightPictureEntry(mat2base64(entry.second, quality, -1), quality, cr, cg, cb));
            ++count;
        }
    }
    return 0;
}

} // namespace

// Builds one JSON message at the given quality and picture limit, encrypts it into out, and
// returns 0 or a result code; a kNotReady return happens only for a null detector.
int GenerateMessage(FaceDetTrack_Impl* det, const char* json, float risk, std::string& out, int quality, int flags,
                    int max_pics) {
    if (det == nullptr) return kNotReady;
    // With light liveness in the stage list, the best light images are saved first so AddPictures
    // can add them.
    const bool light = Holds(det->action_stage_list, kLightStage);
    if (light) det->SaveBestLightImage();
    const int64_t start = NowMs();
    // The root is freed by cJSON_Delete on every return, including the early failures.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) return kRefused;
    AddMessageHead(root.get(), Head(det, json, risk, flags));
    int count = 0;
    float best_key = 0.0f;
    const ActionConfig& cfg = det->action_config();
    // Pictures are added when liveness passed and flag bit 0 is clear, or whenever the config asks
    // for images after a failed liveness; otherwise only the head is sent.
    if ((det->liveness_result_ == 1 && (flags & 1) == 0) || cfg.send_image_when_liveness_failed) {
        const int r = AddPictures(det, root.get(), quality, flags, max_pics, light, count, best_key);
        if (r != 0) return r;
    }
    // picture_nums is set to the final count of added pictures, 0 when none were added.
    cJSON_ReplaceItemInObject(root.get(), "picture_nums", cJSON_CreateNumber(count));
    char* printed = cJSON_Print(root.get());
    if (printed == nullptr) return kRefused;
    // The printed text is copied before cJSON_free releases cJSON's buffer.
    const std::string text(printed);
    cJSON_free(printed);
    // The shared security object is set up again on every call, since mode, switch and times
    // change between messages.
    DataSecurity& sec = *det->m_DataSecurity;
    sec.switch_on = cfg.antihook;
    sec.mode = det->message_ops;
    sec.start_time = start;
    // When best_key is 0, e.g. no picture was added, the end time is the current time in
    // milliseconds.
    sec.end_time = best_key != 0.0f ? static_cast<int64_t>(best_key * 1000000.0f) : NowMs();
    if (sec.DataEncrypt(text, out) < 0) {
        FaceDetTrack_Impl::Print("GenerateMessage::m_DataSecurity->DataEncrypt failed \n");
        return kRefused;
    }
    // The uuid is taken only after a successful encryption.
    det->message_uuid = sec.uuid;
    return 0;
}

namespace {

void WriteMessageFile(const std::string& path, const std::string& text) {
    // The message text is kept from other users of the machine.
    std::string error;
    // If the file cannot be opened, the copy is skipped and delivery still goes on.
    std::FILE* f = platform_files::OpenRegularStreamForWriting(path, true, error, 0600);
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Writes the failure lines, and the full text to the log file, for a message that stayed over the
// size limit.
void FailureLines(FaceDetTrack_Impl* det, int level, float size_kb, int limit, const std::string& text) {
    det->LogOut("");
    det->LogOut("message generate failed! ");
    det->LogOut("curr_compress_level: " + std::to_string(level));
    det->LogOut("message size : " + floatToString(size_kb) + " ,maximum_message_size: " + std::to_string(limit));
    det->LogFile("message : " + text);
}

// Copies the text into the detector's buffer and points *out at it; the buffer and its capacity
// are passed by reference because the copy may grow them.
int Deliver(FaceDetTrack_Impl* det, char*& buffer, int& capacity, const std::string& text, const char* prefix,
            const std::string& file, int level, float size_kb, char** out) {
    bool grown = false;
    // After growth, capacity holds the new size, which the warning prints.
    const int r = CopyToMessageBuffer(buffer, capacity, text, grown);
    if (grown)
        FaceDetTrack_Impl::Print(std::string(prefix) + "WARNING message TOO BIG " + std::to_string(capacity) + " B\n");
    if (r != 0) {
        FaceDetTrack_Impl::Print(std::string(prefix) + "message generated failed\n");
        return r;
    }
    *out = buffer;
    if (det->openlog_) {
        WriteMessageFile(det->stamp_log_dir + "/" + file, text);
        det->LogOut(std::string(prefix) + "message generated! ");
        det->LogOut(std::string(prefix) + "message generated! Size: " + floatToString(size_kb));
        det->LogOut(std::string(prefix) + "curr_compress_level: " + std::to_string(level));
        det->LogFile(std::string(prefix) + "message : " + text);
    }
    return 0;
}

// The samples as JPEG files in the stamped log folder (samples 1 to 3 only for their stages).
void SaveSampleImages(FaceDetTrack_Impl* det) {
    FaceDetTrack_Impl::Print("InfoToTheBackend:: start to save livingImageQue\n");
    const std::vector<qmActLiveness::ImageFrame> samples = det->LivingGetImageSample(nullptr, nullptr);
    if (samples.empty() || samples[0].image.empty()) {
        FaceDetTrack_Impl::Print("InfoToTheBackend:: get empty LivingGetImageSample\n");
        return;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        const int stage = samples[i].stage;
        // Sample 1 is saved only at stage 2 or 4, sample 2 only at 16 and sample 3 only at 8;
        // sample 0 and any sample from 4 on are always saved.
        if ((i == 1 && stage != 2 && stage != 4) || (i == 2 && stage != 16) || (i == 3 && stage != 8)) continue;
        if (samples[i].image.empty()) continue;
        char name[64];
        // With reset_count 3, index 2, time stamp 1234 and stage 16 this gives
        // "/No0003_best_2_001234_stage16.jpg".
        std::snprintf(name, sizeof(name), "/No%04d_%s_%zu_%06ld_stage%d.jpg", det->reset_count, "best", i,
                      static_cast<long>(samples[i].time_stamp), stage);
        cv::imwrite(det->stamp_log_dir + name, samples[i].image);
    }
}

// Builds the light-liveness message from samples 0 to 2 at falling compression levels until it
// fits maximum_message_size.
int LightLivenessMessage(FaceDetTrack_Impl* det, char** out) {
    const ActionConfig& cfg = det->action_config();
    int level = cfg.compress_level;
    int used = level;
    // The huge starting size makes the loop run at least once; a compress_level below 30 skips it,
    // so the message fails with kRefused and the text " ".
    float size_kb = 2147483648.0f;
    std::string text = " ";
    // Levels fall by 20 per round, e.g. 90, 70, 50, 30; the round at 30 is the last.
    while (level >= 30 && size_kb > static_cast<float>(cfg.maximum_message_size)) {
        std::string parts[3];
        for (int i = 0; i < 3; ++i) {
            // Each round fetches the samples again into full-capacity buffers, and any failed
            // sample ends the message with its code.
            auto copy = std::make_unique<SampleCopy>(kSampleBufferBytes);
            const int r = LivingImageSample(det, i, &copy->frame, copy->pixels.size());
            if (r != 0) return r;
            if (copy->frame.height == 0) return kEmpty;
            LightRecord rec;
            rec.image = copy->Image();
            for (int k = 0; k < 9; ++k) {
                rec.landmarks[k][0] = copy->frame.landmarks[k].x;
                rec.landmarks[k][1] = copy->frame.landmarks[k].y;
            }
            rec.stage_code = LightRecordStageCode(i, copy->frame.stage);
            rec.angle2 = copy->frame.pose[1];
            rec.angle3 = copy->frame.pose[2];
            const qm_face_rect& fr = copy->frame.face_rect;
            rec.rect[0] = static_cast<float>(fr.x);
            rec.rect[1] = static_cast<float>(fr.y);
            rec.rect[2] = static_cast<float>(fr.width);
            rec.rect[3] = static_cast<float>(fr.height);
            // Kind 3 (message_ops 3) is passed as the record's flag.
            parts[i] = LightLivenessRecord(rec, level, det->message_ops == 3);
        }
        // The three records are joined with "_", and the size is measured in KiB, e.g. 307200
        // bytes gives 300.
        text = parts[0] + "_" + parts[1] + "_" + parts[2];
        size_kb = static_cast<float>(text.size()) / 1024.0f;
        // used keeps the level of the last built text, since level has already moved on by 20 when
        // the loop ends.
        used = level;
        level -= 20;
    }
    if (size_kb > static_cast<float>(cfg.maximum_message_size)) {
        FailureLines(det, used, size_kb, cfg.maximum_message_size, text);
        return kRefused;
    }
    return Deliver(det, det->BackEndMessageSpec, det->BackEndMessageSpecLen, text,
                   "InfoToTheBackend_fliveness:: ", "InfoToTheBackend_fliveness.txt", used, size_kb, out);
}

} // namespace

// Dispatches on kind: 1 and 3 build light-liveness records, while 0 and 2 build the size-limited
// JSON message.
int BackendMessage(FaceDetTrack_Impl* det, const char* json, char** out, int kind, int flags, float risk) {
    // message_ops is stored before the range check, so even a rejected kind stays in the detector.
    det->message_ops = kind;
    if (kind < 0 || kind > 3) {
        det->LogOut("InfoToTheBackend message_ops wrong: " + std::to_string(kind));
        if (!det->openlog_)
            FaceDetTrack_Impl::Print("InfoToTheBackend message_ops wrong: " + std::to_string(kind) + "\n");
        return kKind;
    }
    if (kind == 1 || kind == 3) return LightLivenessMessage(det, out);
    // The frame cache is saved before any message is built, so every size attempt carries the same
    // frame keys.
    det->SaveCurrFrameCache();
    if (det->openlog_ && det->save_image_) SaveSampleImages(det);
    ActionConfig& cfg = det->m_action_config_;
    int pics = cfg.message_max_pics_num;
    std::string text;
    // RunSizeLoops retries GenerateMessage to meet the size limit and may lower pics along the
    // way.
    const SizeLoopResult loops = RunSizeLoops(
        cfg.compress_level, 50, 10, cfg.maximum_message_size, &pics,
        [&](int level, int max_pics, std::string& t) {
            return GenerateMessage(det, json, risk, t, level, flags, max_pics);
        },
        text);
    // The lowered picture count is written back into the config, so later messages start from it.
    cfg.message_max_pics_num = pics;
    // kRefused means no attempt fitted the limit; any other nonzero code is a failure from
    // GenerateMessage and is only logged.
    if (loops.code == kRefused) {
        FailureLines(det, loops.level, loops.size_kb, cfg.maximum_message_size, text);
        return kRefused;
    }
    if (loops.code != 0) {
        det->LogOut("Generate message failed: errorcode: " + std::to_string(loops.code));
        return loops.code;
    }
    return Deliver(det, det->BackEndMessage, det->BackEndMessageLen, text, "InfoToTheBackend:: ", "BackEndMessage.txt",
                   loops.level, loops.size_kb, out);
}

} // namespace iface
} // namespace qmFaceDetTrack
