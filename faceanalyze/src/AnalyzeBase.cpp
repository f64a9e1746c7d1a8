/*
 * Runs one loaded network over face images and turns its raw float outputs into per-face result
 * records. Every initializer replaces net_, and the model loaders pass a successful load through
 * CheckKind, which tests that the model's first declared output holds at least ValueCount()
 * values. AnalyzeFace goes through Forward: PreProcess for face pairs, then PushAndRun and the
 * first output's values for each image. Decide then checks one fitting output per face, and Commit
 * has DicideAttribute write into a copy of the records. Forward1 collects every named output per
 * image and runs only when device_ is negative. Log lines go to sink_ if set, otherwise to a
 * temporary console LogSink unless quiet_.
 */
#include "faceanalyze/AnalyzeBase.h"

#include <cstdio>
#include <exception>

namespace qmFaceAnalyze {

namespace {

// Bytes per pixel of a colour layout; 0 for layouts the network does not take.
int ColourChannels(ColorType colour) {
    // PushAndRun compares this against the image's channel count; for example, a 3-channel image
    // with BGRA asked gives 4, which is not 3, so it is refused.
    switch (colour) {
        case MARLIN_COLOR_GRAY:
            return 1;
        case MARLIN_COLOR_RGB:
        case MARLIN_COLOR_BGR:
            return 3;
        case MARLIN_COLOR_BGRA:
            return 4;
        default:
            return 0;
    }
}

// Values of one output: its second dimension, or its element count when it has fewer than two;
// -1 for a negative count.
long long ValueCountOf(const std::vector<int>& shape) {
    // Starting at 1 makes an empty shape count as one value. Shape {1, 10, 1, 1} gives 10, and
    // shape {5} gives 5.
    long long count = 1;
    if (shape.size() >= 2) {
        count = shape[1];
    } else {
        for (int d : shape) count *= d;
    }
    return count < 0 ? -1 : count;
}

// Replaces the contents of values with the first count floats at data, so data must hold at least
// that many.
bool OutputValues(const std::vector<int>& shape, const float* data, std::vector<float>* values) {
    const long long count = ValueCountOf(shape);
    if (data == nullptr || count < 0) return false;
    values->assign(data, data + count);
    return true;
}

} // namespace

AnalyzeBase::AnalyzeBase() = default;

AnalyzeBase::~AnalyzeBase() = default;

// Passing an empty pointer returns LogLine to the console fallback.
void AnalyzeBase::EnableLog(std::shared_ptr<LogSink> sink) {
    sink_ = std::move(sink);
}

void AnalyzeBase::SilenceMode(const bool& quiet) {
    quiet_ = quiet;
}

// With a sink, the sink gets the quiet flag and decides for itself; without one, nothing is
// written while quiet_ is set.
void AnalyzeBase::LogLine(bool error, const std::string& text) const {
    if (sink_) {
        sink_->Write(error, quiet_, text);
    } else if (!quiet_) {
        LogSink console;
        console.Write(error, false, text);
    }
}

// A null size pointer selects the InitModelMem overload that takes no length.
int AnalyzeBase::InitializeFromMemoryMarlin(const char* data, const int& device) {
    return LoadFromMemory(data, nullptr, device);
}

int AnalyzeBase::InitializeFromMemoryMarlin(const char* data, size_t size, const int& device) {
    return LoadFromMemory(data, &size, device);
}

// A non-negative device selects ArmGPU and the "_mali" tag. net_ is replaced before data is
// checked, so null data still leaves a fresh, unloaded net and returns -1. For memory loads, any
// InitModelMem result above 0 counts as loaded.
int AnalyzeBase::LoadFromMemory(const char* data, const size_t* size, const int& device) {
    const bool gpu = device >= 0;
    const std::string tag =
        gpu ? "AnalyzeBase::InitializeFromMemoryMarlin_mali" : "AnalyzeBase::InitializeFromMemoryMarlin";
    net_.reset(new MarlinNet(gpu ? ArmGPU : CPU, 0, std::vector<int>()));
    LogLine(false, tag + " ... loading from memory with marlin ...");
    int ret = -1;
    if (data != nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // a known size bounds the read, also a size of 0 (a model of no bytes does not load)
        const int n = size != nullptr ? net_->InitModelMem(bytes, *size) : net_->InitModelMem(bytes);
        ret = CheckKind(n > 0 ? 0 : -1, tag);
    }
    // snprintf cuts the line to fit 159 characters plus the terminator.
    char text[160];
    std::snprintf(text, sizeof(text), "%s ... loading from memory with marlin ... ret: %d", tag.c_str(), ret);
    LogLine(false, text);
    // Set whatever ret is, so callers must look at the return value and not at initialized_.
    device_ = device;
    initialized_ = true;
    return ret;
}

// A GPU request returns before net_ is touched. Here InitModelFile must return exactly 0, unlike
// the memory path's test of > 0.
int AnalyzeBase::InitializeFromFile(const std::string& path, const int& device) {
    if (device >= 0) {
        LogLine(true, "AnalyzeBase::InitializeFromFile ... only support cpu with marlin for instant");
        return -1;
    }
    net_.reset(new MarlinNet(CPU, 0, std::vector<int>()));
    LogLine(false, "AnalyzeBase::InitializeFromFile ... loading from file with marlin ...");
    const int ret = CheckKind(net_->InitModelFile(path.c_str()) == 0 ? 0 : -1, "AnalyzeBase::InitializeFromFile");
    char text[128];
    std::snprintf(text, sizeof(text), "AnalyzeBase::InitializeFromFile ... loading from file with marlin ... ret: %d",
                  ret);
    LogLine(false, text);
    device_ = device;
    initialized_ = true;
    return ret;
}

// The Caffe entry points ignore their arguments and always return -1.
int AnalyzeBase::InitializeFromMemoryCaffe(const char*, size_t, const char*, size_t, const std::string&,
                                           const std::vector<std::string>&, bool, const std::vector<float>&, float,
                                           int) {
    return -1;
}

int AnalyzeBase::InitializeFromFileCaffe(const std::string&, const std::string&, const std::vector<std::string>&, bool,
                                         const std::vector<float>&, float, int) {
    return -1;
}

// Takes a ready net as it is; no CheckKind runs here.
void AnalyzeBase::AttachNet(std::unique_ptr<AnalyzeNet> net, int device) {
    net_ = std::move(net);
    device_ = device;
    initialized_ = true;
}

// Converts by numeric value, so both colour enums must give each layout the same number.
ColorType AnalyzeBase::GetMarlinColorType(FaceAnalyzeBaseColorType colour) {
    return static_cast<ColorType>(static_cast<int>(colour));
}

// An empty outer vector passes. Only the first output of each image is checked, e.g. ValueCount()
// 3 against 2 values fails.
bool AnalyzeBase::OutputsFit(const AttrOutputs& outputs) const {
    for (const auto& image : outputs) {
        if (image.empty() || image[0].size() < ValueCount()) return false;
    }
    return true;
}

// A failing ret passes through unchanged; the fit check runs only after a load that succeeded.
int AnalyzeBase::CheckKind(int ret, const std::string& tag) {
    if (ret != 0 || ModelFits()) return ret;
    LogLine(true, tag + " ... the model's outputs are not those of this attribute");
    return -1;
}

// Builds a zero-filled output for a single image from the first declared shape, so fit can be
// tested without running the net.
bool AnalyzeBase::DeclaredOutputs(AttrOutputs* outputs) {
    std::vector<std::vector<int>> shapes;
    std::vector<float*> data;
    if (!net_ || net_->GetOutput(shapes, data) != 0 || shapes.empty()) return false;
    const long long count = ValueCountOf(shapes[0]);
    if (count < 0) return false;
    outputs->assign(1, {std::vector<float>(static_cast<size_t>(count), 0.0f)});
    return true;
}

bool AnalyzeBase::DeclaredOutputs(NamedOutputs* outputs) {
    std::map<const char*, feature> features;
    if (!net_ || net_->GetOutput(features) != 0 || features.empty()) return false;
    // Outputs is already reset when a later null name or negative count returns false.
    outputs->assign(1, {});
    for (const auto& f : features) {
        const long long count = ValueCountOf(f.second.shape);
        if (f.first == nullptr || count < 0) return false;
        (*outputs)[0][f.first] = std::vector<float>(static_cast<size_t>(count), 0.0f);
    }
    return true;
}

bool AnalyzeBase::ModelFits() {
    AttrOutputs outputs;
    return DeclaredOutputs(&outputs) && OutputsFit(outputs);
}

// ANALYZE_RUN_NO_NAMED maps to QM_FACEANALYZE_UNSUPPORTED; every other non-OK code maps to
// QM_FACEANALYZE_RUN_FAILED.
int AnalyzeBase::RunResult(int code) const {
    if (code == ANALYZE_RUN_OK) return QM_FACEANALYZE_OK;
    LogLine(true, "AnalyzeBase::AnalyzeBase ... get attribute failed, forward error");
    return code == ANALYZE_RUN_NO_NAMED ? QM_FACEANALYZE_UNSUPPORTED : QM_FACEANALYZE_RUN_FAILED;
}

void AnalyzeBase::ShortOutputLine() const {
    LogLine(true, "AnalyzeBase::AnalyzeBase ... get attribute failed, output too short");
}

int AnalyzeBase::Commit(size_t count, std::vector<qmFaceAnalyzeResults_t>* results,
                        const std::function<void(std::vector<qmFaceAnalyzeResults_t>&)>& write) {
    // Decode into a copy so a failure leaves the caller's records as they were.
    std::vector<qmFaceAnalyzeResults_t> records(*results);
    // Grows the records to count but never shrinks them, so records past count keep their earlier
    // contents.
    if (records.size() < count) records.resize(count);
    write(records);
    results->swap(records);
    return QM_FACEANALYZE_OK;
}

int AnalyzeBase::Decide(const AttrOutputs& outputs, size_t count, std::vector<qmFaceAnalyzeResults_t>* results) {
    // Each face needs exactly one output entry; 3 faces with 2 outputs fail before anything is
    // written.
    if (outputs.size() != count || !OutputsFit(outputs)) {
        ShortOutputLine();
        return QM_FACEANALYZE_RUN_FAILED;
    }
    return Commit(count, results,
                  [&](std::vector<qmFaceAnalyzeResults_t>& records) { DicideAttribute(outputs, &records); });
}

// Only std::exception and its subclasses become QM_FACEANALYZE_RUN_FAILED; other thrown types
// propagate.
int AnalyzeBase::Guarded(const std::function<int()>& body) const {
    try {
        return body();
    } catch (const std::exception& e) {
        LogLine(true, std::string("AnalyzeBase::AnalyzeBase ... get attribute failed, ") + e.what());
        return QM_FACEANALYZE_RUN_FAILED;
    }
}

// The colour is fixed to BGR for both AnalyzeFace overloads.
int AnalyzeBase::AnalyzeFace(const std::vector<FacePair>& faces, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (results == nullptr) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        AttrOutputs outputs;
        const int code = RunResult(Forward(faces, FACEANALYZE_COLOR_BGR, &outputs));
        return code != QM_FACEANALYZE_OK ? code : Decide(outputs, faces.size(), results);
    });
}

