/*
 * Recognizes one text line. InitFromFile opens a single-output network and loads a label
 * dictionary, and ReadConfig chooses one or three input channels. RecogTextLine converts the crop
 * and resizes it to height 32 with proportional width. It then runs the network, reads the first
 * value of each time step as a label and collapses the labels into text. Fields whose names
 * contain "name" or "date00" follow extra spacing rules.
 */
#include "TextLineRecogDL.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "model_support.h"
#include "ocr_utils.h"

namespace {

// Time steps T and row length K of an output of 2, 3 or 4 dimensions; false for
// any other shape or a dimension that is not positive.
bool TimeSteps(const std::vector<int>& shape, size_t& T, size_t& K) {
    for (int d : shape) {
        if (d <= 0) return false;
    }
    const size_t n = shape.size();
    if (n < 2 || n > 4) return false;
    // The last two extents are taken as steps and values per step, and leading extents are
    // ignored. A shape of (1, 1, 40, 6) gives T 40 and K 6.
    T = static_cast<size_t>(shape[n - 2]);
    K = static_cast<size_t>(shape[n - 1]);
    return true;
}

} // namespace

TextLineRecogDL::TextLineRecogDL() = default;

TextLineRecogDL::~TextLineRecogDL() = default;

int TextLineRecogDL::InitFromFile(const char* modelPath, const char* dictPath, int threads) {
    if (!ocrmodels::OpenNetwork(modelPath, threads, interpreter_, session_, input_)) return -1;
    // Fixed network input height; Run scales every crop to it.
    input_height_ = 32;
    loaddict(dictPath != nullptr ? dictPath : "");
    const bool anyEntry =
        std::any_of(dictionary_.begin(), dictionary_.end(), [](const std::string& s) { return !s.empty(); });
    const bool dictNamed = dictPath != nullptr && dictPath[0] != '\0';
    // A network with other than one output, or a dictionary path that was given but produced no
    // entry, is refused and everything opened is released.
    if (interpreter_->getSessionOutputAll(session_).size() != 1 || (dictNamed && !anyEntry)) {
        session_ = nullptr;
        input_ = nullptr;
        interpreter_.reset();
        return -1;
    }
    return 0;
}

int TextLineRecogDL::ParseConfig(const std::string& json) {
    Json::Value root;
    if (!ocrmodels::ParseJsonObject(json, root)) {
        // Unparsable text resets to one channel and fails; ReadConfig does the same for an
        // unreadable file.
        channel_count_ = 1;
        return -1;
    }
    const Json::Value& v = root["channel"];
    int channel = 0;
    // Integers, doubles truncated toward zero and booleans are accepted, so 3.8 gives 3 and true
    // gives 1. Anything else, including 0, leaves channel_count_ as it was.
    if (v.isInt()) {
        channel = v.asInt();
    } else if (v.isDouble() && std::fabs(v.asDouble()) < 2147483647.0) {
        channel = static_cast<int>(v.asDouble());
    } else if (v.isBool()) {
        channel = v.asBool() ? 1 : 0;
    }
    if (channel != 0) channel_count_ = channel;
    return 0;
}

int TextLineRecogDL::ReadConfig(std::string& configPath) {
    std::string json;
    if (!ocrmodels::ReadWholeFile(configPath, json)) {
        channel_count_ = 1;
        return -1;
    }
    return ParseConfig(json);
}

void TextLineRecogDL::AddDictLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::vector<std::string> tokens = autoengine::split(line, ' ');
        // Each line is "token label". Lines with fewer than two space-separated parts are skipped,
        // as are labels that do not start with a number or fall outside 0 to kDictSize-1.
        if (tokens.size() < 2) continue;
        char* end = nullptr;
        const long label = std::strtol(tokens[1].c_str(), &end, 10);
        if (end == tokens[1].c_str() || label < 0 || label >= kDictSize) continue;
        std::string& slot = dictionary_[static_cast<size_t>(label)];
        // The first token for a label wins; a later line with the same label does not replace it.
        if (slot.empty()) slot = tokens[0];
    }
    const bool hasSeparator = std::find(dictionary_.begin(), dictionary_.end(), kNameSeparator) != dictionary_.end();
    // The separator is used only when the dictionary itself contains it. Otherwise name_separator_
    // is empty and nothing is inserted between name parts.
    name_separator_ = hasSeparator ? kNameSeparator : "";
}

