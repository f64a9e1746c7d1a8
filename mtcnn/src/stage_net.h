// Stage network adapter: one Marlin network, fed batches of OpenCV images as packed floats.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class Marlin;

namespace mtcnn {

// View of one network output (not owned; valid until the network's next run).
class BlobNetQmMarlin {
public:
    int NumAxes() const { return static_cast<int>(shape.size()); }
    int Shape(int i) const;
    int Channels() const;
    int Height() const;
    int Width() const;
    float DataAt(int n, int c, int h, int w) const;
    const float* CpuData() const { return data; }
    float* MutableCpuData() { return data; }
    bool Empty() const { return data == nullptr || shape.empty(); }
    bool Init(const std::vector<int>& s, float* d);

    // Rows (axis 0) and values per row (product of the other axes); false when the shape is
    // empty, has a negative axis or is too large.
    bool RowLayout(long long& rows, long long& per_row) const;

    std::vector<int> shape;
    float* data = nullptr;
};

// Consecutive batches of a list of images.
class ImageBatchIter {
public:
    ImageBatchIter(const std::vector<cv::Mat>& images, int batch_size);
    bool Next();
    int Start() const { return start; }
    int End() const { return end; }
    const std::vector<cv::Mat>& Images() const { return *images; }

private:
    const std::vector<cv::Mat>* images;
    int batch_size;
    int index = -1;
    int start = 0;
    int end = 0;
};

class StageNet {
public:
    // Creates and loads the network from a Marlin model file; throws std::runtime_error.
    StageNet(const std::string& path, int batch, int mode, const std::vector<int>& cores);
    // Same from a Marlin model file in memory.
    StageNet(const unsigned char* model, int batch, int mode, const std::vector<int>& cores);
    ~StageNet();
    StageNet(const StageNet&) = delete;
    StageNet& operator=(const StageNet&) = delete;

    // Runs the current batch of iter. fixed_size: feed at the model's input size, else at the
    // size of the batch's first image. Returns 0, 20311 or 20312.
    int Forward(const ImageBatchIter& iter, bool fixed_size, std::vector<BlobNetQmMarlin>& outputs);
    // Outputs of the last run in ascending name order. Returns 0 or 20311.
    int GetBlobsOutput(std::vector<BlobNetQmMarlin>& outputs);

    int Channels() const { return channels; }
    int ModelWidth() const { return model_width; }
    int ModelHeight() const { return model_height; }
    int InputWidth() const { return input_width; }
    int InputHeight() const { return input_height; }
    // Number of input reshapes done (for tests of the reshape rule).
    int ReshapeCount() const { return reshape_count; }

private:
    void Create(int mode, const std::vector<int>& cores);
    void Finish(int batch_size);

    std::shared_ptr<Marlin> net;
    int batch = 0;
    int channels = 0;
    int model_width = 0;
    int model_height = 0;
    int input_width = 0;
    int input_height = 0;
    int reshape_count = 0;
    std::vector<float> input; // packed batch, kept between runs
};

// Resizes, converts and normalises img to a channels x height x width float image (NHWC
// interleaved) at dst. Returns 0 or 20312.
int PackImage(const cv::Mat& img, int channels, int width, int height, float* dst);

} // namespace mtcnn
