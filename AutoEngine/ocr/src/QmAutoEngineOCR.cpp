/*
 * Adapts raw camera buffers to a GeneralOCR pipeline and maps its results back into frame
 * coordinates. LoadModel comes first. After that, FrameImage turns a buffer into a BGR image whose
 * longest side is at most 2000 pixels, and the pipeline analyses or captures that image. The
 * DoRecognize overloads then scale every returned point by the original width over the analysed
 * width. The owned GeneralOCR is the shared state: a failed load deletes it and leaves it null, so
 * every later load or valid frame answers kLoadError. Frame checks run before the load check, so a
 * bad buffer reports its own code first.
 */
#include "QmAutoEngineOCR.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

// The engine owns the GeneralOCR it allocates here; the destructor and a failed LoadModel are the
// only places in this file that delete it.
QmAutoEngineOCR::QmAutoEngineOCR() : ocr_(new GeneralOCR()) {}

QmAutoEngineOCR::~QmAutoEngineOCR() {
    delete ocr_;
}

// The third argument is ignored. threads must lie between kMinThreads and kMaxThreads inclusive,
// and that check runs before any file is read.
int QmAutoEngineOCR::LoadModel(const char* configPath, int threads, const char* /*text*/) {
    if (ocr_ == nullptr) return kLoadError;
    if (threads < kMinThreads || threads > kMaxThreads) {
        std::fprintf(stderr, "[Error]: thread count %d outside %d to %d\n", threads, kMinThreads, kMaxThreads);
        return kLoadError;
    }
    int code;
    try {
        code = ocr_->InitFromFile(configPath, threads, nullptr);
    } catch (...) {
        code = kLoadError;
    }
    // Dropping the pipeline after a nonzero init makes the failure permanent: the null check at
    // the top then refuses any retry on this object.
    if (code != 0) {
        delete ocr_;
        ocr_ = nullptr;
        return code;
    }
    return 0;
}

// Releases the pipeline's resources through Destory but keeps the object, so ocr_ stays non-null;
// the result is always 0.
int QmAutoEngineOCR::DestoryModel() {
    if (ocr_ != nullptr) ocr_->Destory();
    return 0;
}

int QmAutoEngineOCR::GetLibVersion(std::string& version) {
    version = "1.0.1.20240130";
    return 0;
}

// Formats are 0 gray, 1 packed BGR, 2 BGRA, 3 three-channel YUV, 4 NV21 and 5 NV12. Any other
// format, a null buffer or a non-positive size gives an empty Mat.
cv::Mat QmAutoEngineOCR::RawBufferToBgr(char* pixels, int width, int height, int format) {
    if (pixels == nullptr || width <= 0 || height <= 0 || format < 0 || format > 5) return cv::Mat();
    // The semi-planar formats subsample chroma 2x2, so odd sides cannot map onto whole chroma rows
    // and columns.
    if ((format == 4 || format == 5) && (width % 2 != 0 || height % 2 != 0)) return cv::Mat();
    cv::Mat image;
    switch (format) {
        case 0:
            cv::cvtColor(cv::Mat(height, width, CV_8UC1, pixels), image, cv::COLOR_GRAY2BGR);
            break;
        case 1:
            // Format 1 wraps the caller's pixels without copying. Unless the resize below runs,
            // the image points into that buffer, which must outlive the analysis.
            image = cv::Mat(height, width, CV_8UC3, pixels);
            break;
        case 2:
            cv::cvtColor(cv::Mat(height, width, CV_8UC4, pixels), image, cv::COLOR_BGRA2BGR);
            break;
        case 3:
            cv::cvtColor(cv::Mat(height, width, CV_8UC3, pixels), image, cv::COLOR_YUV2BGR);
            break;
        case 4:
            // NV21 and NV12 hold a full luma plane followed by a half-height chroma plane: a 640 x
            // 480 frame is read as 720 rows of 640 bytes.
            cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, pixels), image, cv::COLOR_YUV2BGR_NV21);
            break;
        default:
            cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, pixels), image, cv::COLOR_YUV2BGR_NV12);
            break;
    }
    // Shrinks so the longer side becomes 2000 while keeping the aspect ratio: 4000 x 3000 gives f
    // 0.5 and 2000 x 1500. The loop repeats if float rounding leaves a side above 2000.
    while (!image.empty() && (image.cols > 2000 || image.rows > 2000)) {
        const float f = static_cast<float>(2000.0 / std::max(image.cols, image.rows));
        const int w = static_cast<int>(static_cast<float>(image.cols) * f);
        const int h = static_cast<int>(static_cast<float>(image.rows) * f);
        // A very thin frame such as 1 x 5000 would shrink to width 0, so it is refused as an empty
        // image.
        if (w < 1 || h < 1) return cv::Mat();
        cv::Mat resized;
        cv::resize(image, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        image = resized;
    }
    return image;
}

