/*
 * Runs a set of face-analysis modules held in slots_, loaded from one model container or file and
 * selected by a bit mask. A load reads the container header, then walks its records one by one.
 * Each record whose module row (from FindModule) has a bit in the mask gets a fresh module,
 * initialised from the record's bytes and placed in its slot. AnalyzeFace checks the inputs with
 * Prevent, then runs the module of each masked kRunSteps entry in table order over one shared
 * scratch vector, which replaces the caller's results only when every step succeeds.
 * AnalyzeAlignedFace and AnalyzeFaceDirectly are narrower paths for age and face confidence alone,
 * and every message goes through Line to the log sink that each module also receives.
 */
#include "faceanalyze/FaceAnalyzeMgr.h"

#include "faceanalyze/AnalyzeAge.h"
#include "faceanalyze/AnalyzeAttributes.h"
#include "platform_files/files.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

namespace qmFaceAnalyze {

// One step of the analysis run: its option bit, its log name and its module slot (-1: not built).
struct RunStep {
    // Mask bit that selects the step; RunOneStep compares it with kGlassBit to choose the
    // two-module glass path.
    int bit;
    const char* name;
    // Index into slots_; -1 makes Module return nullptr, so a masked step with it always reports
    // NOT_AVAILABLE.
    int slot;
};

namespace {

// Glass is the one step that can run on the sunglass and black-frame modules instead of its own
// slot, so RunOneStep checks each step's bit against this value.
const int kGlassBit = 0x2;

// The run order of AnalyzeFace.
const RunStep kRunSteps[] = {
    {kGlassBit, "glass", SLOT_GLASS},
    {0x40, "procedure mask", SLOT_PROCEDURE_MASK},
    {0x10, "hat", SLOT_HAT},
    {0x4, "gender", SLOT_GENDER},
    {0x8, "emotion", SLOT_EMOTION},
    {0x20, "race", -1}, // not built: the project does not classify people by ethnicity
    {0x80, "face confidence", SLOT_FACE_CONFIDENCE},
    {0x100, "occlusion", SLOT_OCCLUSION},
    {0x800, "pose", SLOT_POSE},
    {0x1000, "skin", SLOT_SKIN},
    {0x2000, "eyes opening", SLOT_EYES_OPEN},
    {0x4000, "mouth opening", SLOT_MOUTH_OPEN},
    {0x200, "clarity", SLOT_CLARITY},
    {0x400, "brightness", SLOT_BRIGHTNESS},
    {0x8000, "photo-quality", SLOT_PHOTO_QUALITY},
    {0x200000, "glass-mask-occlusion", SLOT_GLASS_MASK_OCCLUSION},
    {0x10000, "landmark", SLOT_LANDMARK},
    {0x80000, "keypoints", SLOT_KEYPOINTS},
    {0x20000, "landmark occ", SLOT_LANDMARK_OCCLUSION},
    {0x40000, "face filter", SLOT_FILTER},
    {0x100000, "motion_blur_", SLOT_MOTION_BLUR},
};

// Order in which Free deletes the modules.
// clang-format off
const int kFreeOrder[] = {SLOT_AGE, SLOT_AGE_GROUP, SLOT_HAT, SLOT_GLASS, SLOT_GLASS_SUNGLASS,
                          SLOT_GLASS_BLACKFRAME, SLOT_PROCEDURE_MASK, SLOT_GENDER, SLOT_EMOTION,
                          SLOT_PHOTO_QUALITY, SLOT_FACE_CONFIDENCE, SLOT_OCCLUSION, SLOT_POSE, SLOT_SKIN,
                          SLOT_EYES_OPEN, SLOT_MOUTH_OPEN, SLOT_CLARITY, SLOT_BRIGHTNESS,
                          SLOT_GLASS_MASK_OCCLUSION, SLOT_LANDMARK, SLOT_KEYPOINTS, SLOT_LANDMARK_OCCLUSION,
                          SLOT_FILTER, SLOT_MOTION_BLUR};
// clang-format on

const char kSdkVersion[] = "1.4.1.20210705_pose0414";
const char kNotInitialized[] = "FaceAnalyze not initialized";

// Value-initialised result records, one per input; fields of steps that do not run keep these
// defaults.
std::vector<qmFaceAnalyzeResults_t> Defaults(size_t n) {
    return std::vector<qmFaceAnalyzeResults_t>(n);
}

} // namespace

// The sink is built here, so Line and the modules have a sink even before EnableLog opens a file.
FaceAnalyzeMgr::FaceAnalyzeMgr() : sink_(std::make_shared<LogSink>()) {}

FaceAnalyzeMgr::~FaceAnalyzeMgr() {
    sink_->Close();
    Free();
}

void FaceAnalyzeMgr::Free() {
    // kFreeOrder holds every slot named in kRunSteps plus the age, age-group, sunglass and
    // black-frame slots; resetting an empty slot does nothing, so Free may run more than once.
    for (int slot : kFreeOrder) slots_[static_cast<size_t>(slot)].reset();
    model_loaded_ = false;
}

void FaceAnalyzeMgr::Line(bool error, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    char buf[512];
    // vsnprintf cuts messages longer than 511 characters and always leaves the buffer
    // zero-terminated.
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    sink_->Write(error, quiet_, buf);
}

bool FaceAnalyzeMgr::EnableLog(const std::string& path) {
    bool open = sink_->Open(path);
    // Five blank lines go to the file only, stopping at the first failed write.
    for (int i = 0; open && i < 5; ++i) open = sink_->FileLine(false, "");
    if (!quiet_) sink_->OutLine(false, "");
    // Write runs even when an earlier step failed, and its result is ANDed in, so true means that
    // every write succeeded.
    open = sink_->Write(false, quiet_, "FaceAnalyzeMgr::EnableLog .. start logging ...") && open;
    // A log file that does not take these lines (a full disk, a size limit) is not kept.
    if (!open) sink_->Close();
    return open;
}

void FaceAnalyzeMgr::SilenceMode(const bool& quiet) {
    quiet_ = quiet;
}

std::string FaceAnalyzeMgr::GetSDKVers() const {
    // Until a container load succeeds, both version getters return the not-initialized text
    // instead of a version.
    return model_loaded_ ? kSdkVersion : kNotInitialized;
}

std::string FaceAnalyzeMgr::GetModelVers() const {
    return model_loaded_ ? container_version_ : kNotInitialized;
}

AnalyzeBase* FaceAnalyzeMgr::Module(int slot) const {
    // Negative or too-large slots, such as the race step's -1, give nullptr instead of indexing
    // slots_.
    return slot >= 0 && slot < SLOT_COUNT ? slots_[static_cast<size_t>(slot)].get() : nullptr;
}

namespace {

// The whole file in one read; false when it is not a regular file or cannot be read (or is 2 GiB or more).
bool ReadWholeFile(const std::string& path, std::vector<char>* bytes) {
    std::string error;
    return platform_files::ReadRegularFile(path, *bytes, error, INT_MAX - 1);
}

// Record name of the procedure-mask module in the registry.
const char kProcedureMaskRecord[] = "procedureMask";

} // namespace

bool FaceAnalyzeMgr::ReadModelFile(const std::string& path, std::vector<char>* bytes) const {
    Line(false, "Start loading model from file: %s", path.c_str());
    if (ReadWholeFile(path, bytes)) return true;
    Line(true, "Reading model file failed");
    return false;
}

int FaceAnalyzeMgr::LoadModelFromFile(const std::string& path, const int& mask, const int& device) {
    std::vector<char> bytes;
    if (!ReadModelFile(path, &bytes)) return QM_FACEANALYZE_LOAD_FAILED;
    return LoadModelFromMem(bytes.data(), bytes.size(), mask, device);
}

int FaceAnalyzeMgr::LoadModelFromFile2(const std::string& path, const int& mask, const int& device) {
    std::vector<char> bytes;
    if (!ReadModelFile(path, &bytes)) return QM_FACEANALYZE_LOAD_FAILED;
    // The whole file is taken as a single procedure-mask record, with no header or end marker to
    // parse.
    MarlinInfo info;
    info.name = kProcedureMaskRecord;
    info.model = bytes.data();
    info.length = bytes.size();
    qmFaceAnalyzeOptions_t report;
    // Only -1 counts as failure, so a skipped record (1) or an already filled slot (-9) still
    // returns OK. model_loaded_ is not set here, so the analysis calls still need a successful
    // container load.
    return InitSubModule(info, mask, device, &report) == -1 ? QM_FACEANALYZE_LOAD_FAILED : QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::LoadModelFromMem(const char* data, const int& mask, const int& device) {
    return LoadModelFromMem(data, SIZE_MAX - reinterpret_cast<uintptr_t>(data), mask, device);
}

int FaceAnalyzeMgr::LoadModelFromMem(const char* data, size_t size, const int& mask, const int& device) {
    Line(false, "Start loading model from mem ...");
    if (data == nullptr) {
        Line(true, "Loading model .. error, model buffer pointer is nullptr");
        return QM_FACEANALYZE_LOAD_FAILED;
    }
    ContainerHeader header;
    std::string error;
    // The header must parse before anything else is read; a null buffer or one shorter than
    // kContainerHeaderSize is rejected.
    if (!ReadContainerHeader(data, size, &header, &error)) {
        Line(true, "Loading model .. malformed container at 0: %s", error.c_str());
        return QM_FACEANALYZE_LOAD_FAILED;
    }
    Line(false, "Loading model .. model name = [ %s ]", header.name.c_str());
    Line(false, "Loading model .. model vers = [ %s ]", header.version.c_str());
    Line(false, "Loading model .. model infer-type = [ %s ]", header.infer.c_str());
    // The raw 11 bytes are compared, so the name must fill all of them with no zero byte;
    // header.name is what gets logged.
    if (std::string(data, 11) != kContainerName) {
        Line(true, "Loading model .. model name check failed -> [ %s ] vs [ %s ]", header.name.c_str(), kContainerName);
        return QM_FACEANALYZE_LOAD_FAILED;
    }
    qmFaceAnalyzeOptions_t report;
    // Modules that need no model data (the brightness row) are built before any record is read.
    InitModelFreeSubModule(mask, &report);
    size_t pos = kContainerHeaderSize;
    // Records follow the header back to back, and the end marker is checked only after a record,
    // so at least one record must come first.
    for (;;) {
        MarlinInfo info;
        const char* next = ParseMarlinModel(data + pos, size - pos, &info, &error);
        if (next == nullptr) {
            Line(true, "Loading model .. malformed container at %zu: %s", pos, error.c_str());
            return QM_FACEANALYZE_LOAD_FAILED;
        }
        // pos becomes the offset just past this record's model bytes.
        pos = static_cast<size_t>(next - data);
        // Only -1 aborts; modules already placed stay in their slots and model_loaded_ keeps its
        // old value. Skipped records (1) and filled slots (-9) let the walk go on.
        if (InitSubModule(info, mask, device, &report) == -1) return QM_FACEANALYZE_LOAD_FAILED;
        // Without an end marker the walk continues until a record fails to parse, which fails the
        // load.
        if (ContainerEndAt(data, size, pos)) break;
    }
    // The version and the loaded flag are set only after the end marker is reached.
    container_version_ = header.version;
    model_loaded_ = true;
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::LoadModelFromFolder(const std::string&, const int&, const int&) {
    // Every module is freed and model_loaded_ cleared before returning, so this call leaves the
    // manager unloaded.
    Free();
    return QM_FACEANALYZE_UNSUPPORTED;
}

const char* FaceAnalyzeMgr::ParseMarlinModel(const char* p, MarlinInfo* info) {
    return ParseMarlinModel(p, SIZE_MAX - reinterpret_cast<uintptr_t>(p), info);
}

const char* FaceAnalyzeMgr::ParseMarlinModel(const char* p, size_t size, MarlinInfo* info, std::string* error) {
    // The reason stays "no record" when p or info is null.
    std::string reason = "no record";
    size_t next = 0;
    if (p == nullptr || info == nullptr || !ReadContainerRecord(p, size, 0, info, &next, &reason)) {
        if (error != nullptr) *error = reason;
        return nullptr;
    }
    Line(false, "Loading model .. parsing sub-model [marlin]: name            : %s", info->name.c_str());
    Line(false, "Loading model .. parsing sub-model [marlin]: vers            : %s", info->vers.c_str());
    Line(false, "Loading model .. parsing sub-model [marlin]: model length    : %d", static_cast<int>(info->length));
    // Points just past the model bytes: the start of the next record or of the end marker.
    return p + next;
}

bool FaceAnalyzeMgr::DetectModelsEnds(const char* p) const {
    // Passes kContainerEndSize as the size, so that many bytes must be readable at p.
    return p != nullptr && ContainerEndAt(p, kContainerEndSize, 0);
}

int FaceAnalyzeMgr::InitModelFreeSubModule(const int& mask, qmFaceAnalyzeOptions_t* report) {
    // options stays 0 unless the brightness module is built by this call.
    report->options = 0;
    auto& slot = slots_[SLOT_BRIGHTNESS];
    // Built only when its bit is in the mask and its slot is empty, so a repeated load keeps the
    // existing module.
    if ((mask & BrightnessRow().bit) != 0 && slot == nullptr) {
        slot = BrightnessRow().create();
        slot->EnableLog(sink_);
        slot->SilenceMode(quiet_);
        report->options = BrightnessRow().bit;
    }
    return 0;
}

int FaceAnalyzeMgr::InitSubModule(const MarlinInfo& info, const int& mask, const int& device,
                                  qmFaceAnalyzeOptions_t* report) {
    const ModuleRow* row = FindModule(info.name);
    // Unknown names and rows whose bit is not in the mask return 1, which callers treat as
    // success.
    if (row == nullptr || (row->bit & mask) == 0) {
        Line(false, "Loading model .. loading [marlin] model [%s] with memory skip ...", info.name.c_str());
        return 1;
    }
    auto& slot = slots_[static_cast<size_t>(row->slot)];
    // A filled slot is refused with -9 rather than replaced.
    if (slot != nullptr) {
        Line(true,
             "Loading model .. loading [marlin] general model [%s] with memory .. failed, internal error, model ptr "
             "should be nullptr before loading model",
             info.name.c_str());
        return -9;
    }
    std::unique_ptr<AnalyzeBase> module = row->create();
    module->EnableLog(sink_);
    module->SilenceMode(quiet_);
    if (module->InitializeFromMemoryMarlin(info.model, static_cast<size_t>(info.length), device) != 0) {
        // A module that did not load is dropped, so a later load can try it again.
        Line(true, "Loading model .. loading [marlin] model [%s] with memory failed", info.name.c_str());
        return -1;
    }
    slot = std::move(module);
    // options holds only the bit of this module, not a sum over the load.
    report->options = row->bit;
    Line(false, "Loading model .. loading [marlin] model [%s] with memory succ", info.name.c_str());
    return 0;
}

int FaceAnalyzeMgr::Prevent(const std::vector<FacePair>& faces) {
    // Faces are checked in order, and the code of the first bad one is returned; the log names its
    // index.
    for (size_t i = 0; i < faces.size(); ++i) {
        const cv::Mat& image = faces[i].first;
        const cv::Rect& r = faces[i].second;
        const int index = static_cast<int>(i);
        if (image.empty() || image.data == nullptr) {
            Line(true, "FaceAnalyzeMgr::Prevent, error: read image data failed, input index is [%d]", index);
            return QM_FACEANALYZE_EMPTY_IMAGE;
        }
        if (image.channels() != 3 || image.depth() != CV_8U) {
            Line(true, "FaceAnalyzeMgr::Prevent, error: check image channels failed, [%d] vs [3], input index is [%d]",
                 image.channels(), index);
            return QM_FACEANALYZE_BAD_CHANNELS;
        }
        if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1) {
            Line(true, "FaceAnalyzeMgr::Prevent, error: unexpected face rect [ %d, %d, %d, %d ], input index is [%d]",
                 r.x, r.y, r.width, r.height, index);
            return QM_FACEANALYZE_BAD_RECT;
        }
        // Written as subtractions so that x + width cannot overflow int; for a 640x480 image, x =
        // 600 and width = 50 gives 50 > 40, so BAD_RECT.
        if (r.width > image.cols - r.x || r.height > image.rows - r.y) {
            Line(true,
                 "FaceAnalyzeMgr::Prevent, error: face rect crossed, face rect [ %d, %d, %d, %d ], image size [ %d, "
                 "%d ], input index is [%d]",
                 r.x, r.y, r.width, r.height, image.cols, image.rows, index);
            return QM_FACEANALYZE_BAD_RECT;
        }
    }
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::Prevent(const std::vector<cv::Mat>& images) {
    std::vector<FacePair> pairs;
    for (const cv::Mat& image : images)
        pairs.emplace_back(image, cv::Rect(0, 0, std::max(image.cols, 1), std::max(image.rows, 1)));
    return Prevent(pairs);
}

int FaceAnalyzeMgr::Prevent(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        const cv::Mat& image = inputs[i].faceConfidenceImage;
        const int index = static_cast<int>(i);
        if (image.empty() || image.data == nullptr) {
            Line(true,
                 "FaceAnalyzeMgr::Prevent, error: [PreprocessedInputs:faceConfidenceImage] read image data failed, "
                 "input index is [%d]",
                 index);
            return QM_FACEANALYZE_EMPTY_IMAGE;
        }
        if (image.channels() != 1 || image.depth() != CV_8U) {
            Line(true,
                 "FaceAnalyzeMgr::Prevent, error: [PreprocessedInputs:faceConfidenceImage] check image channels "
                 "failed, [%d] vs [1], input index is [%d]",
                 image.channels(), index);
            return QM_FACEANALYZE_BAD_CHANNELS;
        }
        // A wrong size returns BAD_CHANNELS, the same code as a wrong channel count.
        if (image.cols != 32 || image.rows != 32) {
            Line(true,
                 "FaceAnalyzeMgr::Prevent, error: [PreprocessedInputs:faceConfidenceImage] check image size failed, "
                 "[%d x %d] vs [%d x %d], input index is [%d]",
                 image.cols, image.rows, 32, 32, index);
            return QM_FACEANALYZE_BAD_CHANNELS;
        }
    }
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::RunGlass(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* scratch) {
    // RunOneStep has already checked that either this slot or both helper slots are filled, so the
    // helper lookups below are not null-checked.
    if (AnalyzeBase* glass = Module(SLOT_GLASS)) {
        const int code = glass->AnalyzeFace(faces, scratch);
        if (code != QM_FACEANALYZE_OK) Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [glass] failed, infer error");
        return code;
    }
    // Each helper writes into its own vector, and only its glass field is merged into scratch.
    std::vector<qmFaceAnalyzeResults_t> sun = Defaults(faces.size()), frame = Defaults(faces.size());
    int code = Module(SLOT_GLASS_SUNGLASS)->AnalyzeFace(faces, &sun);
    if (code != QM_FACEANALYZE_OK) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [glass-sunglass] failed, infer error");
        return code;
    }
    code = Module(SLOT_GLASS_BLACKFRAME)->AnalyzeFace(faces, &frame);
    if (code != QM_FACEANALYZE_OK) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [glass-normal] failed, infer error");
        return code;
    }
    // A sunglass value of 2 wins; otherwise the black-frame value is used. Sun 2 with frame 1
    // gives 2, and sun 0 with frame 1 gives 1.
    for (size_t i = 0; i < scratch->size(); ++i) (*scratch)[i].glass = sun[i].glass == 2 ? 2 : frame[i].glass;
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::RunOneStep(const RunStep& step, const std::vector<FacePair>& faces,
                               std::vector<qmFaceAnalyzeResults_t>* scratch) {
    Line(false, "FaceAnalyzeMgr::AnalyzeFace .. get [%s] .. start", step.name);
    const bool glass = step.bit == kGlassBit;
    // Glass is ready with its own module or with both helpers; any other step needs its slot
    // filled.
    const bool ready = glass ? Module(SLOT_GLASS) != nullptr ||
                                   (Module(SLOT_GLASS_SUNGLASS) != nullptr && Module(SLOT_GLASS_BLACKFRAME) != nullptr)
                             : Module(step.slot) != nullptr;
    if (!ready) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [%s] .. failed, module not initialized", step.name);
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    int code;
    if (glass) {
        code = RunGlass(faces, scratch);
        if (code != QM_FACEANALYZE_OK) return code;
    } else {
        code = Module(step.slot)->AnalyzeFace(faces, scratch);
        if (code != QM_FACEANALYZE_OK) {
            Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [%s] failed, infer error", step.name);
            return code;
        }
    }
    Line(false, "FaceAnalyzeMgr::AnalyzeFace .. get [%s] .. finish", step.name);
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::AnalyzeFace(const std::vector<FacePair>& faces, const int& mask, const bool&,
                                std::vector<qmFaceAnalyzeResults_t>* results) {
    // Checks run in this order: loaded, non-empty input, Prevent, results pointer, age-only mask.
    if (!model_loaded_) return QM_FACEANALYZE_NOT_LOADED;
    Line(false, "FaceAnalyzeMgr::AnalyzeFace .. start");
    if (faces.empty()) return QM_FACEANALYZE_EMPTY_INPUT;
    int code = Prevent(faces);
    if (code != QM_FACEANALYZE_OK) return code;
    Line(false, "FaceAnalyzeMgr::AnalyzeFace .. Prevent .. ok");
    if (results == nullptr) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. failed, output ptr [results] is nullptr");
        return QM_FACEANALYZE_RUN_FAILED;
    }
    std::vector<qmFaceAnalyzeResults_t> scratch = Defaults(faces.size());
    // A mask of exactly 1 (age) is refused. Age together with other bits gets no age step, since
    // no kRunSteps row has bit 1.
    if (mask == 1) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. failed .. use function [AnalyzeAlignedFace] for [age]");
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    // Every masked step writes into the same scratch vector in table order, and the first failing
    // step stops the run.
    for (const RunStep& step : kRunSteps) {
        if ((mask & step.bit) == 0) continue;
        code = RunOneStep(step, faces, &scratch);
        if (code != QM_FACEANALYZE_OK) return code;
    }
    // results is replaced only after every step has succeeded; on any failure it is left
    // untouched.
    results->swap(scratch);
    Line(false, "FaceAnalyzeMgr::AnalyzeFace .. finish");
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::AnalyzeAlignedFace(const std::vector<cv::Mat>& faces, const int& mask, const bool&,
                                       std::vector<qmFaceAnalyzeResults_t>* results) {
    if (!model_loaded_) return QM_FACEANALYZE_NOT_LOADED;
    Line(false, "FaceAnalyzeMgr::AnalyzeAlignedFace .. start");
    if (faces.empty()) return QM_FACEANALYZE_EMPTY_INPUT;
    if (results == nullptr) {
        Line(true, "FaceAnalyzeMgr::AnalyzeAlignedFace .. failed, output ptr [results] is nullptr");
        return QM_FACEANALYZE_RUN_FAILED;
    }
    // Only a mask of exactly 1 is accepted, the reverse of AnalyzeFace's rule.
    if (mask != 1) {
        Line(true, "FaceAnalyzeMgr::AnalyzeAlignedFace .. options not supported, only supports [age]");
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    int code = Prevent(faces);
    if (code != QM_FACEANALYZE_OK) return code;
    std::vector<qmFaceAnalyzeResults_t> ages = Defaults(faces.size()), groups = Defaults(faces.size());
    Line(false, "FaceAnalyzeMgr::AnalyzeAlignedFace .. get [age] .. start");
    AnalyzeBase* age = Module(SLOT_AGE);
    AnalyzeBase* group = Module(SLOT_AGE_GROUP);
    if (age == nullptr || group == nullptr) {
        Line(true, "FaceAnalyzeMgr::AnalyzeAlignedFace .. get [age] .. failed, module not initialized");
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    std::vector<FacePair> pairs;
    // Each image is wrapped with an empty rect to use the FacePair form of AnalyzeFace; these
    // pairs do not go through Prevent, which would reject that rect.
    for (const cv::Mat& image : faces) pairs.emplace_back(image, cv::Rect(0, 0, 0, 0));
    // The age-group pass runs first, and the age pass runs only if it succeeded; CorrectAges then
    // adjusts the ages using the groups.
    code = group->AnalyzeFace(pairs, &groups);
    if (code == QM_FACEANALYZE_OK) code = age->AnalyzeFace(pairs, &ages);
    if (code != QM_FACEANALYZE_OK) {
        Line(true, "FaceAnalyzeMgr::AnalyzeAlignedFace .. get [age] .. failed, forward error");
        return code;
    }
    CorrectAges(&ages, groups);
    Line(false, "FaceAnalyzeMgr::AnalyzeAlignedFace .. get [age] .. finish");
    results->swap(ages);
    Line(false, "FaceAnalyzeMgr::AnalyzeAlignedFace .. finish");
    return QM_FACEANALYZE_OK;
}

int FaceAnalyzeMgr::AnalyzeFaceDirectly(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs, const int& mask,
                                        const bool&, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (!model_loaded_) return QM_FACEANALYZE_NOT_LOADED;
    Line(false, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. start");
    if (inputs.empty()) return QM_FACEANALYZE_EMPTY_INPUT;
    if (results == nullptr) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. failed, output ptr [results] is nullptr");
        return QM_FACEANALYZE_RUN_FAILED;
    }
    // Only 128 (0x80, the face-confidence bit in kRunSteps) is accepted.
    if (mask != 128) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. options not supported, only supports [face-confidence]");
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    int code = Prevent(inputs);
    if (code != QM_FACEANALYZE_OK) return code;
    std::vector<qmFaceAnalyzeResults_t> scratch = Defaults(inputs.size());
    Line(false, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. get [face-confidence] .. start");
    AnalyzeBase* module = Module(SLOT_FACE_CONFIDENCE);
    if (module == nullptr) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. get [face-confidence] .. failed, module not initialized");
        return QM_FACEANALYZE_NOT_AVAILABLE;
    }
    std::vector<cv::Mat> images;
    // Only each input's faceConfidenceImage is passed to the module.
    for (const auto& input : inputs) images.push_back(input.faceConfidenceImage);
    code = module->AnalyzeFace(images, &scratch);
    if (code != QM_FACEANALYZE_OK) {
        Line(true, "FaceAnalyzeMgr::AnalyzeFace .. get [face-confidence] .. failed, forward error");
        return code;
    }
    Line(false, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. get [face-confidence] .. ok");
    results->swap(scratch);
    Line(false, "FaceAnalyzeMgr::AnalyzeFaceDirectly .. finish");
    return QM_FACEANALYZE_OK;
}

} // namespace qmFaceAnalyze
