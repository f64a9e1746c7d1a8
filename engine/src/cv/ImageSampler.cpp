/*
 * Maps every destination pixel through a 3x3 matrix to a source coordinate, samples the source
 * there and converts its colour format. sampleRow produces one row of 8-bit pixels in the
 * destination format. Each pixel is either sampled directly, passed through a canonical RGBA
 * value, or, for NV21/NV12 sources, computed from a luma sample and a chroma sample with a
 * fixed-point YUV conversion. convertInto calls sampleRow once per output row. It then scatters
 * the bytes into an interleaved, planar or packed-by-four layout, either as raw bytes or as
 * normalized floats, after first checking that the layout fits the stated capacity.
 */
#include "ImageSampler.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace MNN {
namespace CV {
namespace sampler {

// Only the two semi-planar formats count as YUV: a full-resolution luma plane followed by one
// interleaved two-byte chroma plane.
bool isYuv(int format) {
    return format == kNV21 || format == kNV12;
}

// A result of 0 marks a format that cannot be a destination, and YUV formats fall in that group.
int destChannels(int format) {
    switch (format) {
        case kRGBA:
        case kBGRA:
            return 4;
        case kRGB:
        case kBGR:
            return 3;
        case kGRAY:
            return 1;
        default:
            return 0;
    }
}

// A YUV source is sampled as one byte per pixel from its luma plane; every other format uses its
// destination channel count.
int formatChannels(int format) {
    return isYuv(format) ? 1 : destChannels(format);
}

namespace {

inline uint8_t clampU8(int v) {
    return (uint8_t)std::min(255, std::max(0, v));
}

// Canonical RGBA of one sampled source pixel.
struct Rgba {
    uint8_t r, g, b, a;
};

// The three weights sum to 64, so white (255, 255, 255) stays 255, and pure red (255, 0, 0) gives
// 4845 >> 6 = 75.
inline uint8_t grayOf(uint8_t r, uint8_t g, uint8_t b) {
    return (uint8_t)((19 * r + 38 * g + 7 * b) >> 6);
}

// Example: y = 16, u = v = 128 gives c = 0 and r = g = b = 512 >> 10 = 0. y = 235 gives c =
// 261048, and r = 261560 >> 10 = 255.
inline Rgba yuvToRgba(int y, int u, int v) {
    // BT.601 limited range, fixed point with 10 fractional bits.
    int c = std::max(0, y - 16) * 1192;
    int d = u - 128;
    int e = v - 128;
    int r = (c + 1634 * e + 512) >> 10;
    int g = (c - 401 * d - 833 * e + 512) >> 10;
    int b = (c + 2066 * d + 512) >> 10;
    return Rgba{clampU8(r), clampU8(g), clampU8(b), 255};
}

// Resolves a coordinate along an axis of length n for the wrap mode; false means "outside" (ZERO).
inline bool resolve(float& v, int n, int wrap) {
    const float hi = (float)(n - 1);
    if (wrap == kZero) {
        // The negated test also rejects NaN, which fails both comparisons.
        if (!(v >= 0.0f && v <= hi)) return false;
        return true;
    }
    if (wrap == kRepeat) {
        if (!std::isfinite(v)) {
            v = 0.0f;
            return true;
        }
        // Example with n = 4: v = -1.5 wraps to -1.5 + 4 = 2.5; v = 3.5 stays at 3.5, and the
        // clamp below then lowers it to 3.
        float r = std::fmod(v, (float)n);
        if (r < 0) r += (float)n;
        if (r > hi) r = hi; // the fractional gap past the last pixel clamps
        v = r;
        return true;
    }
    if (!(v >= 0.0f)) v = 0.0f; // NaN goes to 0 too
    if (v > hi) v = hi;
    return true;
}

// Samples `ch` interleaved 8-bit channels of a plane at (x, y).
inline void samplePlane(const uint8_t* base, int stride, int w, int h, int ch, float x, float y, int filter, int wrap,
                        uint8_t pad, uint8_t* out) {
    // A point outside either axis fills every channel with the padding byte.
    if (!resolve(x, w, wrap) || !resolve(y, h, wrap)) {
        for (int c = 0; c < ch; ++c) out[c] = pad;
        return;
    }
    if (filter == kNearest) {
        // Rounds half upward: x = 2.5 picks column 3, and x = 2.4 picks column 2.
        int xi = std::min(w - 1, (int)std::floor(x + 0.5f));
        int yi = std::min(h - 1, (int)std::floor(y + 0.5f));
        const uint8_t* p = base + (size_t)yi * stride + (size_t)xi * ch;
        for (int c = 0; c < ch; ++c) out[c] = p[c];
        return;
    }
    // The coordinate is non-negative after resolve, so truncation equals floor. On an integer
    // coordinate x1 equals x0 and the fraction is zero.
    const int x0 = (int)x;
    const int y0 = (int)y;
    const int x1 = std::min(w - 1, (int)std::ceil(x));
    const int y1 = std::min(h - 1, (int)std::ceil(y));
    const float fx = x - (float)x0;
    const float fy = y - (float)y0;
    // Example: fx = 0.25 and fy = 0.5 give weights 0.375, 0.125, 0.375 and 0.125, which sum to 1.
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w01 = fx * (1.0f - fy);
    const float w10 = (1.0f - fx) * fy;
    const float w11 = fx * fy;
    const uint8_t* r0 = base + (size_t)y0 * stride;
    const uint8_t* r1 = base + (size_t)y1 * stride;
    for (int c = 0; c < ch; ++c) {
        float v = (float)r0[x0 * ch + c] * w00 + (float)r0[x1 * ch + c] * w01 + (float)r1[x0 * ch + c] * w10 +
                  (float)r1[x1 * ch + c] * w11;
        int iv = (int)v; // truncation, as the reference sampler does
        out[c] = clampU8(iv);
    }
}

// Any format not listed, GRAY included, replicates its single byte into r, g and b with full
// alpha.
inline Rgba toRgba(int format, const uint8_t* p) {
    switch (format) {
        case kRGBA:
            return Rgba{p[0], p[1], p[2], p[3]};
        case kBGRA:
            return Rgba{p[2], p[1], p[0], p[3]};
        case kRGB:
            return Rgba{p[0], p[1], p[2], 255};
        case kBGR:
            return Rgba{p[2], p[1], p[0], 255};
        default: // GRAY
            return Rgba{p[0], p[0], p[0], 255};
    }
}

// Alpha is written only for four-channel formats. Any other format, GRAY included, receives the
// weighted gray of r, g and b.
inline void fromRgba(int format, const Rgba& c, uint8_t* out) {
    switch (format) {
        case kRGBA:
            out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
            break;
        case kBGRA:
            out[0] = c.b, out[1] = c.g, out[2] = c.r, out[3] = c.a;
            break;
        case kRGB:
            out[0] = c.r, out[1] = c.g, out[2] = c.b;
            break;
        case kBGR:
            out[0] = c.b, out[1] = c.g, out[2] = c.r;
            break;
        default:
            out[0] = grayOf(c.r, c.g, c.b);
            break;
    }
}

} // namespace

// Fills ow pixels of destination row y in the destination format. job.m maps a destination (x, y)
// to a source coordinate, and the third matrix row is the projective divisor.
void sampleRow(const Job& job, int y, int ow, uint8_t* pixels) {
    const int dch = destChannels(job.dstFormat);
    const int sch = formatChannels(job.srcFormat);
    const float* m = job.m;
    // An exact last row of (0, 0, 1) lets the whole row be stepped linearly instead of dividing
    // per pixel.
    const bool affine = m[6] == 0.0f && m[7] == 0.0f && m[8] == 1.0f;
    // Affine: map (0, y) and (ow, y), then step once per pixel in float.
    const float fy = (float)y;
    float px = m[0] * 0.0f + m[1] * fy + m[2];
    float py = m[3] * 0.0f + m[4] * fy + m[5];
    float stepX = 0, stepY = 0;
    // The step is the span from x = 0 to x = ow divided by ow, so pixel x samples px + x * stepX,
    // up to float accumulation.
    if (affine && ow > 0) {
        const float ex = m[0] * (float)ow + m[1] * fy + m[2];
        const float ey = m[3] * (float)ow + m[4] * fy + m[5];
        stepX = (ex - px) / (float)ow;
        stepY = (ey - py) / (float)ow;
    }
    // With identical non-YUV formats, the sampled bytes go straight into the output, with no RGBA
    // round trip.
    const bool sameLayout = job.srcFormat == job.dstFormat && !isYuv(job.srcFormat);
    uint8_t tmp[4];
    for (int x = 0; x < ow; ++x) {
        float sx, sy;
        if (affine) {
            sx = px;
            sy = py;
            px += stepX;
            py += stepY;
        } else {
            const float fx = (float)x;
            const float wz = m[6] * fx + m[7] * fy + m[8];
            // A zero divisor makes the scale factor 0, so finite numerators map to source (0, 0).
            const float inv = wz != 0.0f ? 1.0f / wz : 0.0f;
            sx = (m[0] * fx + m[1] * fy + m[2]) * inv;
            sy = (m[3] * fx + m[4] * fy + m[5]) * inv;
        }
        uint8_t* out = pixels + (size_t)x * dch;
        if (isYuv(job.srcFormat)) {
            uint8_t yv;
            samplePlane(job.src, job.srcStride, job.iw, job.ih, 1, sx, sy, job.filter, job.wrap, job.padding, &yv);
            // The chroma plane starts after ih luma rows and has the same stride. It covers half
            // the width and height, rounded up, with two bytes per chroma sample.
            const int cw = (job.iw + 1) / 2;
            const int chh = (job.ih + 1) / 2;
            const uint8_t* uvBase = job.src + (size_t)job.srcStride * job.ih;
            uint8_t uv[2];
            // Chroma is always sampled nearest and pads with 128, which gives d = e = 0 in
            // yuvToRgba. A pixel whose chroma falls outside therefore keeps only its luma.
            samplePlane(uvBase, job.srcStride, cw, chh, 2, sx * 0.5f, sy * 0.5f, kNearest, job.wrap, 128, uv);
            // NV21 stores V before U in each chroma pair; NV12 stores U first.
            const int u = job.srcFormat == kNV21 ? uv[1] : uv[0];
            const int v = job.srcFormat == kNV21 ? uv[0] : uv[1];
            fromRgba(job.dstFormat, yuvToRgba(yv, u, v), out);
            continue;
        }
        if (sameLayout) {
            samplePlane(job.src, job.srcStride, job.iw, job.ih, sch, sx, sy, job.filter, job.wrap, job.padding, out);
        } else {
            samplePlane(job.src, job.srcStride, job.iw, job.ih, sch, sx, sy, job.filter, job.wrap, job.padding, tmp);
            fromRgba(job.dstFormat, toRgba(job.srcFormat, tmp), out);
        }
    }
}

// Returns false without writing if an argument is invalid, the layout is unknown, or the layout
// needs more than capacity elements. Otherwise it writes every pixel.
bool convertInto(const Job& job, void* dst, bool isFloat, int ow, int oh, int bpp, int layout, size_t rowStride,
                 size_t capacity) {
    const int dch = destChannels(job.dstFormat);
    if (dst == nullptr || ow <= 0 || oh <= 0 || bpp <= 0 || dch == 0) return false;
    const size_t area = (size_t)ow * (size_t)oh;
    size_t need = 0;
    switch (layout) {
        case kInterleaved:
            // Interleaved rows are rowStride apart, and only the last row may end at ow * bpp.
            if (rowStride < (size_t)ow * bpp) return false;
            need = rowStride * (size_t)(oh - 1) + (size_t)ow * bpp;
            break;
        case kPlanar:
            need = area * bpp;
            break;
        case kPackedC4:
            // Packed layout rounds the channel count up to a multiple of four, so bpp = 3 takes 4
            // elements per pixel.
            need = area * (size_t)((bpp + 3) / 4) * 4;
            break;
        default:
            return false;
    }
    if (need > capacity) return false;
    // Channels beyond what the destination format produces are written as zero.
    const int ch = std::min(dch, bpp);
    const int totalCh = layout == kPackedC4 ? (bpp + 3) / 4 * 4 : bpp;
    std::vector<uint8_t> row((size_t)ow * dch);
    float* fdst = static_cast<float*>(dst);
    uint8_t* udst = static_cast<uint8_t*>(dst);
    for (int y = 0; y < oh; ++y) {
        sampleRow(job, y, ow, row.data());
        for (int x = 0; x < ow; ++x) {
            const uint8_t* px = row.data() + (size_t)x * dch;
            for (int c = 0; c < totalCh; ++c) {
                size_t idx;
                if (layout == kInterleaved) {
                    // Interleaved output writes just bpp channels per pixel; the planar and packed
                    // layouts also cover the rounded-up channels.
                    if (c >= bpp) break;
                    idx = (size_t)y * rowStride + (size_t)x * bpp + c;
                } else if (layout == kPlanar) {
                    idx = (size_t)c * area + (size_t)y * ow + x;
                } else {
                    // Example with area = 100: channel 5 of pixel 7 lands in block 1, at 400 + 7 *
                    // 4 + 1 = 429.
                    idx = (size_t)(c / 4) * area * 4 + ((size_t)y * ow + x) * 4 + (c % 4);
                }
                if (isFloat) {
                    float v = 0.0f;
                    if (c < ch) {
                        const int k = c < 4 ? c : 3;
                        // Example: a byte of 255 with mean 127.5 and normal 1 / 127.5 becomes 1.0.
                        v = ((float)px[c] - job.mean[k]) * job.normal[k];
                    }
                    fdst[idx] = v;
                } else {
                    udst[idx] = c < ch ? px[c] : 0;
                }
            }
        }
    }
    return true;
}

} // namespace sampler
} // namespace CV
} // namespace MNN
