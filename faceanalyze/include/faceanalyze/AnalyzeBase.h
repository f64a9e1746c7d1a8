// Base of every attribute module: owns the module's network, prepares each face with the
// subclass's PreProcess, runs each image alone and hands the outputs to DicideAttribute.
#pragma once

#include "faceanalyze/AnalyzeNet.h"
#include "faceanalyze/faceanalyze_log.h"
#include "faceanalyze/faceanalyze_types.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qmFaceAnalyze {

// Colour layout asked of the network when pushing images.
enum FaceAnalyzeBaseColorType : int {
    FACEANALYZE_COLOR_GRAY = 0,
    FACEANALYZE_COLOR_RGB = 1,
    FACEANALYZE_COLOR_BGR = 2,
    FACEANALYZE_COLOR_BGRA = 3,
    FACEANALYZE_COLOR_OTHER = 4,
};

// Run codes of Forward / Forward1.
enum : int {
    ANALYZE_RUN_OK = 0,
    ANALYZE_RUN_NET_FAILED = -2,
    ANALYZE_RUN_NO_NAMED = -3,
    ANALYZE_RUN_PREPROCESS_FAILED = -4,
};

using FacePair = std::pair<cv::Mat, cv::Rect_<int>>;
// [image][output][value]
using AttrOutputs = std::vector<std::vector<std::vector<float>>>;
// One map per image: output name to values.
using NamedOutputs = std::vector<std::map<std::string, std::vector<float>>>;

class AnalyzeBase {
public:
    AnalyzeBase();
    virtual ~AnalyzeBase();
    AnalyzeBase(const AnalyzeBase&) = delete;
    AnalyzeBase& operator=(const AnalyzeBase&) = delete;

    // Lines go to the manager's sink, so a re-opened log file reaches every module.
    void EnableLog(std::shared_ptr<LogSink> sink);
    void SilenceMode(const bool& quiet);

    int InitializeFromMemoryMarlin(const char* data, const int& device);
    // Reads no more than size bytes.
    int InitializeFromMemoryMarlin(const char* data, size_t size, const int& device);
    int InitializeFromFile(const std::string& path, const int& device);
    // Caffe models are not supported: -1.
    int InitializeFromMemoryCaffe(const char* proto, size_t protoSize, const char* weights, size_t weightsSize,
                                  const std::string& inputName, const std::vector<std::string>& outputNames, bool flag,
                                  const std::vector<float>& mean, float scale, int device);
    int InitializeFromFileCaffe(const std::string& proto, const std::string& weights,
                                const std::vector<std::string>& outputNames, bool flag, const std::vector<float>& mean,
                                float scale, int device);

    virtual int AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results);
    virtual int AnalyzeFace(const std::vector<cv::Mat>& images, std::vector<qmFaceAnalyzeResults_t>* results);

    int Forward(const std::vector<FacePair>& faces, int colour, AttrOutputs* outputs);
    int Forward(const std::vector<cv::Mat>& images, int colour, AttrOutputs* outputs);
    int Forward1(const std::vector<FacePair>& faces, int colour, NamedOutputs* outputs);
    int Forward1(const std::vector<cv::Mat>& images, int colour, NamedOutputs* outputs);

    static ColorType GetMarlinColorType(FaceAnalyzeBaseColorType colour);

    virtual int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) = 0;
    virtual int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) = 0;

    // Values the decoding reads from the first output of each image.
    virtual size_t ValueCount() const { return 1; }
    // True when every image's outputs hold what DicideAttribute reads.
    virtual bool OutputsFit(const AttrOutputs& outputs) const;
    // True when the loaded network's outputs, as the network declares them, are those this
    // module decodes: a model made for another attribute does not load.
    virtual bool ModelFits();

    // Puts a network in place of the module's own (tests); the module counts as initialised.
    void AttachNet(std::unique_ptr<AnalyzeNet> net, int device = -1);

    bool initialized() const { return initialized_; }
    int device() const { return device_; }
    AnalyzeNet* net() const { return net_.get(); }
    const std::string& module_name() const { return module_name_; }

protected:
    void LogLine(bool error, const std::string& text) const;
    // Runs PreProcess on every face; -4 when one fails.
    int Prepare(const std::vector<FacePair>& faces, std::vector<cv::Mat>* prepared);
    // Pushes one image alone and runs the network.
    int PushAndRun(const cv::Mat& image, int colour);
    // Maps a run code to a result code, with the error line; 26160200 for 0.
    int RunResult(int code) const;
    // Calls DicideAttribute after checking the outputs; no record changes on failure.
    int Decide(const AttrOutputs& outputs, size_t count, std::vector<qmFaceAnalyzeResults_t>* results);
    // Runs write on a copy of the records grown to count, then puts the copy in place.
    int Commit(size_t count, std::vector<qmFaceAnalyzeResults_t>* results,
               const std::function<void(std::vector<qmFaceAnalyzeResults_t>&)>& write);
    // Runs body; an exception from it (OpenCV's) becomes 26160210 with an error line.
    int Guarded(const std::function<int()>& body) const;
    void ShortOutputLine() const;

    std::shared_ptr<LogSink> sink_;
    bool quiet_ = false;
    std::unique_ptr<AnalyzeNet> net_;
    int device_ = -1;
    bool initialized_ = false;
    std::string module_name_;

    // One image's outputs as the loaded network declares them (values zero); false when the
    // network gives none.
    bool DeclaredOutputs(AttrOutputs* outputs);
    bool DeclaredOutputs(NamedOutputs* outputs);

private:
    // A loaded network whose outputs do not fit this module: -1 with an error line, else ret.
    int CheckKind(int ret, const std::string& tag);
    // size null: the length-less form, which trusts the caller's data.
    int LoadFromMemory(const char* data, const size_t* size, const int& device);
};

} // namespace qmFaceAnalyze
