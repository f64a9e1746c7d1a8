/*
 * Prepares each attribute network's input from a face, and turns the network's outputs into fields
 * of the matching face's record. Most members only crop a region around the face, resize it to the
 * model's input size, and decode their first output through EachFace. Members that do their own
 * AnalyzeFace work inside Guarded, check that there is one output set per face and that the values
 * fit, and only then write records through Commit. Brightness runs no network: it takes a median.
 * Eyes run the network twice, once per eye. Glass-mask-occlusion, landmark and key points read
 * named outputs.
 */
#include "faceanalyze/AnalyzeAttributes.h"

#include "faceanalyze/decoders.h"

#include <opencv2/imgproc.hpp>

namespace qmFaceAnalyze {

namespace {

// Refused region: the member answers 26160210.
const int kBadRegion = 1;
// Neither 3 channels nor 1.
const int kBadChannels = -5;

// Grey copy of a region: one channel copied, three converted from BGR.
int GreyOf(const cv::Mat& image, const cv::Rect& region, cv::Mat* grey) {
    // Cloning the one-channel region gives a separate copy, so later resizing never works on the
    // caller's pixels.
    if (image.channels() == 1) {
        *grey = image(region).clone();
    } else if (image.channels() == 3) {
        cv::cvtColor(image(region), *grey, cv::COLOR_BGR2GRAY);
    } else {
        return kBadChannels;
    }
    return 0;
}

// Copies the region out of the image and resizes it.
int CropResize(const cv::Mat& image, bool ok, const cv::Rect& region, cv::Size size, int interpolation, cv::Mat* out) {
    // ok comes from the caller's region helper, and an empty image is refused before image(region)
    // is taken.
    if (!ok || image.empty()) return kBadRegion;
    cv::resize(image(region), *out, size, 0, 0, interpolation);
    return 0;
}

int FaceCrop(const cv::Mat& image, const cv::Rect& face, cv::Size size, int interpolation, cv::Mat* out) {
    cv::Rect region;
    const bool ok = FaceCropRegion(face, image.size(), &region);
    return CropResize(image, ok, region, size, interpolation, out);
}

// Grey face crop resized to size.
int GreyFaceCrop(const cv::Mat& image, const cv::Rect& face, cv::Size size, cv::Mat* out) {
    cv::Rect region;
    if (!FaceCropRegion(face, image.size(), &region)) return kBadRegion;
    cv::Mat grey;
    const int r = GreyOf(image, region, &grey);
    if (r != 0) return r;
    cv::resize(grey, *out, size, 0, 0, cv::INTER_LINEAR);
    return 0;
}

// A region resized to `resized`, then the 64x64 part at `offset`.
int CropResizePart(const cv::Mat& image, bool ok, const cv::Rect& region, cv::Size resized, cv::Point offset,
                   cv::Mat* out) {
    // Example: hat's region resized to 80x64 with offset (8, 0) keeps columns 8..71. Procedure
    // mask's 64x80 with offset (0, 8) keeps rows 8..71.
    cv::Mat scaled;
    const int r = CropResize(image, ok, region, resized, cv::INTER_LINEAR, &scaled);
    if (r != 0) return r;
    *out = scaled(cv::Rect(offset, cv::Size(64, 64))).clone();
    return 0;
}

template <typename Write>
int EachFace(const AttrOutputs& outputs, std::vector<qmFaceAnalyzeResults_t>* results, Write write) {
    // outputs[i][0] is the first output of face i, and results must already hold a record per
    // face. This never fails.
    for (size_t i = 0; i < outputs.size(); ++i) write(outputs[i][0], (*results)[i]);
    return 0;
}

} // namespace

// Clarity.
int AnalyzeClarity::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return GreyFaceCrop(image, face, cv::Size(32, 32), out);
}
int AnalyzeClarity::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r,
                    [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.clarity = DecodeClarity(v); });
}
bool AnalyzeClarity::OutputsFit(const AttrOutputs& outputs) const {
    for (const auto& image : outputs) {
        if (image.empty()) return false;
        const size_t n = image[0].size();
        // A face passes with 1, 2, or at least 7 values. It fails with no outputs, 0 values, or 3
        // to 6 values.
        if (n != 1 && n != 2 && n < 7) return false;
    }
    return true;
}

