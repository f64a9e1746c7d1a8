/*
 * Adapts one Marlin network to a cascade stage. Construction builds a GPU or CPU network, loads
 * the model and reads axes 1 to 3 of its input shape as channels, height and width. Forward packs
 * the iterator's current slice of images into one float buffer, runs it and exposes the outputs
 * through GetBlobsOutput as BlobNetQmMarlin views. The input size persists between calls, so the
 * network is reshaped only when the first image's size changes. ImageBatchIter supplies those
 * slices in order.
 */
#include "stage_net.h"

#include <climits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "ITierFinder.h"
#include "marlin.h"

namespace mtcnn {

int BlobNetQmMarlin::Shape(int i) const {
    if (Empty() || i < 0 || i >= NumAxes()) return -1;
    // Returns -1 for an empty blob or an axis outside the shape.
    return shape[i];
}

int BlobNetQmMarlin::Channels() const {
    if (Empty() || shape.size() < 2) return -1;
    return shape[1];
}

int BlobNetQmMarlin::Height() const {
    if (Empty()) return -1;
    // A two-axis blob (N x C) counts as 1x1 spatially, so DataAt(n, c, 0, 0) reads n * C + c.
    if (shape.size() == 2) return 1;
    return shape.size() > 2 ? shape[2] : -1;
}

int BlobNetQmMarlin::Width() const {
    if (Empty()) return -1;
    if (shape.size() == 2) return 1;
    return shape.size() > 3 ? shape[3] : -1;
}

float BlobNetQmMarlin::DataAt(int n, int c, int h, int w) const {
    if (Empty()) return -1;
    long long C = Channels(), H = Height(), W = Width();
    // Flat NCHW offset computed in long long. For shape 2x4x3x5, DataAt(1, 2, 0, 1) reads ((1 * 4
    // + 2) * 3 + 0) * 5 + 1 = 91.
    return data[((n * C + c) * H + h) * W + w];
}

bool BlobNetQmMarlin::Init(const std::vector<int>& s, float* d) {
    shape = s;
    // The shape is replaced even when d is null; only the data pointer is kept.
    if (d != nullptr) data = d;
    return d != nullptr;
}

bool BlobNetQmMarlin::RowLayout(long long& rows, long long& per_row) const {
    if (Empty()) return false;
    if (shape[0] < 0) return false;
    rows = shape[0];
    per_row = 1;
    for (size_t i = 1; i < shape.size(); ++i) {
        if (shape[i] < 0) return false;
        per_row *= shape[i];
        // The product is checked after every axis, so each multiply of a value up to INT_MAX by an
        // int stays within long long.
        if (per_row > INT_MAX) return false;
    }
    return true;
}

ImageBatchIter::ImageBatchIter(const std::vector<cv::Mat>& imgs, int size)
    : images(&imgs), batch_size(size < 1 ? 1 : size) {}

bool ImageBatchIter::Next() {
    const int total = static_cast<int>(images->size());
    // index starts at -1, so 5 images in batches of 2 give [0,2), [2,4) and [4,5), then false. An
    // empty list gives false at once.
    if (end == total) return false;
    ++index;
    long long s = static_cast<long long>(batch_size) * index;
    long long e = static_cast<long long>(batch_size) * (index + 1);
    start = static_cast<int>(s);
    end = static_cast<int>(e < total ? e : total);
    return true;
}

void StageNet::Create(int mode, const std::vector<int>& cores) {
    // A non-negative mode builds a one-thread ArmGPU network. A negative mode builds a CPU network
    // with one thread per listed core, and at least one.
    if (mode >= 0) {
        net = std::make_shared<Marlin>(ArmGPU, 1, cores);
    } else {
        int threads = cores.empty() ? 1 : static_cast<int>(cores.size());
        net = std::make_shared<Marlin>(CPU, threads, cores);
    }
}

void StageNet::Finish(int batch_size) {
    std::vector<int> shape;
    // The input shape needs at least four axes.
    if (net->GetInputShape(shape) != 0 || shape.size() < 4) throw std::runtime_error("err loadmodel");
    channels = shape[1];
    model_height = shape[2];
    model_width = shape[3];
    if (net->BatchSet(batch_size) < 0) throw std::runtime_error("err BatchSet");
    batch = batch_size;
    // Zeroing the input size makes the first variable-size Forward reshape.
    input_width = 0;
    input_height = 0;
}

StageNet::StageNet(const std::string& path, int batch_size, int mode, const std::vector<int>& cores) {
    Create(mode, cores);
    if (net->InitModelFile(path.c_str()) < 0) throw std::runtime_error("err loadmodel");
    Finish(batch_size);
}

StageNet::StageNet(const unsigned char* model, int batch_size, int mode, const std::vector<int>& cores) {
    Create(mode, cores);
    // A null model is rejected before loading.
    if (model == nullptr || net->InitModelMem(model) < 0) throw std::runtime_error("err InitModelMem");
    Finish(batch_size);
}

StageNet::~StageNet() = default;

int PackImage(const cv::Mat& img, int channels, int width, int height, float* dst) {
    if (img.empty() || width < 1 || height < 1) return TF_ERR_CHANNELS;
    if (channels != 1 && channels != 3) return TF_ERR_CHANNELS;
    if (img.depth() != CV_8U) return TF_ERR_CHANNELS;
    // An image already at the input size (a pyramid level) is read in place.
    cv::Mat resized;
    // When the image already has the input size, it is not resized.
    if (img.cols == width && img.rows == height) {
        resized = img;
    } else {
        cv::resize(img, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat converted;
    const int have = resized.channels();
    // 4-, 3- and 1-channel images are converted to the wanted count; any other combination fails.
    if (have == channels) {
        converted = resized;
    } else if (have == 4 && channels == 3) {
        cv::cvtColor(resized, converted, cv::COLOR_BGRA2BGR);
    } else if (have == 4 && channels == 1) {
        cv::cvtColor(resized, converted, cv::COLOR_BGRA2GRAY);
    } else if (have == 3 && channels == 1) {
        cv::cvtColor(resized, converted, cv::COLOR_BGR2GRAY);
    } else if (have == 1 && channels == 3) {
        cv::cvtColor(resized, converted, cv::COLOR_GRAY2BGR);
    } else {
        return TF_ERR_CHANNELS;
    }
    // (x - 127.5) / 128 written straight into the batch buffer.
    cv::Mat out(height, width, channels == 1 ? CV_32FC1 : CV_32FC3, dst);
    converted.convertTo(out, out.type(), 0.0078125, -127.5 * 0.0078125);
    return 0;
}

int StageNet::Forward(const ImageBatchIter& iter, bool fixed_size, std::vector<BlobNetQmMarlin>& outputs) {
    const int start = iter.Start();
    const int end = iter.End();
    if (start >= end) {
        outputs.clear();
        return 0;
    }
    const std::vector<cv::Mat>& images = iter.Images();
    if (fixed_size) {
        input_width = model_width;
        input_height = model_height;
    } else {
        const cv::Mat& first = images[start];
        // Only the first image decides the input size; PackImage resizes the rest of the batch to
        // it.
        if (first.cols != input_width || first.rows != input_height) {
            input_width = first.cols;
            input_height = first.rows;
            net->InputReshape(input_width, input_height);
            ++reshape_count;
        }
    }
    if (channels != 1 && channels != 3) {
        outputs.clear();
        return TF_ERR_CHANNELS;
    }
    if (input_width < 1 || input_height < 1) {
        outputs.clear();
        return TF_ERR_CHANNELS;
    }
    const int n = end - start;
    const size_t per_image = static_cast<size_t>(channels) * input_height * input_width;
    // n may be smaller than the batch size on the last slice; the buffer grows as needed and is
    // kept between runs.
    input.resize(per_image * n);
    for (int m = 0; m < n; ++m) {
        if (PackImage(images[start + m], channels, input_width, input_height, input.data() + per_image * m) != 0) {
            outputs.clear();
            return TF_ERR_CHANNELS;
        }
    }
    if (net->Forward(input.data(), n, channels, input_height, input_width) < 0) {
        outputs.clear();
        return TF_ERR_RUN;
    }
    return GetBlobsOutput(outputs);
}

int StageNet::GetBlobsOutput(std::vector<BlobNetQmMarlin>& outputs) {
    std::vector<std::vector<int>> shapes;
    std::vector<float*> data;
    outputs.clear();
    // outputs is cleared first, so any failure leaves it empty.
    if (net->GetOutput(shapes, data) != 0) return TF_ERR_RUN;
    if (shapes.size() != data.size()) return TF_ERR_RUN;
    outputs.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        // A single null output pointer fails the whole set.
        if (!outputs[i].Init(shapes[i], data[i])) return TF_ERR_RUN;
    }
    return 0;
}

} // namespace mtcnn
