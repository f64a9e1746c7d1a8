// CTC text-line recognizer: the line at a height of 32 through the network,
// one label per time step, greedy decoding through a character dictionary.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace MNN {
class Interpreter;
class Session;
class Tensor;
} // namespace MNN

class TextLineRecogDL {
public:
    static constexpr int kDictSize = 16000;
    // The separator of name parts that the name rule inserts where a pause is
    // long, when the dictionary holds it.
    static constexpr const char* kNameSeparator = "\xC2\xB7"; // U+00B7

    TextLineRecogDL();
    ~TextLineRecogDL();
    TextLineRecogDL(const TextLineRecogDL&) = delete;
    TextLineRecogDL& operator=(const TextLineRecogDL&) = delete;

    // 0, or -1 when the model cannot be loaded, has not exactly one output (a text-line
    // detector has five), or a dictionary is named but gives no "TEXT LABEL" entry.
    int InitFromFile(const char* modelPath, const char* dictPath, int threads);
    // 0, or -1 (channel count back to 1) when the file cannot be read or parsed.
    int ReadConfig(std::string& configPath);
    int ParseConfig(const std::string& json);
    void loaddict(std::string dictPath);
    // Fills empty slots from dictionary lines "TEXT LABEL".
    void AddDictLines(const std::vector<std::string>& lines);

    // Always 0; the text is empty when nothing can be read.
    int RecogTextLine(cv::Mat& image, std::string& text, std::string& fieldName);
    int NetForward(cv::Mat& image, std::vector<int>& labels);
    void GetLabelseqs(const std::vector<int>& labels, std::string& text, std::string& fieldName);
    int NetForward(cv::Mat& image, std::vector<std::vector<float>>& scores);
    void GetLabelseqs(const std::vector<std::vector<float>>& scores, std::string& text, std::string& fieldName);

    // Network input width for a line of rows x cols at height 32.
    static int InputWidth(int rows, int cols);
    // Labels from an output of 2, 3 or 4 dimensions (first value of each row);
    // values that are not finite or outside the dictionary become -1.
    static std::vector<int> LabelsFromOutput(const float* data, const std::vector<int>& shape);

    int channel_count() const { return channel_count_; }
    const std::vector<std::string>& dictionary() const { return dictionary_; }
    // kNameSeparator when the dictionary holds it, else empty.
    const std::string& name_separator() const { return name_separator_; }

private:
    bool Run(cv::Mat& image, std::vector<float>& values, std::vector<int>& shape);

    int blank_ = 0;
    int channel_count_ = 1;
    int input_height_ = 32;
    std::vector<std::string> dictionary_;
    std::string name_separator_;
    std::unique_ptr<MNN::Interpreter> interpreter_;
    MNN::Session* session_ = nullptr;
    MNN::Tensor* input_ = nullptr;
};