// Emotion: grey face, seven classes.
int AnalyzeEmotion::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return GreyFaceCrop(image, face, cv::Size(48, 48), out);
}
int AnalyzeEmotion::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        rec.emotion = DecodeEmotion(v, &rec.scores.emotion);
    });
}

// Face confidence: resized first, then grey.
int AnalyzeFaceConfidence::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Mat colour;
    const int r = FaceCrop(image, face, cv::Size(32, 32), cv::INTER_LINEAR, &colour);
    if (r != 0) return r;
    // Any grey failure becomes kBadRegion here, unlike the other grey members, which pass
    // kBadChannels through.
    return GreyOf(colour, cv::Rect(0, 0, 32, 32), out) == 0 ? 0 : kBadRegion;
}
int AnalyzeFaceConfidence::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(
        o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.face_confidence = ClampUnit(v[0]); });
}

// Face filter.
int AnalyzeFaceFilter::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = WidenedRegion(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(128, 128), cv::INTER_LINEAR, out);
}
int AnalyzeFaceFilter::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        std::vector<float> p;
        softmax(v, &p);
        // The filter value is the probability of class 0 after softmax.
        rec.filter = p[0];
    });
}

// Gender: the model's input channel count picks the variant.
bool AnalyzeGender::GreyModel() const {
    std::vector<int> shape;
    // When there is no network, or the shape query fails, the colour variant is used. PreProcess
    // and DicideAttribute both ask this, so the crop and the decoding agree.
    return net_ != nullptr && net_->GetInputShape(shape) >= 0 && shape.size() > 1 && shape[1] == 1;
}
int AnalyzeGender::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    if (GreyModel()) return GreyFaceCrop(image, face, cv::Size(64, 64), out);
    cv::Rect region;
    const bool ok = QuarterMarginRegion(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(48, 48), cv::INTER_LINEAR, out);
}
int AnalyzeGender::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    const bool grey = GreyModel();
    return EachFace(o, r, [grey](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        if (grey) {
            // The grey variant reads two values: gender 1 when v[0] exceeds 0.5, and its score is
            // v[1]. The colour variant reverses the test and scores v[0].
            rec.gender = v[0] > 0.5f ? 1 : 0;
            rec.scores.gender = v[1];
        } else {
            rec.gender = v[0] < 0.5f ? 1 : 0;
            rec.scores.gender = v[0];
        }
    });
}

// Glasses, three classes.
int AnalyzeGlass::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = WidenedRegion(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(48, 48), cv::INTER_LINEAR, out);
}
int AnalyzeGlass::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        rec.glass = DecodeGlass(v);
        // The glass model needs at least three values: the class, then the glasses and sunglasses
        // scores.
        rec.scores.glass = v[1];
        rec.scores.sunglass = v[2];
    });
}

// Ordinary glasses.
int AnalyzeGlassBlackframe::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = GlassesBandRegion(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(48, 32), cv::INTER_LINEAR, out);
}
int AnalyzeGlassBlackframe::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        // This member, AnalyzeGlass and AnalyzeGlassSunglass all write rec.glass, so whichever
        // commits last sets it. This member writes 1 or 0, and the sunglass member writes 2 or 0.
        rec.glass = v[0] < 0.5f ? 1 : 0;
        rec.scores.glass = v[1];
    });
}

// Sunglasses.
int AnalyzeGlassSunglass::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return FaceCrop(image, face, cv::Size(32, 32), cv::INTER_LINEAR, out);
}
int AnalyzeGlassSunglass::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        rec.glass = v[0] < 0.5f ? 2 : 0;
        rec.scores.sunglass = v[1];
    });
}

// Hat: head-top box resized to 80x64, its middle 64x64.
int AnalyzeHat::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = HeadTopRegion(face, image.size(), &region);
    return CropResizePart(image, ok, region, cv::Size(80, 64), cv::Point(8, 0), out);
}
int AnalyzeHat::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        rec.hat = v[0] > 0.5f;
        rec.scores.hat = v[0];
    });
}

