/*
 * Wraps a neural network engine so each detector can load a model, push one 8-bit image or a crop
 * of it, run a forward pass and read the first output. Each detector then turns that output into a
 * score and label, a normalised feature or a three-way label. LivenessNet::Run holds the shared
 * sequence of reset, push, forward and fetch. It fills shapes_ and outputs_, which the detectors
 * index right after a true result, and its min_values argument guarantees those indices exist.
 * Models come either from a file through LoadFile, which also fixes the batch at 1, or from a
 * named byte map through LoadModelEntry, which raises an OpenCV error on failure.
 */
#include "liveness/NetWrappers.h"

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

namespace qmActLiveness {

namespace {

// Prints the message and a newline to standard output, then flushes at once.
void Say(const char* message) {
    std::fputs(message, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Expected element size in bytes for a colour type. Any other value gives 0, which makes Run skip
// the element-size check.
int BytesPerPixel(ColorType colour) {
    switch (colour) {
        case MARLIN_COLOR_GRAY:
            return 1;
        case MARLIN_COLOR_RGB:
        case MARLIN_COLOR_BGR:
            return 3;
        case MARLIN_COLOR_BGRA:
            return 4;
    }
    return 0;
}

// Label of a two-class score: 1 marks a score of 0.5 or less.
int LabelOf(float score) {
    return score <= 0.5f ? 1 : 0;
}

// Values of a tensor shape; 0 when a side is not positive.
size_t ShapeValues(const std::vector<int>& shape) {
    // An empty shape yields 1; for example, shape {1, 2, 1, 1} gives 2.
    size_t n = 1;
    for (int d : shape) {
        if (d <= 0) return 0;
        n *= static_cast<size_t>(d);
    }
    return n;
}

// Probability of class 1 from the two logits o[0] and o[1]. With logits 0 and log 3 it gives 3 /
// (1 + 3) = 0.75.
float Softmax1(const float* o) {
    const float e0 = std::exp(o[0]);
    const float e1 = std::exp(o[1]);
    return e1 / (e0 + e1);
}

} // namespace

LivenessNet::LivenessNet() : net_(CPU, 0, std::vector<int>()) {}

LivenessNet::~LivenessNet() = default;

int LivenessNet::LoadModelFromMem(const std::vector<uint8_t>& bytes) {
    // An empty buffer returns -1 without touching the engine. LoadModelEntry treats any result of
    // 0 or less as a failure.
    if (bytes.empty()) return -1;
    return net_.InitModelMem(bytes.data(), bytes.size());
}

// Loads a model file and fixes the batch at one image. Each failure prints a message and returns
// false.
bool LivenessNet::LoadFile(const std::string& path) {
    if (net_.InitModelFile(path.c_str()) != 0) {
        Say("Fail to load mode from memory !");
        return false;
    }
    if (net_.BatchSet(1) != 0) {
        Say("Fail set batch !");
        return false;
    }
    return true;
}

// Number of values in the first output, taken from the shapes of the last GetOutput call. It is 0
// when nothing was fetched, so callers can compare it with the count they index.
size_t LivenessNet::FirstOutputSize() const {
    if (outputs_.empty() || shapes_.empty() || outputs_[0] == nullptr) return 0;
    return ShapeValues(shapes_[0]);
}

// Reads the shape the loaded model declares without running it, so a model whose first output is
// too small can be rejected at load time.
size_t LivenessNet::DeclaredFirstOutputSize() {
    std::vector<std::vector<int>> shapes;
    if (net_.GetOutputShape(shapes) != 0 || shapes.empty()) return 0;
    return ShapeValues(shapes[0]);
}

// Runs one image through reset, push, forward and output fetch. A failed step prints a message.
// With keep_going false it returns at once; with keep_going true it carries on to the later steps,
// but the result is still false. A failed fetch, or a first output with fewer than min_values
// values, always returns false, so after a true result callers may index outputs_[0] up to
// min_values - 1.
bool LivenessNet::Run(const cv::Mat& image, ColorType colour, const cv::Rect* box, const char* push_message,
                      size_t min_values, bool keep_going) {
    bool ok = true;
    const int reset = net_.NetReset(0);
    // Without a box, only a return of exactly -1 counts as a failed reset; with a box, any
    // negative value does.
    if (box == nullptr ? reset == -1 : reset < 0) {
        Say("Fail reset net !");
        if (!keep_going) return false;
        ok = false;
    }

    // The pixels handed to the network: continuous, of the size the colour says.
    const ColorType push_colour = box == nullptr ? colour : MARLIN_COLOR_BGR;
    const int bpp = BytesPerPixel(push_colour);
    cv::Rect area(0, 0, image.cols, image.rows);
    // The box is clipped to the image. On a 100x80 image, box (90, 70, 20, 20) becomes (90, 70,
    // 10, 10), and a box larger than the frame becomes the full frame.
    if (box != nullptr) area &= *box;
    bool pushed = false;
    // Pushing is skipped, and counts as failed, for an empty image, an empty clipped area, a depth
    // other than 8-bit, or an element size that differs from the declared colour.
    if (!image.empty() && area.area() > 0 && image.depth() == CV_8U &&
        (bpp == 0 || static_cast<int>(image.elemSize()) == bpp)) {
        // A partial crop is cloned so its rows are contiguous. A box covering the whole frame
        // pushes the image itself.
        if (box != nullptr && area != cv::Rect(0, 0, image.cols, image.rows)) {
            cv::Mat crop = image(area).clone();
            pushed = net_.PushImg(crop.data, crop.cols, crop.rows, push_colour) != 0;
        } else if (image.isContinuous()) {
            // PushImg reports success with a nonzero value.
            pushed = net_.PushImg(image.data, image.cols, image.rows, push_colour) != 0;
        } else {
            // A non-continuous image, such as a view into a larger one, is copied so its rows are
            // contiguous.
            cv::Mat copy = image.clone();
            pushed = net_.PushImg(copy.data, copy.cols, copy.rows, push_colour) != 0;
        }
    }
    if (!pushed) {
        Say(push_message);
        if (!keep_going) return false;
        ok = false;
    }

    if (net_.Forward() < 0) {
        Say("Fail forward !");
        if (!keep_going) return false;
        ok = false;
    }
    if (net_.GetOutput(shapes_, outputs_) < 0 || FirstOutputSize() < min_values) {
        Say("Fail to get output !");
        return false;
    }
    return ok;
}

// ---- EyeCloseDetector

bool EyeCloseDetector::LoadModelFromFile(const std::string& path) {
    if (!LoadFile(path)) return false;
    score_ = 0.0f;
    label_ = -1;
    return true;
}

bool EyeCloseDetector::Processing(cv::Mat image, ColorType colour) {
    // Whole-image calls score output value 1, while the box overload below scores value 0.
    // min_values 2 makes both indices valid.
    if (!Run(image, colour, nullptr, "Fail push eye image !", 2)) return false;
    score_ = outputs_[0][1];
    label_ = LabelOf(score_);
    return true;
}

bool EyeCloseDetector::Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour) {
    const cv::Rect box(x, y, w, h);
    if (!Run(image, colour, &box, "Fail push eye image !", 2)) return false;
    score_ = outputs_[0][0];
    label_ = LabelOf(score_);
    return true;
}

// ---- MouthDetector

bool MouthDetector::LoadModelFromFile(const std::string& path) {
    if (!LoadFile(path)) return false;
    score_ = 0.0f;
    label_ = -1;
    return true;
}

bool MouthDetector::Processing(cv::Mat image, ColorType colour) {
    if (!Run(image, colour, nullptr, "Fail push image !", 2)) return false;
    score_ = outputs_[0][1];
    label_ = LabelOf(score_);
    return true;
}

bool MouthDetector::Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour) {
    const cv::Rect box(x, y, w, h);
    if (!Run(image, colour, &box, "Fail push image !", 2)) return false;
    score_ = outputs_[0][1];
    label_ = LabelOf(score_);
    return true;
}

std::string MouthDetector::GetVersion() {
    // Returns the engine's version string, or an empty string when the engine gives none.
    const char* v = net_.GetVersion();
    return v != nullptr ? std::string(v) : std::string();
}

// ---- MouthMotionDetector

bool MouthMotionDetector::LoadModelFromFile(const std::string& path) {
    if (!LoadFile(path)) return false;
    score_ = 0.0f;
    label_ = -1;
    return true;
}

bool MouthMotionDetector::Processing(cv::Mat image, ColorType colour) {
    if (!Run(image, colour, nullptr, "Fail push Mouth image !", 2)) return false;
    // Softmax over the two logits gives the probability of class 1. LabelOf then maps it to label
    // 1 when it is 0.5 or less.
    score_ = Softmax1(outputs_[0]);
    label_ = LabelOf(score_);
    return true;
}

bool MouthMotionDetector::Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour) {
    const cv::Rect box(x, y, w, h);
    if (!Run(image, colour, &box, "Fail push Mouth image !", 2)) return false;
    score_ = outputs_[0][0];
    label_ = LabelOf(score_);
    return true;
}