void TextLineRecogDL::loaddict(std::string dictPath) {
    // Every slot starts empty, so a missing or unreadable file leaves a dictionary of empty
    // strings.
    dictionary_.assign(kDictSize, std::string());
    std::vector<std::string> lines;
    if (autoengine::txtread(dictPath, lines, 0) != 0) return;
    AddDictLines(lines);
}

int TextLineRecogDL::InputWidth(int rows, int cols) {
    if (rows <= 0 || cols <= 0) return 0;
    // n is the width that keeps the aspect ratio at height 32, rounded up, and the next line
    // rounds n up to a multiple of 4. For 30 rows by 100 columns, n = ceil(3200/30) = 107, then 4
    // × trunc(110.5/4) = 108.
    const long long n = (32LL * cols + rows - 1) / rows;
    return 4 * static_cast<int>(std::trunc((static_cast<double>(n) + 3.5) * 0.25));
}

std::vector<int> TextLineRecogDL::LabelsFromOutput(const float* data, const std::vector<int>& shape) {
    std::vector<int> labels;
    size_t T = 0, K = 0;
    if (data == nullptr || !TimeSteps(shape, T, K)) return labels;
    labels.reserve(T);
    for (size_t t = 0; t < T; ++t) {
        // Only the first value of each step is read. A non-finite value, or one outside (-1,
        // kDictSize), gives -1; others are truncated, so 5.7 gives 5.
        const float v = data[t * K];
        labels.push_back(std::isfinite(v) && v > -1.0f && v < static_cast<float>(kDictSize) ? static_cast<int>(v) : -1);
    }
    return labels;
}

bool TextLineRecogDL::Run(cv::Mat& image, std::vector<float>& values, std::vector<int>& shape) {
    values.clear();
    shape.clear();
    if (!interpreter_ || session_ == nullptr || input_ == nullptr || image.empty()) return false;
    const int W = InputWidth(image.rows, image.cols);
    // Widths beyond 2^20 are refused before the resized image is allocated.
    if (W <= 0 || W > (1 << 20)) return false;
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(W, input_height_), 0, 0, cv::INTER_LINEAR);
    cv::Mat floats;
    // Three-channel models get values scaled into 0..1, while others get raw 0..255 values.
    if (channel_count_ == 3) {
        resized.convertTo(floats, CV_32F, static_cast<double>(1.0f / 255.0f));
    } else {
        resized.convertTo(floats, CV_32F, 1.0);
    }
    std::vector<cv::Mat> planes;
    cv::split(floats, planes);
    if (!ocrmodels::RunPlanes(*interpreter_, session_, input_, planes)) return false;
    MNN::Tensor* out = interpreter_->getSessionOutput(session_, nullptr);
    if (out == nullptr) return false;
    MNN::Tensor hostOut(out, MNN::Tensor::CAFFE);
    if (!out->copyToHostTensor(&hostOut)) return false;
    shape = hostOut.shape();
    // Integer outputs are widened to float so that both NetForward forms read one vector.
    const size_t n = static_cast<size_t>(std::max(hostOut.elementSize(), 0));
    if (hostOut.getType() == halide_type_of<float>()) {
        values.assign(hostOut.host<float>(), hostOut.host<float>() + n);
    } else if (hostOut.getType() == halide_type_of<int32_t>()) {
        values.assign(hostOut.host<int32_t>(), hostOut.host<int32_t>() + n);
    } else {
        return false;
    }
    return true;
}

int TextLineRecogDL::NetForward(cv::Mat& image, std::vector<int>& labels) {
    std::vector<float> values;
    std::vector<int> shape;
    labels.clear();
    if (Run(image, values, shape)) labels = LabelsFromOutput(values.data(), shape);
    // Always returns 0; a failed run leaves labels, and so the text, empty.
    return 0;
}

int TextLineRecogDL::NetForward(cv::Mat& image, std::vector<std::vector<float>>& scores) {
    std::vector<float> values;
    std::vector<int> shape;
    scores.clear();
    size_t T = 0, K = 0;
    if (!Run(image, values, shape) || !TimeSteps(shape, T, K)) return 0;
    // An output holding fewer values than its shape claims is refused rather than read past its
    // end.
    if (T * K > values.size()) return 0;
    for (size_t t = 0; t < T; ++t) scores.emplace_back(values.begin() + t * K, values.begin() + (t + 1) * K);
    return 0;
}

