/*
 * Runs a small register program of steps in place over the pixels of one four-channel block. merge
 * first folds step patterns into fused Affine and HardSwish steps, and valid checks register,
 * tensor and constant indices against the stored sizes. apply picks one of three paths: a direct
 * slopes loop for a lone in-place PReLU, an AVX2 path that keeps groups of pixels in registers
 * when every step reads and writes register 0 only, or a general path that runs each step over
 * chunks of kChunk pixels with the Elementwise loops and stack scratch registers. The last two
 * paths finish by zeroing lanes beyond channels.
 */
#include "Epilogue.hpp"

#include <algorithm>
#include <cstring>

#include "Convolution.hpp"
#include "Elementwise.hpp"
#include "Gemm.hpp"
#include "Vec4.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Turns on AVX2 code generation per function, and apply reaches these functions only after
// gemmIsaSupported reports AVX2.
#define EPILOGUE_AVX2 __attribute__((target("avx2")))
#endif

namespace MNN {
namespace compute {

namespace {

constexpr size_t kChunk = 64; // pixels per pass: the registers stay in L1

// Anything other than Sub, Mul, Div or Max maps to Add; apply calls this only for the five
// arithmetic ops.
Arith arithOf(Epilogue::Op op) {
    switch (op) {
        case Epilogue::Op::Sub:
            return Arith::Sub;
        case Epilogue::Op::Mul:
            return Arith::Mul;
        case Epilogue::Op::Div:
            return Arith::Div;
        case Epilogue::Op::Max:
            return Arith::Max;
        default:
            return Arith::Add;
    }
}

// An Affine or HardSwish step's constants for one channel block.
struct Lanes {
    bool hardSwish, divide;
    // k and d are the block's first and second constants, and lo and hi the clamp bounds broadcast
    // to all lanes.
    Vec4 k, d, lo, hi;
};

Lanes lanesOf(const Epilogue& e, const Epilogue::Step& s, int block) {
    Lanes l;
    l.hardSwish = s.op == Epilogue::Op::HardSwish;
    l.divide = s.divide;
    l.lo = Vec4(s.lo);
    l.hi = Vec4(s.hi);
    // Constants are stored per channel and padded to blocks of four, so block 2 reads
    // values[constants + 8 .. + 11].
    l.k = Vec4::load(e.values.data() + s.constants + (size_t)block * 4);
    l.d = Vec4::load(e.values.data() + s.constants2 + (size_t)block * 4);
    return l;
}

// One pixel, as the steps the step stands for compute each lane.
inline Vec4 onLane(const Lanes& s, Vec4 v) {
    // Affine is v * k + d. HardSwish is v * clamp(v + k, lo, hi), applying lo before hi, then
    // divided or multiplied by d.
    if (!s.hardSwish) return v * s.k + s.d;
    const Vec4 y = v * Vec4::min(s.hi, Vec4::max(s.lo, v + s.k));
    return s.divide ? y / s.d : y * s.d;
}

// The step on `count` pixels from a to out, four at a time.
void runLanes(const Lanes& l, const float* a, float* out, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Vec4 v0 = onLane(l, Vec4::load(a + i * 4)), v1 = onLane(l, Vec4::load(a + i * 4 + 4));
        const Vec4 v2 = onLane(l, Vec4::load(a + i * 4 + 8)), v3 = onLane(l, Vec4::load(a + i * 4 + 12));
        v0.store(out + i * 4);
        v1.store(out + i * 4 + 4);
        v2.store(out + i * 4 + 8);
        v3.store(out + i * 4 + 12);
    }
    for (; i < count; ++i) onLane(l, Vec4::load(a + i * 4)).store(out + i * 4);
}

bool isConstantStep(const Epilogue::Step& s, Epilogue::Op op) {
    // A constant step has no second register and no tensor, so its right operand is the block's
    // per-channel constants.
    return s.op == op && s.b < 0 && s.tensor < 0;
}

// Whether register r is read after step `from` before being written again (or is the result).
bool readLater(const std::vector<Epilogue::Step>& steps, size_t from, int r, int result) {
    for (size_t j = from; j < steps.size(); ++j) {
        const auto& s = steps[j];
        if (s.a == r || s.b == r) return true;
        if (s.dst == r) return false;
    }
    return r == result;
}

// Whether a step reads its constants.
bool usesConstants(const Epilogue::Step& s) {
    // Slopes always reads constants and Clamp never does, using lo and hi instead. The other ops
    // read them when they have no second register and either no tensor or a scaled tensor, where
    // the constants scale that tensor.
    return s.op == Epilogue::Op::Slopes || (s.op != Epilogue::Op::Clamp && s.b < 0 && (s.tensor < 0 || s.scaled));
}

#if defined(__x86_64__) || defined(__i386__)
// A step of a program that only rewrites the data itself with per-channel constants or another
// tensor: the whole program can run on a few pixels held in registers.
struct LaneStep {
    Epilogue::Op op;
    // constFirst swaps the operands, and scaled multiplies the tensor's pixels by k.
    bool constFirst, divide, scaled;
    const float* k; // the block's four constants (null when the step has none)
    const float* d; // the block's four second constants
    const float* t; // the other tensor at the data's first pixel (null when none)
    float lo, hi;
};
// Bounds the lane arrays that apply and the last-pixel copy keep on the stack.
constexpr int kMaxLaneSteps = 8;

// The program as lane steps over the pixels from `data` on, or 0 when some step reads or writes
// another register.
int laneStepsOf(const Epilogue& e, int block, const float* data, LaneStep* out) {
    // The result must already be in register 0. An empty program, or one with more than eight
    // steps, goes to the general path.
    if (e.result != 0 || e.steps.empty() || e.steps.size() > (size_t)kMaxLaneSteps) return 0;
    int n = 0;
    for (const Epilogue::Step& s : e.steps) {
        if (s.dst != 0 || s.a != 0 || s.b >= 0) return 0;
        const bool second = s.op == Epilogue::Op::Affine || s.op == Epilogue::Op::HardSwish;
        out[n++] = {s.op,
                    s.constFirst,
                    s.divide,
                    s.scaled,
                    usesConstants(s) ? e.values.data() + s.constants + (size_t)block * 4 : nullptr,
                    second ? e.values.data() + s.constants2 + (size_t)block * 4 : nullptr,
                    s.tensor >= 0 ? e.tensors[s.tensor] + (data - e.origin) : nullptr,
                    s.lo,
                    s.hi};
    }
    return n;
}

struct Add8 {
    EPILOGUE_AVX2 __m256 operator()(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); }
};
struct Sub8 {
    EPILOGUE_AVX2 __m256 operator()(__m256 a, __m256 b) const { return _mm256_sub_ps(a, b); }
};
struct Mul8 {
    EPILOGUE_AVX2 __m256 operator()(__m256 a, __m256 b) const { return _mm256_mul_ps(a, b); }
};
struct Div8 {
    EPILOGUE_AVX2 __m256 operator()(__m256 a, __m256 b) const { return _mm256_div_ps(a, b); }
};
struct Max8 {
    // Operands are swapped so the result is b > a ? b : a, the same as MaxOp's a < b ? b : a,
    // including which side equal or NaN inputs return.
    EPILOGUE_AVX2 __m256 operator()(__m256 a, __m256 b) const { return _mm256_max_ps(b, a); }
};

// Each __m256 holds two pixels, so the block's four constants are repeated in both halves to line
// up with the channels.
EPILOGUE_AVX2 inline __m256 lanes4(const float* p) {
    return _mm256_broadcast_ps((const __m128*)p);
}

// v[j] = v[j] op k, or k op v[j] when constFirst.
template <int N, typename F>
EPILOGUE_AVX2 inline void constantStep(F f, __m256* v, __m256 k, bool constFirst) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) v[j] = constFirst ? f(k, v[j]) : f(v[j], k);
}