int AnalyzeBase::AnalyzeFace(const std::vector<cv::Mat>& images, std::vector<qmFaceAnalyzeResults_t>* results) {
    if (results == nullptr) return QM_FACEANALYZE_RUN_FAILED;
    return Guarded([&] {
        AttrOutputs outputs;
        const int code = RunResult(Forward(images, FACEANALYZE_COLOR_BGR, &outputs));
        return code != QM_FACEANALYZE_OK ? code : Decide(outputs, images.size(), results);
    });
}

int AnalyzeBase::Prepare(const std::vector<FacePair>& faces, std::vector<cv::Mat>* prepared) {
    prepared->clear();
    prepared->reserve(faces.size());
    for (const FacePair& face : faces) {
        cv::Mat out;
        // Stops at the first face that PreProcess rejects; the faces before it stay in prepared.
        if (PreProcess(face.first, face.second, &out) != 0) return ANALYZE_RUN_PREPROCESS_FAILED;
        prepared->push_back(out);
    }
    return ANALYZE_RUN_OK;
}

int AnalyzeBase::PushAndRun(const cv::Mat& image, int colour) {
    // Only 8-bit images are accepted.
    if (net_ == nullptr || image.empty() || image.depth() != CV_8U) return ANALYZE_RUN_NET_FAILED;
    ColorType asked = GetMarlinColorType(static_cast<FaceAnalyzeBaseColorType>(colour));
    ColorType used;
    // A single-channel image is always pushed as GRAY, whatever colour was asked.
    if (image.channels() == 1) {
        used = MARLIN_COLOR_GRAY;
    } else if (image.channels() == ColourChannels(asked)) {
        used = asked;
    } else {
        return ANALYZE_RUN_NET_FAILED;
    }
    // PushImg gets a pointer, width and height but no row stride, so a non-continuous image is
    // copied into one block first.
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();
    // PushImg signals failure with 0, while Forward signals it with a negative value.
    if (net_->PushImg(pixels.data, pixels.cols, pixels.rows, used) == 0) {
        std::printf("Marlin::PushImg failed\n");
        return ANALYZE_RUN_NET_FAILED;
    }
    if (net_->Forward() < 0) {
        std::printf("Marlin::Forward failed\n");
        return ANALYZE_RUN_NET_FAILED;
    }
    return ANALYZE_RUN_OK;
}

