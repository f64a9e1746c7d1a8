/*
 * Converts an 8-bit source image into a float32 or uint8 destination buffer or 4-D tensor.
 * ImageProcess keeps a Config plus a transform matrix and its inverse. Each convert call first
 * checks the arguments, then makeJob copies the configuration, source description and forward
 * matrix into a sampler::Job. sampler::convertInto then samples and writes every destination
 * pixel. setMatrix may be called at any time before convert; the matrix in force at the call is
 * the one the job gets.
 */
#include <MNN/ImageProcess.hpp>

#include <algorithm>
#include <cstdio>

#include "core/TensorUtils.hpp"
#include "cv/ImageSampler.hpp"

namespace MNN {
namespace CV {

// Only the configuration lives here; the constructor fills it and the destructor frees it.
struct ImageProcess::Inside {
    Config config;
};

namespace {

// Only 32-bit float and 8-bit unsigned outputs pass; both convert overloads return NOT_SUPPORT for
// anything else.
bool typeSupported(halide_type_t t) {
    return (t.code == halide_type_float && t.bits == 32) || (t.code == halide_type_uint && t.bits == 8);
}

} // namespace

// Both matrices start as identity, so without setMatrix each destination pixel samples the same
// source coordinate.
ImageProcess::ImageProcess(const Config& config) : mInside(new Inside) {
    mInside->config = config;
    mTransform.setIdentity();
    mTransformInvert.setIdentity();
}

ImageProcess::~ImageProcess() {
    delete mInside;
}

// The destination tensor is not inspected here; the configuration alone builds the object.
ImageProcess* ImageProcess::create(const Config& config, const Tensor* dstTensor) {
    (void)dstTensor;
    return new ImageProcess(config);
}

// At most four means and four normals are read; any count above four is ignored. A null array
// leaves the Config defaults for that array in place.
ImageProcess* ImageProcess::create(const ImageFormat sourceFormat, const ImageFormat destFormat, const float* means,
                                   const int meanCount, const float* normals, const int normalCount,
                                   const Tensor* dstTensor) {
    Config config;
    config.sourceFormat = sourceFormat;
    config.destFormat = destFormat;
    if (means != nullptr) {
        for (int i = 0; i < std::min(meanCount, 4); ++i) config.mean[i] = means[i];
    }
    if (normals != nullptr) {
        for (int i = 0; i < std::min(normalCount, 4); ++i) config.normal[i] = normals[i];
    }
    return create(config, dstTensor);
}

// The forward matrix is stored even when it cannot be inverted; only the inverse falls back to
// identity in that case.
void ImageProcess::setMatrix(const Matrix& matrix) {
    mTransform = matrix;
    if (!mTransform.invert(&mTransformInvert)) mTransformInvert.setIdentity();
}

namespace {

// Fills a sampler job from the configuration; INPUT_DATA_ERROR / NOT_SUPPORT on bad input.
ErrorCode makeJob(const ImageProcess::Config& cfg, const Matrix& transform, uint8_t padding, const uint8_t* source,
                  int iw, int ih, int stride, sampler::Job* job) {
    // Format support is checked before the source arguments, so a bad conversion reports
    // NOT_SUPPORT even when the source is also invalid.
    if (sampler::formatChannels(cfg.sourceFormat) == 0 || sampler::destChannels(cfg.destFormat) == 0) {
        printf("ImageProcess: unsupported conversion %d -> %d\n", (int)cfg.sourceFormat, (int)cfg.destFormat);
        return NOT_SUPPORT;
    }
    // A stride of zero means tightly packed rows; a negative stride is rejected.
    if (source == nullptr || iw <= 0 || ih <= 0 || stride < 0) return INPUT_DATA_ERROR;
    const int bpp = sampler::formatChannels(cfg.sourceFormat);
    const bool yuv = sampler::isYuv(cfg.sourceFormat);
    // A YUV row must also hold the interleaved chroma of (iw + 1) / 2 pixel pairs.
    const long minStride = yuv ? (long)((iw + 1) / 2) * 2 : (long)iw * bpp;
    if (stride == 0) stride = (int)minStride;
    if (stride < minStride) return INPUT_DATA_ERROR;
    job->src = source;
    job->iw = iw;
    job->ih = ih;
    job->srcStride = stride;
    job->srcFormat = cfg.sourceFormat;
    job->dstFormat = cfg.destFormat;
    // Any filter type other than NEAREST samples bilinearly.
    job->filter = cfg.filterType == NEAREST ? sampler::kNearest : sampler::kBilinear;
    job->wrap = cfg.wrap;
    job->padding = padding;
    // The sampler maps destination pixel coordinates through these nine values, row-major.
    transform.get9(job->m);
    for (int i = 0; i < 4; ++i) {
        job->mean[i] = cfg.mean[i];
        job->normal[i] = cfg.normal[i];
    }
    return NO_ERROR;
}

} // namespace

// Writes an ow x oh interleaved image into a caller buffer whose rows are outputStride elements
// apart (floats or bytes, depending on type).
ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, void* dest, int ow, int oh,
                                int outputBpp, int outputStride, halide_type_t type) {
    sampler::Job job;
    ErrorCode code = makeJob(mInside->config, mTransform, mPaddingValue, source, iw, ih, stride, &job);
    if (code != NO_ERROR) return code;
    if (!typeSupported(type)) return NOT_SUPPORT;
    if (dest == nullptr || ow <= 0 || oh <= 0 || outputBpp < 0 || outputStride < 0) return INPUT_DATA_ERROR;
    // An outputBpp of zero takes the channel count of the destination format, e.g. 3 for RGB.
    const int bpp = outputBpp == 0 ? sampler::destChannels(mInside->config.destFormat) : outputBpp;
    const size_t rowStride = outputStride == 0 ? (size_t)ow * bpp : (size_t)outputStride;
    if (rowStride < (size_t)ow * bpp) return INPUT_DATA_ERROR;
    // The buffer is oh rows of rowStride elements, the last row needing only ow * bpp.
    const size_t capacity = rowStride * (size_t)(oh - 1) + (size_t)ow * bpp;
    if (!sampler::convertInto(job, dest, type.code == halide_type_float, ow, oh, bpp, sampler::kInterleaved, rowStride,
                              capacity)) {
        return INPUT_DATA_ERROR;
    }
    return NO_ERROR;
}

ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest) {
    // The tensor must already have host memory and exactly four dimensions; width, height and
    // channel are read from it.
    if (dest == nullptr || dest->host<void>() == nullptr || dest->dimensions() != 4) return INPUT_DATA_ERROR;
    sampler::Job job;
    ErrorCode code = makeJob(mInside->config, mTransform, mPaddingValue, source, iw, ih, stride, &job);
    if (code != NO_ERROR) return code;
    if (!typeSupported(dest->getType())) return NOT_SUPPORT;
    const int ow = dest->width(), oh = dest->height(), ch = dest->channel();
    if (ow <= 0 || oh <= 0 || ch <= 0) return INPUT_DATA_ERROR;
    int layout = sampler::kInterleaved;
    // NC4HW4 tensors get blocks of four channels, NCHW tensors get one plane per channel, and
    // every other format is written interleaved.
    switch (TensorUtils::getFormat(dest)) {
        case MNN_DATA_FORMAT_NC4HW4:
            layout = sampler::kPackedC4;
            break;
        case MNN_DATA_FORMAT_NCHW:
            layout = sampler::kPlanar;
            break;
        default:
            layout = sampler::kInterleaved;
            break;
    }
    // Only the first image of the batch is written.
    if (!sampler::convertInto(job, dest->host<void>(), dest->getType().code == halide_type_float, ow, oh, ch, layout,
                              (size_t)ow * ch, TensorUtils::getRawElements(dest))) {
        return INPUT_DATA_ERROR;
    }
    return NO_ERROR;
}

// The tensor has shape {1, h, w, bpp} in the TENSORFLOW dimension order.
Tensor* ImageProcess::createImageTensor(halide_type_t type, int w, int h, int bpp, void* p) {
    if (w <= 0 || h <= 0 || bpp <= 0) return nullptr;
    // With no caller memory, Tensor::create allocates and owns the storage.
    if (p == nullptr) return Tensor::create(std::vector<int>{1, h, w, bpp}, type, nullptr, Tensor::TENSORFLOW);
    // Wraps the caller's memory without copying; the tensor does not free it.
    Tensor* t = Tensor::createDevice(std::vector<int>{1, h, w, bpp}, type, Tensor::TENSORFLOW);
    if (t != nullptr) t->buffer().host = static_cast<uint8_t*>(p);
    return t;
}

} // namespace CV
} // namespace MNN