// Crops the lower half of the face box, clipped to the image, and resizes it to 64 wide by 32
// high. For example, face (10, 20, 100, 80) on a 200x200 image gives crop (10, 60, 100, 40). An
// empty image or empty crop prints a message and returns an empty Mat.
cv::Mat MouthMotionDetector::PreProcessing(cv::Mat image, cv::Rect face) {
    const int h2 = face.height / 2;
    cv::Rect crop(std::max(face.x, 0), std::max(face.y + h2, 0), std::min(face.width, image.cols),
                  std::min(h2, image.rows));
    crop &= cv::Rect(0, 0, image.cols, image.rows);
    if (image.empty() || crop.area() <= 0) {
        Say("Fail push Mouth image !");
        return cv::Mat();
    }
    cv::Mat out;
    cv::resize(image(crop).clone(), out, cv::Size(64, 32), 0, 0, cv::INTER_LINEAR);
    return out;
}

// ---- FaceFeatureExtractor

bool FaceFeatureExtractor::LoadModelFromFile(const std::string& path) {
    return LoadFile(path);
}

std::vector<float> FaceFeatureExtractor::Processing(cv::Mat image, ColorType colour) {
    // keep_going true lets reset, push or forward failures fall through to the output fetch. Any
    // failure still makes Run return false, which gives an empty feature.
    if (!Run(image, colour, nullptr, "Fail push feature image !", 1, true)) return {};
    // The channel count comes from the second dimension of the first output shape and must fit
    // within its values.
    if (shapes_[0].size() < 2 || shapes_[0][1] <= 0) return {};
    const size_t channels = static_cast<size_t>(shapes_[0][1]);
    if (channels > FirstOutputSize()) return {};
    const float* o = outputs_[0];
    double sum = 0.0;
    // Squares are summed in double. A zero or non-finite sum returns empty rather than dividing by
    // it.
    for (size_t i = 0; i < channels; ++i) sum += static_cast<double>(o[i]) * o[i];
    if (!(sum > 0.0) || !std::isfinite(sum)) return {};
    const double norm = std::sqrt(sum);
    std::vector<float> feature(channels);
    // Each value is divided by the L2 norm; for example, outputs 3 and 4 give norm 5 and feature
    // 0.6, 0.8.
    for (size_t i = 0; i < channels; ++i) feature[i] = static_cast<float>(o[i] / norm);
    return feature;
}

