// The attribute modules: each cuts its region of the face, runs its network and decodes.
#pragma once

#include "faceanalyze/AnalyzeBase.h"
#include "faceanalyze/crops.h"

namespace qmFaceAnalyze {

#define QM_ATTRIBUTE_MODULE(Name, Count)                                                                        \
    class Name : public AnalyzeBase {                                                                           \
    public:                                                                                                     \
        int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;                \
        int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override; \
        size_t ValueCount() const override { return Count; }                                                    \
    }

QM_ATTRIBUTE_MODULE(AnalyzeEmotion, 7);
QM_ATTRIBUTE_MODULE(AnalyzeFaceConfidence, 1);
QM_ATTRIBUTE_MODULE(AnalyzeFaceFilter, 1);
QM_ATTRIBUTE_MODULE(AnalyzeGlass, 3);
QM_ATTRIBUTE_MODULE(AnalyzeGlassBlackframe, 2);
QM_ATTRIBUTE_MODULE(AnalyzeGlassSunglass, 2);
QM_ATTRIBUTE_MODULE(AnalyzeHat, 1);
QM_ATTRIBUTE_MODULE(AnalyzeMotionBlur, 2);
QM_ATTRIBUTE_MODULE(AnalyzeMouthOpen, 2);
QM_ATTRIBUTE_MODULE(AnalyzePhotoQuality, 1);
QM_ATTRIBUTE_MODULE(AnalyzeProceduremask, 1);
QM_ATTRIBUTE_MODULE(AnalyzeSkin, 1);

#undef QM_ATTRIBUTE_MODULE

class AnalyzeOcclusion : public AnalyzeBase {
public:
    AnalyzeOcclusion() { module_name_ = "occ"; }
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
};

// One value (logistic), two (copy) or seven levels.
class AnalyzeClarity : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
    bool OutputsFit(const AttrOutputs& outputs) const override;
};

// Three values or the five-value model.
class AnalyzePose : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
    bool OutputsFit(const AttrOutputs& outputs) const override;
};

// A one-channel model takes the grey face; any other the colour quarter-margin box.
class AnalyzeGender : public AnalyzeBase {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results) override;
    size_t ValueCount() const override { return GreyModel() ? 2 : 1; }
    bool GreyModel() const;
};

// Grey face with its centre's histogram median; no network.
class AnalyzeBrightness : public AnalyzeBase {
public:
    int AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) override;
    using AnalyzeBase::AnalyzeFace;
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs&, std::vector<qmFaceAnalyzeResults_t>*) override { return 0; }
    // Median grey level of a one-channel 8-bit image, or -1.
    static float median(const cv::Mat& grey);
};

// Two eye patches per face from the upper half, the second mirrored; two network passes.
class AnalyzeEyesOpen : public AnalyzeBase {
public:
    int AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) override;
    using AnalyzeBase::AnalyzeFace;
    using AnalyzeBase::Forward;
    int Forward(const std::vector<FacePair>& faces, int colour, AttrOutputs* first, AttrOutputs* second);
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    int DicideAttribute(const AttrOutputs&, std::vector<qmFaceAnalyzeResults_t>*) override { return 0; }
    size_t ValueCount() const override { return 2; }
};

// Modules decoding named outputs.
class NamedOutputModule : public AnalyzeBase {
public:
    int AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) override;
    using AnalyzeBase::AnalyzeFace;
    int DicideAttribute(const AttrOutputs&, std::vector<qmFaceAnalyzeResults_t>*) override { return 0; }
    // Decodes one face's outputs into its record.
    virtual void DecodeNamed(const std::map<std::string, std::vector<float>>& named, qmFaceAnalyzeResults_t* r) = 0;
    // Values an output of that name must hold to be decoded (0: not read).
    virtual size_t NamedCount(const std::string& name) const = 0;
    // At least one output this module reads, each holding enough values.
    bool ModelFits() override;

protected:
    int RunNamed(const std::vector<FacePair>& faces, NamedOutputs* named);
    bool NamedFit(const NamedOutputs& named) const;
};

class AnalyzeGlassMaskOcclusion : public NamedOutputModule {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    void DecodeNamed(const std::map<std::string, std::vector<float>>& named, qmFaceAnalyzeResults_t* r) override;
    size_t NamedCount(const std::string& name) const override;
};

class AnalyzeLandmark : public NamedOutputModule {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    void DecodeNamed(const std::map<std::string, std::vector<float>>& named, qmFaceAnalyzeResults_t* r) override;
    size_t NamedCount(const std::string& name) const override;
};

class AnalyzeLandmarkOcclusion : public NamedOutputModule {
public:
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) override;
    void DecodeNamed(const std::map<std::string, std::vector<float>>& named, qmFaceAnalyzeResults_t* r) override;
    size_t NamedCount(const std::string& name) const override;
};

// 106 points from "pts", mapped from the padded square to image pixels.
class AnalyzeKeyPoints : public AnalyzeBase {
public:
    int AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) override;
    using AnalyzeBase::AnalyzeFace;
    using AnalyzeBase::Forward1;
    int Forward1(const std::vector<FacePair>& faces, int colour, NamedOutputs* named, std::vector<cv::Rect>* squares);
    int PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out, cv::Rect* square);
    int PreProcess(const cv::Mat&, const cv::Rect_<int>&, cv::Mat*) override { return 0; }
    int DicideAttribute(const AttrOutputs&, std::vector<qmFaceAnalyzeResults_t>*) override { return 0; }
    // A "pts" output of an even count of at most 212 values.
    bool ModelFits() override;
    // Whether these outputs of one face hold such a "pts" or none at all.
    static bool PointsFit(const std::map<std::string, std::vector<float>>& face, bool required);
};

} // namespace qmFaceAnalyze
