// Adapters from the driver's seams to the cascade detector, face analysis and the liveness facade.
#include <memory>
#include <string>
#include <vector>

#include "ITierFinder.h"
#include "facetrack/FaceDetTrack_Impl.h"
#include "facetrack/real_engines.h"
#include "faceanalyze/FaceAnalyze.h"
#include "liveness/LivingDetecDll.h"

namespace qmFaceDetTrack {

namespace {

// Wraps an ITierFinder so the driver reaches the cascade detector only through FaceDetectorEngine.
// Every method passes its arguments and result through unchanged, except LoadModel, Empty and
// GetVersion, which adapt types.
class TierFinderEngine : public FaceDetectorEngine {
public:
    int LoadModel(const std::string& dir, int mode, const char* text, const std::vector<int>& cores) override {
        // dir is copied into a vector and NUL-terminated so that data() gives a writable char*
        // holding the same text. For "models" the buffer is the six characters followed by '\0'.
        std::vector<char> path(dir.begin(), dir.end());
        path.push_back('\0');
        return finder_.LoadModel(path.data(), mode, text, cores);
    }
    // Any nonzero value from the finder counts as empty.
    bool Empty() override { return finder_.Empty() != 0; }
    int SetParam(const PARAM_DET_CAS_DL& param) override { return finder_.SetParam(param); }
    int DoDetection(const cv::Mat& image, cv::Rect* rects, int& count, float* scores, float* extra,
                    const std::vector<cv::Rect>& regions, bool use_regions) override {
        return finder_.DoDetection(image, rects, count, scores, extra, regions, use_regions);
    }
    std::string GetVersion() override {
        const char* v = finder_.GetVersion();
        // A null version pointer becomes an empty string, because building a std::string from a
        // null pointer is undefined.
        return v != nullptr ? std::string(v) : std::string();
    }

private:
    // Held by value, so the detector lives and dies with this adapter.
    ITierFinder finder_;
};

// Passes face analysis calls to qmFaceAnalyze::FaceAnalyze without changing arguments or return
// codes.
class FaceAnalyzeEngine : public FaceAnalysisEngine {
public:
    int LoadModelFromFile(const char* path, const int& options, const int& device) override {
        return analyze_.LoadModelFromFile(path, options, device);
    }
    int AnalyzeFace(const FaceList& faces, const int& options, const bool& flag,
                    std::vector<qmFaceAnalyze::qmFaceAnalyzeResults_t>* results) override {
        return analyze_.AnalyzeFace(faces, options, flag, results);
    }
    std::string GetSDKVers() const override { return analyze_.GetSDKVers(); }

private:
    qmFaceAnalyze::FaceAnalyze analyze_;
};

// Passes each LivenessEngine call to the liveness facade one to one. Stage, frame and result state
// live in dll_ alone, and the adapter adds none.
class LivingDetecEngine : public LivenessEngine {
public:
    LivenessConfig GetConfig() override { return dll_.GetConfig(); }
    void SetConfig(LivenessConfig& config) override { dll_.SetConfig(config); }
    int LoadModelFromFile(const char* path, int options, const char* text, int a, int b) override {
        return dll_.LoadModelFromFile(path, options, text, a, b);
    }
    void InitStage(qmActLiveness::LIVENESS_TYPE stage) override { dll_.InitStage(stage); }
    void PushFrame(cv::Mat image, cv::Rect face, std::vector<float> landmarks, qmActLiveness::FaceResult values,
                   double time, int r, int g, int b, float extra) override {
        // landmarks and values arrive by value and are moved on rather than copied a second time.
        dll_.PushFrame(image, face, std::move(landmarks), std::move(values), time, r, g, b, extra);
    }
    float GetBestImgScore() override { return dll_.GetBestImgScore(); }
    int GetResult() override { return dll_.GetResult(); }
    std::string GetLogLine() override { return dll_.GetLogLine(); }
    void SetLogging(bool on) override { dll_.SetLogging(on); }
    std::vector<qmActLiveness::ImageFrame> GetImageSample() override { return dll_.GetImageSample(); }
    std::vector<qmActLiveness::ImageFrame> GetFrameDiff() override { return dll_.GetFrameDiff(); }
    void Reset() override { dll_.Reset(); }
    float GetTwoFaceSimilarity(cv::Mat a, cv::Mat b, cv::Rect ra, cv::Rect rb) override {
        return dll_.GetTwoFaceSimilarity(a, b, ra, rb);
    }
    std::string GetVersion() override { return dll_.GetVersion(); }

private:
    // Held by value, so the facade and all its accumulated frames end with the adapter.
    qmActLiveness::LivingDetecDll dll_;
};

} // namespace

// Each of the three factory functions builds a new engine on every call and hands ownership to the
// caller through unique_ptr. Engines from separate calls share nothing.
EngineFactory RealEngines() {
    EngineFactory f;
    f.detector = [] { return std::unique_ptr<FaceDetectorEngine>(new TierFinderEngine()); };
    f.analysis = [] { return std::unique_ptr<FaceAnalysisEngine>(new FaceAnalyzeEngine()); };
    f.liveness = [] { return std::unique_ptr<LivenessEngine>(new LivingDetecEngine()); };
    return f;
}

// The default constructor delegates to the factory-taking constructor with these real engines. The
// factory-taking constructor is the way to supply other engines.
FaceDetTrack_Impl::FaceDetTrack_Impl() : FaceDetTrack_Impl(RealEngines()) {}

} // namespace qmFaceDetTrack