// v[j] = v[j] op x[j], or x[j] op v[j] when first, x the tensor's pixels (times k when scaled).
template <int N, typename F>
EPILOGUE_AVX2 inline void tensorStep(F f, __m256* v, const LaneStep& s, size_t off) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        // off counts floats from the data's first pixel, and the same offset indexes the other
        // tensor.
        __m256 x = _mm256_loadu_ps(s.t + off + 8 * j);
        if (s.scaled) x = _mm256_mul_ps(x, lanes4(s.k));
        v[j] = s.constFirst ? f(x, v[j]) : f(v[j], x);
    }
}

template <int N, typename F>
EPILOGUE_AVX2 inline void arithStep(F f, __m256* v, const LaneStep& s, size_t off) {
    if (s.t != nullptr) {
        tensorStep<N>(f, v, s, off);
    } else {
        constantStep<N>(f, v, lanes4(s.k), s.constFirst);
    }
}

// N vectors of two pixels from data + off through every step, each operation as the four-lane
// loops do it.
template <int N>
EPILOGUE_AVX2 inline void laneStepsAvx2(const LaneStep* steps, int count, float* data, size_t off) {
    // 2N pixels are loaded once, pass through every step in registers, and are stored once.
    float* p = data + off;
    __m256 v[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) v[j] = _mm256_loadu_ps(p + 8 * j);
    for (int i = 0; i < count; ++i) {
        const LaneStep& s = steps[i];
        switch (s.op) {
            case Epilogue::Op::Add:
                arithStep<N>(Add8(), v, s, off);
                break;
            case Epilogue::Op::Sub:
                arithStep<N>(Sub8(), v, s, off);
                break;
            case Epilogue::Op::Mul:
                arithStep<N>(Mul8(), v, s, off);
                break;
            case Epilogue::Op::Div:
                arithStep<N>(Div8(), v, s, off);
                break;
            case Epilogue::Op::Max:
                arithStep<N>(Max8(), v, s, off);
                break;
            case Epilogue::Op::Clamp: {
                const __m256 lo = _mm256_set1_ps(s.lo), hi = _mm256_set1_ps(s.hi);
#pragma GCC unroll 8
                // max with lo, then min with hi, returns the second operand on NaN, so NaN passes
                // through as in clampFloats.
                for (int j = 0; j < N; ++j) v[j] = _mm256_min_ps(hi, _mm256_max_ps(lo, v[j]));
                break;
            }
            case Epilogue::Op::Slopes: {
                const __m256 zero = _mm256_setzero_ps(), k = lanes4(s.k);
#pragma GCC unroll 8
                for (int j = 0; j < N; ++j)
                    v[j] = _mm256_add_ps(_mm256_max_ps(v[j], zero), _mm256_mul_ps(_mm256_min_ps(v[j], zero), k));
                break;
            }
            case Epilogue::Op::Affine: {
                const __m256 k = lanes4(s.k), d = lanes4(s.d);
#pragma GCC unroll 8
                for (int j = 0; j < N; ++j) v[j] = _mm256_add_ps(_mm256_mul_ps(v[j], k), d);
                break;
            }
            case Epilogue::Op::HardSwish: {
                const __m256 k = lanes4(s.k), d = lanes4(s.d);
                const __m256 lo = _mm256_set1_ps(s.lo), hi = _mm256_set1_ps(s.hi);
#pragma GCC unroll 8
                for (int j = 0; j < N; ++j) {
                    const __m256 y = _mm256_mul_ps(v[j], _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_add_ps(v[j], k))));
                    v[j] = s.divide ? _mm256_div_ps(y, d) : _mm256_mul_ps(y, d);
                }
                break;
            }
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) _mm256_storeu_ps(p + 8 * j, v[j]);
}

