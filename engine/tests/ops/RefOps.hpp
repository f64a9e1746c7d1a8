// Naive reference loops (plain NCHW) used to check the CPU kernels.
#ifndef ENGINE_TESTS_OPS_REFOPS_HPP
#define ENGINE_TESTS_OPS_REFOPS_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace refops {

struct Conv {
    int kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
    int padTop = 0, padLeft = 0; // resolved leading pads
    int group = 1;
    bool relu = false, relu6 = false;
};

// in: n x ic x ih x iw; weight: oc x (ic/group) x kh x kw; out: n x oc x oh x ow.
inline std::vector<float> conv2d(const std::vector<float>& in, int n, int ic, int ih, int iw,
                                 const std::vector<float>& weight, const std::vector<float>& bias, int oc, int oh,
                                 int ow, const Conv& p) {
    // Output extents come from the caller, not derived here, so trailing pads only matter through
    // oh and ow.
    std::vector<float> out((size_t)n * oc * oh * ow);
    // ic and oc must divide evenly by group; e.g. ic 8 with group 2 gives 4 input channels per
    // group.
    const int icg = ic / p.group, ocg = oc / p.group;
    for (int b = 0; b < n; ++b)
        for (int o = 0; o < oc; ++o) {
            // Output channel o reads only the input channels of its group g, starting at g * icg.
            const int g = o / ocg;
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    // Accumulating in double starting from the bias keeps rounding well below the
                    // kernels' float error.
                    double acc = bias.empty() ? 0.0 : bias[o];
                    for (int i = 0; i < icg; ++i)
                        for (int ky = 0; ky < p.kh; ++ky)
                            for (int kx = 0; kx < p.kw; ++kx) {
                                // Example: y 1, stride 2, padTop 1, tap 2, dilation 1 reads row 1
                                // * 2 - 1 + 2 = 3.
                                const int sy = y * p.sh - p.padTop + ky * p.dh;
                                const int sx = x * p.sw - p.padLeft + kx * p.dw;
                                // Taps outside the input are skipped, which is zero padding on
                                // every side.
                                if (sy < 0 || sy >= ih || sx < 0 || sx >= iw) continue;
                                acc += (double)in[(((size_t)b * ic + g * icg + i) * ih + sy) * iw + sx] *
                                       weight[(((size_t)o * icg + i) * p.kh + ky) * p.kw + kx];
                            }
                    float v = (float)acc;
                    // relu runs first, then relu6 clamps to [0, 6]; either flag alone works.
                    if (p.relu) v = std::max(v, 0.0f);
                    if (p.relu6) v = std::min(std::max(v, 0.0f), 6.0f);
                    out[(((size_t)b * oc + o) * oh + y) * ow + x] = v;
                }
        }
    return out;
}

// Transposed convolution. weight: ic x (oc/group) x kh x kw.
inline std::vector<float> deconv2d(const std::vector<float>& in, int n, int ic, int ih, int iw,
                                   const std::vector<float>& weight, const std::vector<float>& bias, int oc, int oh,
                                   int ow, const Conv& p) {
    // Transposed convolution scatters into double accumulators instead of gathering, so several
    // inputs can add into one output.
    std::vector<double> acc((size_t)n * oc * oh * ow, 0.0);
    const int icg = ic / p.group, ocg = oc / p.group;
    for (int b = 0; b < n; ++b)
        for (int i = 0; i < ic; ++i) {
            // Input channel i belongs to group g and writes only that group's output channels.
            const int g = i / icg;
            for (int y = 0; y < ih; ++y)
                for (int x = 0; x < iw; ++x) {
                    const double v = in[(((size_t)b * ic + i) * ih + y) * iw + x];
                    for (int o = 0; o < ocg; ++o)
                        for (int ky = 0; ky < p.kh; ++ky)
                            for (int kx = 0; kx < p.kw; ++kx) {
                                // Same mapping as conv2d's gather, run the other way: input (y, x)
                                // and tap (ky, kx) land at output row y * sh - padTop + ky * dh.
                                const int dy = y * p.sh - p.padTop + ky * p.dh;
                                const int dx = x * p.sw - p.padLeft + kx * p.dw;
                                // Contributions outside [0, oh) x [0, ow) are dropped, so the
                                // leading pads and the given extents crop the full result.
                                if (dy < 0 || dy >= oh || dx < 0 || dx >= ow) continue;
                                acc[(((size_t)b * oc + g * ocg + o) * oh + dy) * ow + dx] +=
                                    v * weight[(((size_t)i * ocg + o) * p.kh + ky) * p.kw + kx];
                            }
                }
        }
    std::vector<float> out(acc.size());
    for (int b = 0; b < n; ++b)
        for (int o = 0; o < oc; ++o)
            for (int k = 0; k < oh * ow; ++k) {
                const size_t idx = ((size_t)b * oc + o) * oh * ow + k;
                // Bias is added once per output after all scatters, then the activations are
                // applied as in conv2d.
                float v = (float)(acc[idx] + (bias.empty() ? 0.0 : bias[o]));
                if (p.relu) v = std::max(v, 0.0f);
                if (p.relu6) v = std::min(std::max(v, 0.0f), 6.0f);
                out[idx] = v;
            }
    return out;
}