int AnalyzeBase::Forward(const std::vector<FacePair>& faces, int colour, AttrOutputs* outputs) {
    std::vector<cv::Mat> prepared;
    int code = Prepare(faces, &prepared);
    if (code != ANALYZE_RUN_OK) return code;
    AttrOutputs local;
    code = Forward(prepared, colour, &local);
    if (code != ANALYZE_RUN_OK) return code;
    // Outputs only changes on success, because results are built in local and swapped in at the
    // end.
    outputs->swap(local);
    return ANALYZE_RUN_OK;
}

int AnalyzeBase::Forward(const std::vector<cv::Mat>& images, int colour, AttrOutputs* outputs) {
    // An empty batch counts as a failed run, not an empty success.
    if (images.empty() || outputs == nullptr) return ANALYZE_RUN_NET_FAILED;
    AttrOutputs local;
    local.reserve(images.size());
    for (const cv::Mat& image : images) {
        const int code = PushAndRun(image, colour);
        if (code != ANALYZE_RUN_OK) return code;
        std::vector<std::vector<int>> shapes;
        std::vector<float*> data;
        std::vector<float> values;
        // Only the first output tensor of each image is kept.
        if (net_->GetOutput(shapes, data) < 0 || shapes.empty() || data.empty() ||
            !OutputValues(shapes[0], data[0], &values)) {
            std::printf("Marlin::GetOutput Failed\n");
            return ANALYZE_RUN_NET_FAILED;
        }
        local.push_back({std::move(values)});
    }
    outputs->swap(local);
    return ANALYZE_RUN_OK;
}