// The program on `pixels` pixels, up to 16 at a time in registers.
EPILOGUE_AVX2 void laneProgramAvx2(const LaneStep* steps, int count, float* data, size_t pixels) {
    size_t i = 0;
    for (; i + 16 <= pixels; i += 16) laneStepsAvx2<8>(steps, count, data, i * 4);
    if (i + 8 <= pixels) {
        laneStepsAvx2<4>(steps, count, data, i * 4);
        i += 8;
    }
    if (i + 4 <= pixels) {
        laneStepsAvx2<2>(steps, count, data, i * 4);
        i += 4;
    }
    if (i + 2 <= pixels) {
        laneStepsAvx2<1>(steps, count, data, i * 4);
        i += 2;
    }
    if (i < pixels) {
        // The last pixel through two-pixel vectors: it and the other tensors' pixel copied out.
        float last[8] = {};
        float other[kMaxLaneSteps][8] = {};
        LaneStep copy[kMaxLaneSteps];
        for (int s = 0; s < count; ++s) {
            // Every tensor step is redirected to a copy of its matching pixel, with off 0 in both
            // buffers.
            copy[s] = steps[s];
            if (steps[s].t == nullptr) continue;
            std::memcpy(other[s], steps[s].t + i * 4, 4 * sizeof(float));
            copy[s].t = other[s];
        }
        std::memcpy(last, data + i * 4, 4 * sizeof(float));
        laneStepsAvx2<1>(copy, count, last, 0);
        std::memcpy(data + i * 4, last, 4 * sizeof(float));
    }
}
#endif

} // namespace