// Motion blur.
int AnalyzeMotionBlur::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    // Area interpolation averages pixels when shrinking.
    return FaceCrop(image, face, cv::Size(64, 64), cv::INTER_AREA, out);
}
int AnalyzeMotionBlur::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(
        o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.motion_blur = DecodeMotionBlur(v); });
}

// Mouth opening: grey lower half.
int AnalyzeMouthOpen::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    if (!LowerHalfRegion(face, image.size(), &region)) return kBadRegion;
    cv::Mat grey;
    const int r = GreyOf(image, region, &grey);
    if (r != 0) return r;
    cv::resize(grey, *out, cv::Size(64, 32), 0, 0, cv::INTER_LINEAR);
    return 0;
}
int AnalyzeMouthOpen::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    // The second value is kept, so the model must answer at least two.
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.mouth_open = v[1]; });
}

// Occlusion.
int AnalyzeOcclusion::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return FaceCrop(image, face, cv::Size(64, 64), cv::INTER_LINEAR, out);
}
int AnalyzeOcclusion::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.occlusion = v[0]; });
}

// Photo quality: the whole image.
int AnalyzePhotoQuality::PreProcess(const cv::Mat& image, const cv::Rect_<int>&, cv::Mat* out) {
    // The face rectangle is ignored, so photo quality looks at the whole image. An empty image is
    // refused through the ok flag.
    const cv::Rect whole(0, 0, image.cols, image.rows);
    return CropResize(image, !image.empty(), whole, cv::Size(64, 64), cv::INTER_LINEAR, out);
}
int AnalyzePhotoQuality::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.photo_quality = v[0]; });
}

// Head pose.
int AnalyzePose::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return FaceCrop(image, face, cv::Size(64, 64), cv::INTER_LINEAR, out);
}
int AnalyzePose::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { DecodePose(v, rec.pose); });
}
bool AnalyzePose::OutputsFit(const AttrOutputs& outputs) const {
    for (const auto& image : outputs) {
        // A face passes with 3 values or at least 5. It fails with 4 values or fewer than 3.
        if (image.empty() || (image[0].size() != 3 && image[0].size() < 5)) return false;
    }
    return true;
}

// Procedure mask: lower-face box resized to 64x80, its lower 64x64.
int AnalyzeProceduremask::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = LowerFaceRegion(face, image.size(), &region);
    return CropResizePart(image, ok, region, cv::Size(64, 80), cv::Point(0, 8), out);
}
int AnalyzeProceduremask::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) {
        rec.procedure_mask = v[0] > 0.5f;
        rec.scores.procedure_mask = v[0];
    });
}

// Skin.
int AnalyzeSkin::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return FaceCrop(image, face, cv::Size(32, 32), cv::INTER_LINEAR, out);
}
int AnalyzeSkin::DicideAttribute(const AttrOutputs& o, std::vector<qmFaceAnalyzeResults_t>* r) {
    return EachFace(o, r, [](const std::vector<float>& v, qmFaceAnalyzeResults_t& rec) { rec.skin = v[0]; });
}

// Brightness.
int AnalyzeBrightness::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Mat scaled;
    const int r = GreyFaceCrop(image, face, cv::Size(128, 128), &scaled);
    // Any crop or grey failure is reported as kBadRegion.
    if (r != 0) return kBadRegion;
    *out = scaled(cv::Rect(32, 32, 64, 64)).clone();
    return 0;
}

float AnalyzeBrightness::median(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) return -1.0f;
    // Example: two pixels at 10 and 200 give half 1. The count reaches 2 at level 200, which
    // exceeds half, so 200 is returned. Even pixel counts therefore give the upper middle value.
    const long long half = static_cast<long long>(grey.rows) * grey.cols / 2;
    long long counts[256] = {0};
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x) ++counts[row[x]];
    }
    long long running = 0;
    for (int level = 0; level < 256; ++level) {
        running += counts[level];
        if (running > half) return static_cast<float>(level);
    }
    return -1.0f;
}

