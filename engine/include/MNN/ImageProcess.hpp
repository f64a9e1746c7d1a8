// Image conversion into tensors: colour format change, affine/perspective sampling, normalisation.
#ifndef MNN_IMAGEPROCESS_HPP
#define MNN_IMAGEPROCESS_HPP

#include <MNN/ErrorCode.hpp>
#include <MNN/Matrix.h>
#include <MNN/Tensor.hpp>

namespace MNN {
namespace CV {

enum ImageFormat {
    RGBA = 0,
    RGB,
    BGR,
    GRAY,
    BGRA,
    YCrCb,
    YUV,
    HSV,
    XYZ,
    BGR555,
    BGR565,
    YUV_NV21 = 11,
    YUV_NV12 = 12,
    YUV_I420 = 13,
    HSV_FULL = 14,
};

enum Filter { NEAREST = 0, BILINEAR = 1, BICUBIC = 2 };

enum Wrap { CLAMP_TO_EDGE = 0, ZERO = 1, REPEAT = 2 };

class MNN_PUBLIC ImageProcess {
public:
    struct Inside;
    struct Config {
        // Sampling filter.
        Filter filterType = NEAREST;
        // Source pixel format.
        ImageFormat sourceFormat = RGBA;
        // Destination pixel format.
        ImageFormat destFormat = RGBA;
        // Per channel: dst = (src - mean) * normal.
        float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float normal[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        // Sampling outside the source.
        Wrap wrap = CLAMP_TO_EDGE;
    };

public:
    // A converter for the configuration (dstTensor may give the destination type; may be null).
    static ImageProcess* create(const Config& config, const Tensor* dstTensor = nullptr);
    static ImageProcess* create(const ImageFormat sourceFormat = RGBA, const ImageFormat destFormat = RGBA,
                                const float* means = nullptr, const int meanCount = 0, const float* normals = nullptr,
                                const int normalCount = 0, const Tensor* dstTensor = nullptr);

    ~ImageProcess();

    // The destination-to-source matrix.
    inline const Matrix& matrix() const { return mTransform; }
    void setMatrix(const Matrix& matrix);

    // Converts a source image (stride: bytes per row, 0 for packed rows) into the tensor.
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest);

    // Converts into a buffer of ow x oh pixels with outputBpp channels per pixel (0: the
    // destination format's count) and outputStride elements per row (0: ow * bpp).
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, void* dest, int ow, int oh, int outputBpp = 0,
                      int outputStride = 0, halide_type_t type = halide_type_of<float>());

    // A tensor of w x h x bpp (NHWC) elements of type T, over p when given.
    template <typename T>
    static Tensor* createImageTensor(int w, int h, int bpp, void* p = nullptr) {
        return createImageTensor(halide_type_of<T>(), w, h, bpp, p);
    }
    static Tensor* createImageTensor(halide_type_t type, int w, int h, int bpp, void* p = nullptr);

    // Value of samples outside the source with wrap ZERO.
    void setPadding(uint8_t value) { mPaddingValue = value; }

private:
    ImageProcess(const Config& config);
    Matrix mTransform;
    Matrix mTransformInvert;
    Inside* mInside;
    uint8_t mPaddingValue = 0;
};

} // namespace CV
} // namespace MNN

#endif