int AnalyzeBase::Forward1(const std::vector<FacePair>& faces, int colour, NamedOutputs* outputs) {
    // Named outputs are refused for any GPU device, before preprocessing runs.
    if (device_ >= 0) return ANALYZE_RUN_NO_NAMED;
    std::vector<cv::Mat> prepared;
    int code = Prepare(faces, &prepared);
    if (code != ANALYZE_RUN_OK) return code;
    NamedOutputs local;
    code = Forward1(prepared, colour, &local);
    if (code != ANALYZE_RUN_OK) return code;
    outputs->swap(local);
    return ANALYZE_RUN_OK;
}

int AnalyzeBase::Forward1(const std::vector<cv::Mat>& images, int colour, NamedOutputs* outputs) {
    if (device_ >= 0) return ANALYZE_RUN_NO_NAMED;
    if (images.empty() || outputs == nullptr) return ANALYZE_RUN_NET_FAILED;
    NamedOutputs local;
    local.reserve(images.size());
    for (const cv::Mat& image : images) {
        const int code = PushAndRun(image, colour);
        if (code != ANALYZE_RUN_OK) return code;
        std::map<const char*, feature> features;
        if (net_->GetOutput(features) < 0) {
            std::printf("Marlin::GetOutput Failed\n");
            return ANALYZE_RUN_NET_FAILED;
        }
        std::map<std::string, std::vector<float>> named;
        for (const auto& entry : features) {
            std::vector<float> values;
            if (entry.first == nullptr || !OutputValues(entry.second.shape, entry.second.data, &values)) {
                std::printf("Marlin::GetOutput Failed\n");
                return ANALYZE_RUN_NET_FAILED;
            }
            // Names are copied into std::string keys, so the map does not depend on the net's char
            // pointers after this call.
            named[entry.first] = std::move(values);
        }
        local.push_back(std::move(named));
    }
    outputs->swap(local);
    return ANALYZE_RUN_OK;
}

} // namespace qmFaceAnalyze