int AnalyzeBrightness::AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) {
    // Without faces there is nothing to commit, so this fails as a run, unlike the other members.
    if (results == nullptr || faces.empty()) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        std::vector<float> values;
        for (const FacePair& face : faces) {
            cv::Mat centre;
            // One failed face abandons the whole batch before any record is written.
            if (PreProcess(face.first, face.second, &centre) != 0) return RunResult(ANALYZE_RUN_PREPROCESS_FAILED);
            // The median is divided by 255, giving a value from 0 to 1 for 8-bit grey.
            values.push_back(static_cast<float>(median(centre) / 255.0));
        }
        return Commit(faces.size(), results, [&](std::vector<qmFaceAnalyzeResults_t>& records) {
            for (size_t i = 0; i < values.size(); ++i) records[i].brightness = values[i];
        });
    });
}

// Eyes: upper half at 128x64, a patch of each eye, the second mirrored.
int AnalyzeEyesOpen::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = UpperHalfRegion(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(128, 64), cv::INTER_LINEAR, out);
}

int AnalyzeEyesOpen::Forward(const std::vector<FacePair>& faces, int colour, AttrOutputs* first, AttrOutputs* second) {
    std::vector<cv::Mat> left, right;
    // The patch covers columns 4..59 of the 128-wide upper half. Mirroring the half brings the
    // other eye to the same place, so one network serves both eyes.
    const cv::Rect patch(4, 4, 56, 56);
    for (const FacePair& face : faces) {
        if (face.first.empty()) return ANALYZE_RUN_PREPROCESS_FAILED;
        cv::Mat upper;
        if (PreProcess(face.first, face.second, &upper) != 0) return ANALYZE_RUN_PREPROCESS_FAILED;
        left.push_back(upper(patch).clone());
        cv::Mat mirrored;
        cv::flip(upper, mirrored, 1);
        right.push_back(mirrored(patch).clone());
    }
    AttrOutputs a, b;
    int code = AnalyzeBase::Forward(left, colour, &a);
    if (code != ANALYZE_RUN_OK) return code;
    code = AnalyzeBase::Forward(right, colour, &b);
    if (code != ANALYZE_RUN_OK) return code;
    // The outputs are handed over only after both passes succeed, so a failure leaves first and
    // second untouched.
    first->swap(a);
    second->swap(b);
    return ANALYZE_RUN_OK;
}

int AnalyzeEyesOpen::AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (results == nullptr) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        AttrOutputs first, second;
        const int code = RunResult(Forward(faces, FACEANALYZE_COLOR_BGR, &first, &second));
        if (code != QM_FACEANALYZE_OK) return code;
        if (first.size() != faces.size() || second.size() != faces.size() || !OutputsFit(first) ||
            !OutputsFit(second)) {
            ShortOutputLine();
            return static_cast<int>(QM_FACEANALYZE_RUN_FAILED);
        }
        return Commit(faces.size(), results, [&](std::vector<qmFaceAnalyzeResults_t>& records) {
            for (size_t i = 0; i < faces.size(); ++i) {
                // For each eye, the second value of its first output is kept.
                records[i].eyes_open[0] = first[i][0][1];
                records[i].eyes_open[1] = second[i][0][1];
            }
        });
    });
}

// Named outputs.
int NamedOutputModule::RunNamed(const std::vector<FacePair>& faces, NamedOutputs* named) {
    return Forward1(faces, FACEANALYZE_COLOR_BGR, named);
}

bool NamedOutputModule::NamedFit(const NamedOutputs& named) const {
    for (const auto& face : named) {
        for (const auto& entry : face) {
            // Names that the module does not decode have a count of 0, so they always pass.
            if (entry.second.size() < NamedCount(entry.first)) return false;
        }
    }
    return true;
}

bool NamedOutputModule::ModelFits() {
    NamedOutputs named;
    if (!DeclaredOutputs(&named) || !NamedFit(named)) return false;
    // A model fits only if it declares at least one output name that this module decodes.
    for (const auto& entry : named[0]) {
        if (NamedCount(entry.first) > 0) return true;
    }
    return false;
}

