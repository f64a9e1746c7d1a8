// The logging switch with its folders, and the version text.
#include <climits>
#include <cstring>
#include <string>

#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"

namespace qmFaceDetTrack {

namespace timelib = quillmore_frontend_detect_liveness_module::time;

namespace {

// Decimal text cut to its first three characters.
std::string Short(int v) {
    // Keeps the first three characters of the decimal text, sign included: 12345 gives "123", -7
    // gives "-7", -1234 gives "-12".
    return std::to_string(v).substr(0, 3);
}

} // namespace

void FaceDetTrack_Impl::setLogAndSaveImage(bool log, const char* folder, bool save_image) {
    // A null or rejected folder returns before any member changes, so the log switch, the image
    // flag and every path keep their earlier values.
    if (folder == nullptr) return;
    const size_t len = std::strlen(folder);
    // An empty folder text is ignored; one beyond a path's length is refused.
    if (len == 0 || len >= PATH_MAX) return;
    // These flags and the liveness engine's logging are set only once the folder text has passed
    // both checks above.
    openlog_ = log;
    save_image_ = save_image;
    if (m_pLivingDetector_ != nullptr) m_pLivingDetector_->SetLogging(log);

    const std::string text(folder, len);
    const char last = text.back();
    // A trailing slash or backslash is dropped from the root and not doubled in the log folder, so
    // "/data/" and "/data" both give root "/data" and log folder "/data/quillmore".
    if (last == '\\' || last == '/') {
        log_root_dir = text.substr(0, len - 1);
        log_dir = text + "quillmore";
    } else {
        log_root_dir = text;
        log_dir = text + "/quillmore";
    }
    log_folder_set = true;
    // The timestamped subfolder path is refreshed on every accepted call, even with logging off,
    // so stamp_log_dir always follows the latest folder.
    const std::string time_str = timelib::gettime(1, true, true);
    stamp_log_dir = log_dir + "/" + time_str;
    // With logging off the paths are only recorded; no folder is made and no file is opened or
    // written.
    if (!log) return;

    make_dir(log_dir);
    make_dir(stamp_log_dir);
    // process_log is shared, so the lock covers only its open-or-append step and is released
    // before the version file is written.
    std::unique_lock<std::mutex> log_lock(process_log_mutex);
    // An already open process log is appended to with a "go on" marker; only the first call that
    // logs opens process.txt.
    if (process_log.is_open()) {
        process_log << "\n\n"
                    << "setLogAndSaveImage go on Start.......time_str: " << time_str << time_str << std::endl;
    } else {
        if (OpenLog(process_log, log_dir + "/process.txt", false)) {
            process_log << "\n\n"
                        << "setLogAndSaveImage new Start.......time_str: " << time_str << time_str << std::endl;
        }
    }
    log_lock.unlock();
    std::ofstream version;
    // version_info.txt gets the version text, then five model and init paths, one per line.
    if (OpenLog(version, log_dir + "/version_info.txt", true)) {
        version << qmGetVersionInfo() << "\n";
        version << det_model_dir << "\n"
                << init_path2 << "\n"
                << init_path3 << "\n"
                << quality_model_file << "\n"
                << liveness_model_file << "\n";
    }
    version.close();
    // Closing a stream that never opened also sets the fail bit, so both a failed open and a
    // failed write add one to lost_log_writes.
    if (version.fail()) ++lost_log_writes;
}

// The text is rebuilt on every call and stored in version_info; the returned pointer stays valid
// only until the next call changes that member.
const char* FaceDetTrack_Impl::qmGetVersionInfo() {
    std::string v = "FaceDetTrack v: 8.2.3.20251120";
    v += m_action_config_.antihook ? "_fantifraud" : "_fliveness";
    v += "_MO_" + Short(message_ops) + "\n";
    v += "INI Version: " + ini_version + " " + ", con: " + Short(impl_config_) + "\n";
    v += "Liveness Version(" + Short(liveness_device) +
         "): " + (m_pLivingDetector_ != nullptr ? m_pLivingDetector_->GetVersion() : std::string()) + "\n";
    v += "QUALITY Version(" + Short(quality_device) +
         "): " + (faceQuality != nullptr ? faceQuality->GetSDKVers() : std::string()) + "\n";
    v += "FaceDetector Version(" + Short(det_mode) +
         "): " + (faceDetector != nullptr ? faceDetector->GetVersion() : std::string());
    version_info = v;
    return version_info.c_str();
}

} // namespace qmFaceDetTrack