// One pass from left to right. Patterns are tried at each position and consumed whole, and
// unmatched steps are copied unchanged.
void Epilogue::merge() {
    std::vector<Step> out;
    for (size_t i = 0; i < steps.size();) {
        const Step& s = steps[i];
        // x * c + d, the product kept nowhere else (multiplication and addition commute exactly).
        if (i + 1 < steps.size() && isConstantStep(s, Op::Mul) && s.dst == s.a) {
            const Step& t = steps[i + 1];
            if (isConstantStep(t, Op::Add) && t.a == s.dst && t.dst == s.dst) {
                Step m = s;
                m.op = Op::Affine;
                m.constants2 = t.constants;
                out.push_back(m);
                i += 2;
                continue;
            }
        }
        // q = clamp(x + c); y = x * q; y * or / d, with q read nowhere after.
        if (i + 3 < steps.size() && isConstantStep(s, Op::Add) && s.dst != s.a) {
            const Step& c = steps[i + 1];
            const Step& m = steps[i + 2];
            const Step& d = steps[i + 3];
            const int x = s.a, q = s.dst;
            const bool product = m.op == Op::Mul && ((m.a == x && m.b == q) || (m.a == q && m.b == x));
            const bool scaled = (isConstantStep(d, Op::Mul) || (isConstantStep(d, Op::Div) && !d.constFirst)) &&
                                d.a == m.dst && d.dst == m.dst;
            if (c.op == Op::Clamp && c.a == q && c.dst == q && product && scaled &&
                (m.dst == q || !readLater(steps, i + 3, q, result))) {
                // Keeps the Add's source x and its constants as k, writes where the product went,
                // and takes d from the final scaling step.
                Step h = s;
                h.op = Op::HardSwish;
                h.dst = m.dst;
                h.lo = c.lo;
                h.hi = c.hi;
                h.constants2 = d.constants;
                h.divide = d.op == Op::Div;
                out.push_back(h);
                i += 4;
                continue;
            }
        }
        out.push_back(s);
        ++i;
    }
    steps.swap(out);
}

bool Epilogue::valid() const {
    // channels rounded up to whole blocks of four, for example 10 to 12, because constants are
    // read four at a time.
    const size_t padded = (size_t)(channels + 3) / 4 * 4;
    if (channels <= 0 || result < 0 || result >= kRegisters) return false;
    for (const Step& s : steps) {
        if (s.dst < 0 || s.dst >= kRegisters || s.a < 0 || s.a >= kRegisters || s.b >= kRegisters) return false;
        // A tensor operand rules out a second register and allows only the arithmetic ops, which
        // come up to Max in the enum.
        if (s.tensor >= (int)tensors.size() || (s.tensor >= 0 && (s.b >= 0 || s.op > Op::Max))) return false;
        if (usesConstants(s) && s.constants + padded > values.size()) return false;
        const bool usesSecond = s.op == Op::Affine || s.op == Op::HardSwish;
        if (usesSecond && s.constants2 + padded > values.size()) return false;
    }
    return true;
}