// ---- DLClassifier

bool DLClassifier::LoadModelFromFile(const std::string& path) {
    if (!LoadFile(path)) return false;
    score_ = 0.0f;
    label_ = -1;
    return true;
}

bool DLClassifier::Processing(cv::Mat image, ColorType colour) {
    if (!Run(image, colour, nullptr, "Fail push image !", 2)) return false;
    score_ = Softmax1(outputs_[0]);
    label_ = LabelOf(score_);
    return true;
}

bool DLClassifier::Processing(cv::Mat image, int x, int y, int w, int h, ColorType colour) {
    const cv::Rect box(x, y, w, h);
    if (!Run(image, colour, &box, "Fail push DL image !", 2)) return false;
    score_ = outputs_[0][0];
    label_ = LabelOf(score_);
    return true;
}

// Runs the net and leaves the raw result in outputs_ without touching score_ or label_.
bool DLClassifier::Push(cv::Mat image, ColorType colour) {
    return Run(image, colour, nullptr, "Fail push image !", 1);
}

bool DLClassifier::ProcessingMultiClass(cv::Mat image, ColorType colour) {
    // min_values 3 makes o[0] to o[2] valid.
    if (!Run(image, colour, nullptr, "Fail push image !", 3)) return false;
    const float* o = outputs_[0];
    score_ = o[0];
    // The label is the index of a value strictly greater than both others. Any tie at the top
    // falls to 0; for example, 0.2, 0.5, 0.5 gives label 0.
    if (o[1] > o[0] && o[1] > o[2]) {
        label_ = 1;
    } else if (o[2] > o[1] && o[2] > o[0]) {
        label_ = 2;
    } else {
        label_ = 0;
    }
    return true;
}

// ---- loading from the pack

void LoadModelEntry(LivenessNet& net, const ModelMap& models, const std::string& name, const char* message,
                    const char* file, int line, size_t min_values) {
    auto it = models.find(name);
    static const std::vector<uint8_t> kNone;
    // A name missing from the map loads an empty buffer, which LoadModelFromMem rejects with -1,
    // so it also raises the error.
    const int err = net.LoadModelFromMem(it != models.end() ? it->second.data : kNone);
    // A failure raises an OpenCV assertion error carrying the caller's file and line. min_values 0
    // skips the declared-output check.
    if (err <= 0 || (min_values > 0 && net.DeclaredFirstOutputSize() < min_values))
        cv::error(cv::Error::StsAssert, message, "LoadModelFromMem", file, line);
}

} // namespace qmActLiveness
