// The manager behind FaceAnalyze: log switches, loaded state, container version and one slot per
// attribute module.
#pragma once

#include "faceanalyze/AnalyzeBase.h"
#include "faceanalyze/AnalyzeRegistry.h"
#include "faceanalyze/container.h"
#include "faceanalyze/faceanalyze_log.h"
#include "faceanalyze/faceanalyze_types.h"

#include <array>
#include <cstdarg>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qmFaceAnalyze {

// One row of the analysis run.
struct RunStep;

struct qmFaceAnalyzeOptions_t {
    int options = 0;
};

class FaceAnalyzeMgr {
public:
    FaceAnalyzeMgr();
    ~FaceAnalyzeMgr();
    FaceAnalyzeMgr(const FaceAnalyzeMgr&) = delete;
    FaceAnalyzeMgr& operator=(const FaceAnalyzeMgr&) = delete;

    void Free();
    bool EnableLog(const std::string& path);
    void SilenceMode(const bool& quiet);
    std::string GetSDKVers() const;
    std::string GetModelVers() const;

    int LoadModelFromFile(const std::string& path, const int& mask, const int& device);
    // Trusts the caller: data holds a whole container.
    int LoadModelFromMem(const char* data, const int& mask, const int& device);
    // Reads no more than size bytes.
    int LoadModelFromMem(const char* data, size_t size, const int& mask, const int& device);
    // Loads only the procedure-mask module, from a plain Marlin model file (no container); the
    // mask and device as for a container record. 26160200 (also when the mask skips the module or
    // it is loaded already), or 26160203 when the file cannot be read or the module fails to load.
    // model_loaded and the container version are left as they are.
    int LoadModelFromFile2(const std::string& path, const int& mask, const int& device);
    // Not offered: releases every module and answers 26160204.
    int LoadModelFromFolder(const std::string& path, const int& mask, const int& device);

    // The model record at p: fills info, writes its name, version and model length lines and
    // returns the position after it. The first form trusts the caller that the record is whole;
    // the second reads no more than size bytes and returns null (nothing written) for a record
    // that reaches past them. Null also for a null p or info.
    const char* ParseMarlinModel(const char* p, MarlinInfo* info);
    const char* ParseMarlinModel(const char* p, size_t size, MarlinInfo* info, std::string* error = nullptr);
    bool DetectModelsEnds(const char* p) const;
    int InitModelFreeSubModule(const int& mask, qmFaceAnalyzeOptions_t* report);
    int InitSubModule(const MarlinInfo& info, const int& mask, const int& device, qmFaceAnalyzeOptions_t* report);

    int AnalyzeFace(const std::vector<FacePair>& faces, const int& mask, const bool& flag,
                    std::vector<qmFaceAnalyzeResults_t>* results);
    int AnalyzeAlignedFace(const std::vector<cv::Mat>& faces, const int& mask, const bool& flag,
                           std::vector<qmFaceAnalyzeResults_t>* results);
    int AnalyzeFaceDirectly(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs, const int& mask,
                            const bool& flag, std::vector<qmFaceAnalyzeResults_t>* results);

    int Prevent(const std::vector<FacePair>& faces);
    int Prevent(const std::vector<cv::Mat>& images);
    int Prevent(const std::vector<qmFaceAnalyzePreprocessedInputs_t>& inputs);

    // The module of a slot, or null (tests attach scripted networks through it).
    AnalyzeBase* Module(int slot) const;
    bool model_loaded() const { return model_loaded_; }
    LogSink& sink() { return *sink_; }

private:
    void Line(bool error, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // The start line, the file in one read, the error line when it cannot be read.
    bool ReadModelFile(const std::string& path, std::vector<char>* bytes) const;
    int RunOneStep(const RunStep& step, const std::vector<FacePair>& faces,
                   std::vector<qmFaceAnalyzeResults_t>* scratch);
    int RunGlass(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* scratch);

    std::shared_ptr<LogSink> sink_;
    bool model_loaded_ = false;
    bool quiet_ = true;
    std::string container_version_ = "none";
    std::array<std::unique_ptr<AnalyzeBase>, SLOT_COUNT> slots_;
};

} // namespace qmFaceAnalyze