void Epilogue::apply(float* data, size_t count, int block) const {
    // A PReLU alone, on tiles of a few pixels: straight to its loop (zero pad lanes stay zero).
    if (steps.size() == 1 && result == 0 && steps[0].op == Op::Slopes && steps[0].a == 0 && steps[0].dst == 0) {
        applySlopes(data, data, count, values.data() + steps[0].constants + (size_t)block * 4);
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    // The ISA is queried once and cached in the static.
    static const bool avx2 = gemmIsaSupported(GemmIsa::Avx2);
    LaneStep lane[kMaxLaneSteps];
    const int laneCount = avx2 ? laneStepsOf(*this, block, data, lane) : 0;
    if (laneCount > 0) {
        laneProgramAvx2(lane, laneCount, data, count);
        zeroPadLanes(data, count, block);
        return;
    }
#endif
    // Registers other than 0 are stack arrays of kChunk pixels; register 0 is the data itself, so
    // the program works in place.
    float scratch[kRegisters - 1][kChunk * 4];
    // Offset of this block's pixels from origin, used to find the same pixels in the other
    // tensors.
    const size_t at = tensors.empty() ? 0 : (size_t)(data - origin);
    for (size_t p0 = 0; p0 < count; p0 += kChunk) {
        // The last chunk may be short; 150 pixels run as 64, 64 and 22.
        const size_t n = std::min(kChunk, count - p0);
        float* reg[kRegisters] = {data + p0 * 4, scratch[0], scratch[1], scratch[2]};
        for (const Step& s : steps) {
            const float* a = reg[s.a];
            const float* b = s.b >= 0 ? reg[s.b] : nullptr;
            const float* c4 = usesConstants(s) ? values.data() + s.constants + (size_t)block * 4 : nullptr;
            float* out = reg[s.dst];
            switch (s.op) {
                case Op::Add:
                case Op::Sub:
                case Op::Mul:
                case Op::Div:
                case Op::Max:
                    // The right operand is another register, another tensor's pixels, optionally
                    // scaled by the constants, or the block's constants.
                    if (b != nullptr) {
                        arithFull(arithOf(s.op), a, b, out, n * 4);
                    } else if (s.tensor >= 0) {
                        arithPixels(arithOf(s.op), a, tensors[s.tensor] + at + p0 * 4, s.scaled ? c4 : nullptr,
                                    s.constFirst, out, n);
                    } else {
                        arithLanes(arithOf(s.op), a, c4, s.constFirst, out, n);
                    }
                    break;
                case Op::Clamp:
                    clampFloats(a, out, n * 4, s.lo, s.hi);
                    break;
                case Op::Slopes:
                    applySlopes(a, out, n, c4);
                    break;
                case Op::Affine:
                case Op::HardSwish:
                    runLanes(lanesOf(*this, s, block), a, out, n);
                    break;
            }
        }
        // Scratch registers hold only the current chunk, so a result kept there must be copied
        // into the data before the next chunk overwrites it.
        if (result != 0) std::memcpy(reg[0], reg[result], n * 4 * sizeof(float));
    }
    zeroPadLanes(data, count, block);
}

void Epilogue::zeroPadLanes(float* data, size_t count, int block) const {
    // Channels that remain in this block. With channels 10, block 2 leaves 2, so lanes 2 and 3 of
    // every pixel are zeroed; a later block gives a negative count and all four lanes are zeroed.
    const int lanes = channels - block * 4;
    if (lanes >= 4) return;
    for (size_t i = 0; i < count; ++i)
        for (int l = std::max(lanes, 0); l < 4; ++l) data[i * 4 + l] = 0.0f;
}

} // namespace compute
} // namespace MNN