int NamedOutputModule::AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (results == nullptr) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        NamedOutputs named;
        const int code = RunResult(RunNamed(faces, &named));
        if (code != QM_FACEANALYZE_OK) return code;
        // One output set per face is required before any record is written.
        if (named.size() != faces.size() || !NamedFit(named)) {
            ShortOutputLine();
            return static_cast<int>(QM_FACEANALYZE_RUN_FAILED);
        }
        return Commit(faces.size(), results, [&](std::vector<qmFaceAnalyzeResults_t>& records) {
            for (size_t i = 0; i < named.size(); ++i) DecodeNamed(named[i], &records[i]);
        });
    });
}

int AnalyzeGlassMaskOcclusion::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = CentredBox12Region(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(64, 64), cv::INTER_CUBIC, out);
}
size_t AnalyzeGlassMaskOcclusion::NamedCount(const std::string& name) const {
    // Any name other than "softmax_0" is expected to hold two values, and that includes the
    // occlusion output.
    return name == "softmax_0" ? 3 : 2;
}
void AnalyzeGlassMaskOcclusion::DecodeNamed(const std::map<std::string, std::vector<float>>& named,
                                            qmFaceAnalyzeResults_t* r) {
    for (const auto& entry : named) {
        std::vector<float> p;
        const int m = softmax(entry.second, &p);
        // The map is ordered by name. "softmax_0" gives the class index and three probabilities,
        // "softmax_1" the mask flag (class 1) and its probability, and any other name the
        // occlusion score.
        if (entry.first == "softmax_0") {
            r->glass_mask_occlusion = m;
            for (int k = 0; k < 3; ++k) r->scores.glass_mask_occlusion[k] = p[static_cast<size_t>(k)];
        } else if (entry.first == "softmax_1") {
            r->mask_flag = m == 1;
            r->scores.mask = p[1];
        } else {
            r->scores.occlusion = p[1];
        }
    }
}

int AnalyzeLandmark::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    return FaceCrop(image, face, cv::Size(64, 64), cv::INTER_LINEAR, out);
}
namespace {
// Index k of "softmax_k" for k in [first, last], or -1.
int SoftmaxIndex(const std::string& name, int first, int last) {
    for (int k = first; k <= last; ++k) {
        // Only exact names match: "softmax_3" gives 3 for the range 1..3, while "softmax_03" gives
        // -1.
        if (name == "softmax_" + std::to_string(k)) return k;
    }
    return -1;
}
} // namespace
size_t AnalyzeLandmark::NamedCount(const std::string& name) const {
    return SoftmaxIndex(name, 0, 4) >= 0 ? 2 : 0;
}
void AnalyzeLandmark::DecodeNamed(const std::map<std::string, std::vector<float>>& named, qmFaceAnalyzeResults_t* r) {
    for (const auto& entry : named) {
        const int k = SoftmaxIndex(entry.first, 0, 4);
        if (k < 0) continue;
        std::vector<float> p;
        softmax(entry.second, &p);
        // Each of the five outputs sets landmark[k] to its class-1 probability. Names outside
        // softmax_0..4 are skipped.
        r->landmark[k] = p[1];
    }
}

int AnalyzeLandmarkOcclusion::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out) {
    cv::Rect region;
    const bool ok = CentredBox15Region(face, image.size(), &region);
    return CropResize(image, ok, region, cv::Size(64, 64), cv::INTER_CUBIC, out);
}
size_t AnalyzeLandmarkOcclusion::NamedCount(const std::string& name) const {
    return SoftmaxIndex(name, 1, 3) >= 0 ? 2 : 0;
}
void AnalyzeLandmarkOcclusion::DecodeNamed(const std::map<std::string, std::vector<float>>& named,
                                           qmFaceAnalyzeResults_t* r) {
    for (const auto& entry : named) {
        const int k = SoftmaxIndex(entry.first, 1, 3);
        if (k < 0) continue;
        std::vector<float> p;
        softmax(entry.second, &p);
        // softmax_1..3 fill landmark_occlusion[0..2].
        r->landmark_occlusion[k - 1] = p[1];
    }
}

