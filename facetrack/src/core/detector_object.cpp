// Detector object: construction, model loading, destruction and the log lines.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/des.h"
#include "common/outils.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack_internal.h"
#include "platform_files/files.h"

namespace qmFaceDetTrack {

namespace oslib = quillmore_frontend_detect_liveness_module::os;

namespace {

// The option mask that a model file's base name carries after `word`.
struct NameMask {
    bool ok = false;
    int mask = 0;
    // Both positions are counted within the base name, not the full path.
    long idx1 = -1; // position of the last letter of word
    long idx2 = -1; // position of the last "."
    std::string clip;
};

// strtol skips leading spaces and accepts a sign, and the result is clamped to the int range.
int ReadDecimal(const std::string& text) {
    // as atoi, without overflow: a text that does not start with a number gives 0
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Example: "/m/face_quality12.bin" with word "quality" gives the base "face_quality12.bin". From
// there at=5, idx1=11, dot=14 and clip "12", so the mask is 12 and ok is true. Only the first
// occurrence of word is used.
NameMask ReadNameMask(const std::string& path, const std::string& word) {
    NameMask r;
    // Only the file's own name counts: a folder named "quality_models" or "attack" does not.
    const size_t slash = path.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t at = base.find(word);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) r.idx2 = static_cast<long>(dot);
    if (at == std::string::npos) return r;
    const size_t from = at + word.size();
    r.idx1 = static_cast<long>(from) - 1;
    // When the last dot comes before the word's end, clip runs to the end of the name.
    const size_t to = (dot != std::string::npos && dot >= from) ? dot : base.size();
    r.clip = base.substr(from, to - from);
    r.mask = ReadDecimal(r.clip);
    // A zero mask is accepted only from a one-character clip such as "0". An empty clip, or text
    // like "abc", fails.
    r.ok = !(r.mask == 0 && r.clip.size() != 1);
    return r;
}

void PrintNameError(const NameMask& m, const char* what) {
    FaceDetTrack_Impl::Print("idx_1: " + std::to_string(m.idx1) + "\n");
    FaceDetTrack_Impl::Print("idx_2: " + std::to_string(m.idx2) + "\n");
    FaceDetTrack_Impl::Print("clip string: " + m.clip + "\n");
    FaceDetTrack_Impl::Print(std::string(what) + "\n");
}

// Face-analysis option set for a quality mask.
int AnalysisOptions(int mask) {
    // The base set is always present, and each of the mask's low eight bits adds one entry while
    // higher bits are ignored. Mask 5 (bits 0 and 2) gives 0x101C00 | 0x100 | 0x40 = 0x101D40.
    static const int kAdd[8] = {0x100, 0x2, 0x40, 0x80, 0x2000, 0x4000, 0x10000, 0x80000};
    int options = 0x101C00;
    for (int bit = 0; bit < 8; ++bit) {
        if (mask & (1 << bit)) options |= kAdd[bit];
    }
    return options;
}

// Runs one engine's loading; an exception becomes `failed` (the object stays usable and deletable).
template <typename Load>
int GuardedLoad(const char* what, int failed, Load load) {
    try {
        return load();
    } catch (const std::exception& e) {
        FaceDetTrack_Impl::Print(std::string(what) + " exception: " + e.what() + "\n");
    } catch (...) {
        FaceDetTrack_Impl::Print(std::string(what) + " exception\n");
    }
    return failed;
}

} // namespace

int AnalysisOptionsForMask(int mask) {
    return AnalysisOptions(mask);
}

// Each factory entry is optional. The released pointers become owned by this object and are
// deleted in the destructor. point_num 9 matches the 18-value landmark lists built in
// LandmarksAndAlignment.
FaceDetTrack_Impl::FaceDetTrack_Impl(const EngineFactory& engines) {
    if (engines.detector) faceDetector = engines.detector().release();
    if (engines.analysis) faceQuality = engines.analysis().release();
    if (engines.liveness) m_pLivingDetector_ = engines.liveness().release();
    if (m_pLivingDetector_ != nullptr) liveness_config = m_pLivingDetector_->GetConfig();
    m_alignmodel = new video_2_frame::CAlignModel();
    faceAligner = new video_2_frame::CAlignedFace(m_alignmodel);
    faceAligner->point_num = 9;
    des_key = DES::DefaultKey();
}

template <typename T>
static void DeleteOwned(T*& p, bool log, const char* name) {
    if (p == nullptr) return;
    if (log) FaceDetTrack_Impl::Print(std::string("~") + name + " \n");
    delete p;
    if (log) FaceDetTrack_Impl::Print(std::string("~") + name + " finished\n");
    p = nullptr;
}

static void FreeBuffer(char*& p, bool log, const char* name) {
    if (p == nullptr) return;
    if (log) FaceDetTrack_Impl::Print(std::string("~") + name + " \n");
    std::free(p);
    if (log) FaceDetTrack_Impl::Print(std::string("~") + name + " finished\n");
    p = nullptr;
}

FaceDetTrack_Impl::~FaceDetTrack_Impl() {
    const bool log = openlog_;
    // faceAligner is deleted before m_alignmodel, the model it was given at construction.
    DeleteOwned(faceDetector, log, "faceDetector");
    DeleteOwned(faceAligner, log, "faceAligner");
    DeleteOwned(faceQuality, log, "faceQuality");
    DeleteOwned(m_pLivingDetector_, log, "m_pLivingDetector_");
    DeleteOwned(m_alignmodel, log, "m_alignmodel");
    // These buffers are released with free, so they must come from the malloc family.
    FreeBuffer(BackEndMessage, log, "BackEndMessage");
    FreeBuffer(BackEndMessageSpec, log, "BackEndMessageSpec");
    Print("~FaceDetTrack_Impl finished\n");
}

int FaceDetTrack_Impl::InitFromFile(const char* det_dir, const char* path2, const char* path3, const char* quality_file,
                                    const char* liveness_file, int option) {
    // Once loading has succeeded, later calls return 0 without reloading, even when the paths
    // differ.
    if (init_finished) return 0;
    // A null argument keeps the path stored from an earlier call.
    if (det_dir != nullptr) det_model_dir = det_dir;
    if (path2 != nullptr) init_path2 = path2;
    if (path3 != nullptr) init_path3 = path3;
    if (quality_file != nullptr) quality_model_file = quality_file;
    if (liveness_file != nullptr) liveness_model_file = liveness_file;

    // Detector.
    det_mode = option;
    int res = -1;
    bool empty = true;
    if (faceDetector != nullptr) {
        res = GuardedLoad("Load face detection model", QM_FACE_DETECTOR_NOT_LOADED, [&] {
            const int r = faceDetector->LoadModel(det_model_dir, det_mode, "facedetect", {});
            // A load that returns 0 but leaves the detector empty still counts as a failure.
            empty = r == 0 ? faceDetector->Empty() : true;
            return r;
        });
    }
    // A missing detector also fails here, because res stays -1.
    if (res != 0 || empty) {
        Print("Load face detection model failed: " + std::to_string(res) + "\n");
        return QM_FACE_DETECTOR_NOT_LOADED;
    }
    Print("Load face detection model successfully.\n");

    // Face analysis, with the mask its file name announces.
    const NameMask quality = ReadNameMask(quality_model_file, "quality");
    if (!quality.ok) {
        PrintNameError(quality, "Load quality model error, Please check quality model name.");
        return QM_FACE_QUALITY_NOT_LOADED;
    }
    quality_op_from_loadmodel = quality.mask;
    Print("Load quality model must append ops: " + std::to_string(quality_op_from_loadmodel) + "\n");
    const int options = AnalysisOptions(quality_op_from_loadmodel);
    quality_device = option;
    Print("Load quality model last ops: " + std::to_string(options) + "\n");
    res = -1;
    if (faceQuality != nullptr) {
        res = GuardedLoad("Load face quality model", -1, [&] {
            return faceQuality->LoadModelFromFile(quality_model_file.c_str(), options, quality_device);
        });
    }
    if (res != qmFaceAnalyze::QM_FACEANALYZE_OK) {
        Print("Load face quality model failed: " + std::to_string(res) + "\n");
        return QM_FACE_QUALITY_NOT_LOADED;
    }
    Print("Load quality model successfully.\n");

    // Liveness pack, with the mask its file name announces.
    const NameMask attack = ReadNameMask(liveness_model_file, "attack");
    if (!attack.ok) {
        PrintNameError(attack, "Load liveness model error, Please check liveness model name.");
        return QM_FACE_LIVENESS_NOT_LOADED;
    }
    attack_op_from_loadmodel = attack.mask;
    Print("Load live model append ops: " + std::to_string(attack_op_from_loadmodel) + "\n");
    // The raw mask is printed first, and then only its low seven bits are kept and passed on.
    attack_op_from_loadmodel &= 127;
    liveness_device = option;
    Print("Load live model last ops: " + std::to_string(attack_op_from_loadmodel) + "\n");
    res = -1;
    if (m_pLivingDetector_ != nullptr) {
        res = GuardedLoad("Load liveness model", -1, [&] {
            return m_pLivingDetector_->LoadModelFromFile(liveness_model_file.c_str(), attack_op_from_loadmodel,
                                                         "liveness", option >= 0 ? 1 : 0, option >= 0 ? option : 0);
        });
    }
    if (res != 0) {
        Print("Load liveness model failed: " + std::to_string(res) + "\n");
        return QM_FACE_LIVENESS_NOT_LOADED;
    }
    Print("Load live model successfully.\n");

    // These flags are set only after all three loads succeed, so an earlier failure leaves the
    // object free to retry.
    init_finished = true;
    model_all_loaded = kModelAllLoaded;

    // An INI file beside the liveness pack switches the screen and frame checks on.
    config_dir = platform_files::ParentFolder(oslib::ChangeFileSep(liveness_model_file));
    if (oslib::exists(config_dir + "/" + plain_ini_name) || oslib::exists(config_dir + "/" + security_ini_name)) {
        impl_config_ = 1;
        SetParam("antihook", 1);
    } else {
        impl_config_ = 0;
        SetParam("antihook", 0);
    }
    SetParam("strict_action", 0);
    SetParam("light_strict_action", 0);

    // These fixed face limits replace the values that GetConfig returned at construction and are
    // pushed back to the liveness detector.
    liveness_config.min_face = 200;
    liveness_config.max_face = 400;
    if (m_pLivingDetector_ != nullptr) m_pLivingDetector_->SetConfig(liveness_config);
    return 0;
}

bool FaceDetTrack_Impl::isInTheVec(int& value, std::vector<int> vec) {
    for (int v : vec) {
        if (v == value) return true;
    }
    return false;
}

int FaceDetTrack_Impl::make_dir(const std::string& path) {
    if (oslib::exists(path)) return 0;
    // The result is 0 both when the folder already exists and when creating it fails.
    return oslib::makedir(path, true) ? 1 : 0;
}

void FaceDetTrack_Impl::Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// This both prints and writes to the log file, while LogFile only writes. Both do nothing when
// logging is off, and only the file write is guarded by the mutex.
void FaceDetTrack_Impl::LogOut(const std::string& line) {
    if (!openlog_) return;
    Print(line + "\n");
    std::lock_guard<std::mutex> lock(process_log_mutex);
    if (process_log.is_open()) process_log << line << std::endl;
}

void FaceDetTrack_Impl::LogFile(const std::string& line) {
    if (!openlog_) return;
    std::lock_guard<std::mutex> lock(process_log_mutex);
    if (process_log.is_open()) process_log << line << std::endl;
}

} // namespace qmFaceDetTrack