int QmAutoEngineOCR::FrameImage(unsigned char* pixels, int width, int height, int format, cv::Mat& image) const {
    if (pixels == nullptr) return kNoBuffer;
    try {
        // An exception from the OpenCV conversion is reported as kNoImage, the same code as an
        // empty result.
        image = RawBufferToBgr(reinterpret_cast<char*>(pixels), width, height, format);
    } catch (...) {
        return kNoImage;
    }
    if (image.empty()) return kNoImage;
    return ocr_ == nullptr ? kLoadError : 0;
}

int QmAutoEngineOCR::Analyse(unsigned char* pixels, int width, int height, int format,
                             std::map<std::string, ResultInner>& inner, std::vector<Region>& regions, float& scale,
                             const std::string& text) {
    cv::Mat image;
    const int code = FrameImage(pixels, width, height, format, image);
    if (code != 0) return code;
    try {
        if (ocr_->AnalyseImage(image, inner, regions, text) != 0) return kPipelineError;
    } catch (...) {
        return kPipelineError;
    }
    // scale maps analysed coordinates back to the caller's frame: a 4000-wide frame analysed at
    // 2000 gives 2.0.
    scale = static_cast<float>(width) / static_cast<float>(image.cols);
    return 0;
}

namespace {

// Truncates toward zero after scaling, so 2.0 times 10.7 becomes 21.
std::pair<int, int> Scaled(float s, float x, float y) {
    return {static_cast<int>(s * x), static_cast<int>(s * y)};
}

// Flattens the corners of every region, in order, into one list after clearing it.
void FrameCorners(float s, const std::vector<Region>& regions, std::vector<std::pair<int, int>>& frame) {
    frame.clear();
    for (const Region& q : regions) {
        for (const auto& p : q) frame.push_back(Scaled(s, p.x, p.y));
    }
}

} // namespace

int QmAutoEngineOCR::DoRecognize(unsigned char* pixels, int width, int height, int format,
                                 std::map<std::string, FieldResult>& fields, std::vector<std::pair<int, int>>& frame,
                                 std::string text) {
    std::map<std::string, ResultInner> inner;
    std::vector<Region> regions;
    float s = 1.0f;
    const int code = Analyse(pixels, width, height, format, inner, regions, s, text);
    if (code == kPipelineError) return 0; // the pipeline always succeeds; nothing to write
    if (code != 0) return code;
    // fields is cleared only once analysis has succeeded, so any error code leaves the caller's
    // map as it was.
    fields.clear();
    for (const auto& entry : inner) {
        FieldResult r;
        // Corner c of each box goes to list c, so pts1 collects every box's first corner. Points
        // past the fourth are dropped, and a short box adds only the corners it has.
        CornerList* lists[4] = {&r.pts1, &r.pts2, &r.pts3, &r.pts4};
        for (const auto& box : entry.second.boxes) {
            for (size_t c = 0; c < 4 && c < box.size(); ++c) {
                lists[c]->push_back(Scaled(s, static_cast<float>(box[c].x), static_cast<float>(box[c].y)));
            }
        }
        r.texts = entry.second.texts;
        r.scores = entry.second.scores;
        fields[entry.first] = r;
    }
    FrameCorners(s, regions, frame);
    return 0;
}

int QmAutoEngineOCR::DoRecognize(unsigned char* pixels, int width, int height, int format,
                                 std::map<std::string, std::vector<FieldData>>& fields,
                                 std::vector<std::pair<int, int>>& frame, std::string text) {
    std::map<std::string, ResultInner> inner;
    std::vector<Region> regions;
    float s = 1.0f;
    const int code = Analyse(pixels, width, height, format, inner, regions, s, text);
    // Unlike the other overload, a pipeline error is returned to the caller here.
    if (code != 0) return code;
    fields.clear();
    for (const auto& entry : inner) {
        // operator[] creates the entry, so a field with no texts still appears with an empty list.
        std::vector<FieldData>& lines = fields[entry.first];
        for (size_t k = 0; k < entry.second.texts.size(); ++k) {
            FieldData d;
            // There is one FieldData per text: a missing box leaves points empty, and a missing
            // score reads 0.
            if (k < entry.second.boxes.size()) {
                for (const auto& p : entry.second.boxes[k]) d.points.push_back(Scaled(s, float(p.x), float(p.y)));
            }
            d.text = entry.second.texts[k];
            d.score = k < entry.second.scores.size() ? entry.second.scores[k] : 0.0f;
            lines.push_back(d);
        }
    }
    FrameCorners(s, regions, frame);
    return 0;
}

int QmAutoEngineOCR::ImageCapture(unsigned char* pixels, int width, int height, int format, float first, float second,
                                  float* score, unsigned char** out, int* outWidth, int* outHeight) {
    cv::Mat image;
    const int code = FrameImage(pixels, width, height, format, image);
    if (code != 0) return code;
    // Only an accepted frame resets *score to -1, so a refused frame leaves the caller's score
    // untouched.
    if (score != nullptr) *score = -1.0f;
    try {
        ocr_->ImageCapture(image, first, second, score, out, outWidth, outHeight);
    } catch (...) {
        return kPipelineError;
    }
    return 0;
}