struct Pool {
    bool isMax = true;
    int kh = 1, kw = 1, sh = 1, sw = 1, padTop = 0, padLeft = 0;
    // Average divisor: Caffe counts the window clipped to [-pad, in + pad); otherwise only
    // the elements inside the input.
    bool caffeCount = true;
    // Trailing pads only bound where a window may end; they never add cells to max or the counted
    // average.
    int padBottom = 0, padRight = 0;
};

inline std::vector<float> pool2d(const std::vector<float>& in, int n, int c, int ih, int iw, int oh, int ow,
                                 const Pool& p) {
    std::vector<float> out((size_t)n * c * oh * ow);
    for (int b = 0; b < n * c; ++b)
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                // Window starts may be negative when leading pads are set.
                const int y0 = y * p.sh - p.padTop, x0 = x * p.sw - p.padLeft;
                // Ends are clipped to the padded input, so ceil-mode windows past it shrink: ih 5,
                // padBottom 1, y0 3, kh 4 gives y1 = min(7, 6) = 6.
                const int y1 = std::min(y0 + p.kh, ih + p.padBottom), x1 = std::min(x0 + p.kw, iw + p.padRight);
                // Max starts at minus infinity, so a window with no input cells yields minus
                // infinity.
                double acc = p.isMax ? -std::numeric_limits<double>::infinity() : 0.0;
                int cnt = 0;
                // Only the intersection of the window with the real input is read.
                for (int yy = std::max(y0, 0); yy < std::min(y1, ih); ++yy)
                    for (int xx = std::max(x0, 0); xx < std::min(x1, iw); ++xx) {
                        const double v = in[((size_t)b * ih + yy) * iw + xx];
                        acc = p.isMax ? std::max(acc, v) : acc + v;
                        ++cnt;
                    }
                if (!p.isMax) {
                    // Example, a 3x3 window at the corner of a 3x3 input with pad 1: cnt is 4, so
                    // (1 + 2 + 4 + 5) / 4 = 3; the Caffe count would divide by the clipped window,
                    // 9.
                    const int div = p.caffeCount ? (y1 - y0) * (x1 - x0) : cnt;
                    // A zero divisor gives 0 instead of dividing.
                    acc = div > 0 ? acc / div : 0.0;
                }
                out[((size_t)b * oh + y) * ow + x] = (float)acc;
            }
    return out;
}

// Deterministic pseudo-random values in [-1, 1).
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    // Each call advances the state by a fixed odd constant and mixes it with xor-shifts and
    // multiplies, so a seed always replays the same sequence.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 24 bits scaled by 2^-24 give [0, 1), then * 2 - 1 gives [-1, 1): 0 maps to -1 and
    // 2^23 maps to 0.
    float uniform() { return (float)((next() >> 40) * (1.0 / 16777216.0) * 2.0 - 1.0); }
    // `scale` widens the range to [-scale, scale).
    std::vector<float> vec(size_t count, float scale = 1.0f) {
        std::vector<float> v(count);
        for (auto& x : v) x = uniform() * scale;
        return v;
    }
};

// Largest |a - b| relative to max(1e-6, max |b|).
inline double relDiff(const std::vector<float>& a, const std::vector<float>& b) {
    // Different sizes return infinity, so any `relDiff < tol` check fails.
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    // The 1e-6 floor on mb avoids dividing by zero when b is all zeros.
    double md = 0, mb = 1e-6;
    for (size_t i = 0; i < a.size(); ++i) {
        // A NaN on only one side fails the same way. NaN on both sides is passed over, since
        // std::max keeps md when compared with NaN.
        if (std::isnan(a[i]) != std::isnan(b[i])) return std::numeric_limits<double>::infinity();
        md = std::max(md, (double)std::fabs(a[i] - b[i]));
        mb = std::max(mb, (double)std::fabs(b[i]));
    }
    // The largest absolute difference is scaled by the largest |b|, not element by element, so
    // small entries near large ones get a loose bound.
    return md / mb;
}

} // namespace refops

#endif
