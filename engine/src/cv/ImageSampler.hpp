// Pixel sampling, colour conversion and normalisation behind CV::ImageProcess.
// Plain-pointer interface so it can be tested without tensors.
#ifndef MNN_CV_IMAGESAMPLER_HPP
#define MNN_CV_IMAGESAMPLER_HPP

#include <cstddef>
#include <cstdint>

namespace MNN {
namespace CV {
namespace sampler {

// Values follow CV::ImageFormat.
enum Format : int {
    kRGBA = 0,
    kRGB = 1,
    kBGR = 2,
    kGRAY = 3,
    kBGRA = 4,
    kNV21 = 11,
    kNV12 = 12,
};
enum Filter : int { kNearest = 0, kBilinear = 1 };
enum Wrap : int { kClampToEdge = 0, kZero = 1, kRepeat = 2 };

// Bytes per pixel of a packed source format; 0 for formats not handled.
// NV21/NV12 report 1 (the Y plane); their chroma plane follows it.
int formatChannels(int format);
bool isYuv(int format);
// Channels written for a destination format; 0 when not a supported destination.
int destChannels(int format);

struct Job {
    const uint8_t* src = nullptr;
    int iw = 0, ih = 0;
    int srcStride = 0; // bytes per source row (Y plane for YUV)
    int srcFormat = kRGBA;
    int dstFormat = kRGBA;
    int filter = kNearest;
    int wrap = kClampToEdge;
    uint8_t padding = 0;                      // value of samples outside the image with wrap ZERO
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // destination -> source
    float mean[4] = {0, 0, 0, 0};
    float normal[4] = {1, 1, 1, 1};
};

// Converts one destination row y of width ow into `pixels` (ow * destChannels(dstFormat) bytes).
void sampleRow(const Job& job, int y, int ow, uint8_t* pixels);

// Output element layouts for convertInto.
enum Layout : int { kInterleaved = 0, kPlanar = 1, kPackedC4 = 2 };

// Writes an ow x oh image as float (isFloat) or uint8 into dst.
//   kInterleaved: pixel (x, y) channel c at y*rowStride + x*bpp + c (elements)
//   kPlanar:      c*planeStride + y*ow + x, for c < bpp
//   kPackedC4:    (c/4)*oh*ow*4 + (y*ow + x)*4 + c%4, for c < bpp padded to a multiple of 4
// Channels past the converted ones are written as 0. `capacity` is the element count of dst;
// returns false (writing nothing) when the layout would not fit.
bool convertInto(const Job& job, void* dst, bool isFloat, int ow, int oh, int bpp, int layout, size_t rowStride,
                 size_t capacity);

} // namespace sampler
} // namespace CV
} // namespace MNN

#endif