int TextLineRecogDL::RecogTextLine(cv::Mat& image, std::string& text, std::string& fieldName) {
    text.clear();
    try {
        // Only three-channel crops are accepted. They become gray for a one-channel model or RGB
        // for a three-channel model, and any other channel count yields empty text.
        if (image.empty() || image.rows <= 0 || image.cols <= 0 || image.channels() != 3) return 0;
        cv::Mat input;
        if (channel_count_ == 1) {
            cv::cvtColor(image, input, cv::COLOR_BGR2GRAY);
        } else if (channel_count_ == 3) {
            cv::cvtColor(image, input, cv::COLOR_BGR2RGB);
        } else {
            return 0;
        }
        std::vector<int> labels;
        NetForward(input, labels);
        GetLabelseqs(labels, text, fieldName);
    } catch (...) {
        text.clear();
    }
    return 0;
}

void TextLineRecogDL::GetLabelseqs(const std::vector<int>& labels, std::string& text, std::string& fieldName) {
    text.clear();
    // The dictionary is made full size so every valid label indexes a slot.
    if (dictionary_.size() != static_cast<size_t>(kDictSize)) dictionary_.resize(kDictSize);
    auto valid = [](int l) { return l >= 0 && l < kDictSize; };
    // Name fields count label-0 steps as gaps, and the gap between the first and second pieces is
    // the reference. After that, a gap longer than 1.8 times the reference inserts
    // name_separator_, unless the text already ends with it or the piece is the separator. With a
    // reference of 5, a piece after 10 or more zero steps gets a separator.
    if (fieldName.find("name") != std::string::npos) {
        int previous = blank_;
        int gap = 0, firstGap = 0, state = 0;
        for (int l : labels) {
            if (!valid(l)) continue;
            if (l == 0) {
                ++gap;
                if (state == 1) ++firstGap;
            }
            if (l != previous && l != blank_) {
                const std::string& piece = dictionary_[static_cast<size_t>(l)];
                if (state >= 1 && static_cast<double>(firstGap) * 0.8 + static_cast<double>(firstGap) < gap) {
                    // No separator beside one that was read.
                    const bool beside =
                        piece == name_separator_ ||
                        (text.size() >= name_separator_.size() &&
                         text.compare(text.size() - name_separator_.size(), std::string::npos, name_separator_) == 0);
                    if (!beside) text += name_separator_;
                    state = 2;
                }
                text += piece;
                gap = 0;
                state = state == 0 ? 1 : 2;
            }
            previous = l;
        }
    } else if (fieldName.find("date00") != std::string::npos) {
        int previous = blank_;
        for (int l : labels) {
            if (!valid(l)) continue;
            if (l == blank_) {
                text += " ";
            } else if (l != previous) {
                text += dictionary_[static_cast<size_t>(l)];
            }
            previous = l;
        }
    } else {
        // A label is emitted when it differs from the previous valid step and is not blank, so a
        // repeat separated by a blank is emitted twice.
        int previous = blank_;
        for (int l : labels) {
            if (!valid(l)) continue;
            if (l != previous && l != blank_) text += dictionary_[static_cast<size_t>(l)];
            previous = l;
        }
    }
}

void TextLineRecogDL::GetLabelseqs(const std::vector<std::vector<float>>& scores, std::string& text,
                                   std::string& fieldName) {
    std::vector<int> labels;
    for (const std::vector<float>& row : scores) {
        int best = -1;
        float bestValue = -999.0f;
        for (size_t k = 0; k < row.size(); ++k) {
            // A first value below -999 is raised to -999, and ties keep the lower index. An empty
            // row gives -1, which the label decoder then skips.
            const float v = k == 0 && row[0] < -999.0f ? -999.0f : row[k];
            if (best < 0 || v > bestValue) {
                best = static_cast<int>(k);
                bestValue = v;
            }
        }
        labels.push_back(best);
    }
    // Fields containing "date" use the date00 rule. All others, name fields included, use the
    // plain collapse because fieldName itself is not passed on.
    std::string rule = fieldName.find("date") != std::string::npos ? "date00" : "";
    GetLabelseqs(labels, text, rule);
}