// Key points.
int AnalyzeKeyPoints::PreProcess(const cv::Mat& image, const cv::Rect_<int>& face, cv::Mat* out, cv::Rect* square) {
    KeyPointSquare sq;
    // KeyPointSquareOf gives the square around the face, the part of it inside the image, and how
    // far the square runs past each edge.
    if (image.empty() || !KeyPointSquareOf(face, image.size(), &sq)) return kBadRegion;
    cv::Mat copy = image(sq.inside).clone();
    if (sq.pad_left > 0 || sq.pad_top > 0 || sq.pad_right > 0 || sq.pad_bottom > 0) {
        cv::Mat padded;
        // The parts of the square outside the image are filled with the constant (127, 0, 0), so
        // the resized input is always the whole square.
        cv::copyMakeBorder(copy, padded, sq.pad_top, sq.pad_bottom, sq.pad_left, sq.pad_right, cv::BORDER_CONSTANT,
                           cv::Scalar(127, 0, 0));
        copy = padded;
    }
    cv::resize(copy, *out, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);
    *square = sq.square;
    return 0;
}

int AnalyzeKeyPoints::Forward1(const std::vector<FacePair>& faces, int colour, NamedOutputs* named,
                               std::vector<cv::Rect>* squares) {
    std::vector<cv::Mat> prepared;
    std::vector<cv::Rect> local;
    for (const FacePair& face : faces) {
        cv::Mat out;
        cv::Rect square;
        if (PreProcess(face.first, face.second, &out, &square) != 0) return ANALYZE_RUN_PREPROCESS_FAILED;
        prepared.push_back(out);
        local.push_back(square);
    }
    const int code = AnalyzeBase::Forward1(prepared, colour, named);
    // The squares are handed over only on success, in the same order as the faces, so each point
    // set maps back through its own square.
    if (code == ANALYZE_RUN_OK) squares->swap(local);
    return code;
}

bool AnalyzeKeyPoints::PointsFit(const std::map<std::string, std::vector<float>>& face, bool required) {
    const auto pts = face.find("pts");
    if (pts == face.end()) return !required;
    // A missing "pts" is accepted unless required. Otherwise the model must give at most 212
    // values, an even count of x, y pairs.
    return pts->second.size() <= 212 && pts->second.size() % 2 == 0;
}

bool AnalyzeKeyPoints::ModelFits() {
    NamedOutputs named;
    return DeclaredOutputs(&named) && PointsFit(named[0], true);
}

int AnalyzeKeyPoints::AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (results == nullptr) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        NamedOutputs named;
        std::vector<cv::Rect> squares;
        const int code = RunResult(Forward1(faces, FACEANALYZE_COLOR_BGR, &named, &squares));
        if (code != QM_FACEANALYZE_OK) return code;
        for (const auto& face : named) {
            if (!PointsFit(face, false)) {
                ShortOutputLine();
                return static_cast<int>(QM_FACEANALYZE_RUN_FAILED);
            }
        }
        if (named.size() != faces.size()) return static_cast<int>(QM_FACEANALYZE_RUN_FAILED);
        return Commit(faces.size(), results, [&](std::vector<qmFaceAnalyzeResults_t>& records) {
            for (size_t i = 0; i < named.size(); ++i) {
                const auto pts = named[i].find("pts");
                if (pts == named[i].end()) continue;
                const std::vector<float>& v = pts->second;
                const float side = static_cast<float>(squares[i].width);
                const float left = static_cast<float>(squares[i].x), top = static_cast<float>(squares[i].y);
                // Each normalised point is mapped back to image pixels through the square. For
                // example, with square (100, 50, 200, 200) and values 0.5, 0.5, the point is (200,
                // 150). Values not answered stay 0, and a face without "pts" keeps its earlier key
                // points.
                std::vector<float> points(212, 0.0f);
                for (size_t k = 0; k + 1 < v.size(); k += 2) {
                    points[k] = v[k] * side + left;
                    points[k + 1] = v[k + 1] * side + top;
                }
                records[i].keypoints_vec = points;
            }
        });
    });
}

} // namespace qmFaceAnalyze
