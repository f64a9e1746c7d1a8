#pragma once
// Element-wise float loops of the activations and binary operations, four lanes at a time. Each
// lane computes exactly what the one-value loop would (one IEEE operation, no contraction).
#include <cstddef>

namespace MNN {
namespace compute {

// Max is a < b ? b : a (std::max(a, b)).
enum class Arith { Add, Sub, Mul, Div, Max };

// out[i] = a[i] op b[i].
void arithFull(Arith op, const float* a, const float* b, float* out, size_t n);
// out[i] = a[i] op s, or s op a[i] when scalarFirst.
void arithScalar(Arith op, const float* a, float s, bool scalarFirst, float* out, size_t n);
// The same over `pixels` groups of four: out[4p + l] = a[4p + l] op lanes[l], or lanes[l] op a[..]
// when lanesFirst (one NC4HW4 channel block against one value per channel).
void arithLanes(Arith op, const float* a, const float* lanes, bool lanesFirst, float* out, size_t pixels);
// out[i] = ((srcs[0][i] op srcs[1][i]) op srcs[2][i]) ... for i in [begin, end), over `count` >= 2
// arrays; with `coeff`, each srcs[k][i] is first multiplied by coeff[k]. out may be a source.
void arithMany(Arith op, const float* const* srcs, const float* coeff, int count, float* out, size_t begin, size_t end);
// The same over `pixels` groups of four with b scaled by lanes: out[4p + l] = a[4p + l] op
// (b[4p + l] * scale4[l]), or (b[..] * scale4[l]) op a[..] when bFirst; no scaling when scale4 is
// null (one NC4HW4 channel block against another tensor's block).
void arithPixels(Arith op, const float* a, const float* b, const float* scale4, bool bFirst, float* out, size_t pixels);
// dst[i] = min(max(src[i], lo), hi); NaN passes through.
void clampFloats(const float* src, float* dst, size_t n, float lo, float hi);

// Largest of n > 0 values.
float maxOf(const float* src, size_t n);
// dst[i] = exp(src[i] - shift) for shift >= every src[i] (as expFloats); returns their sum. dst
// may be src.
float expShiftedSum(const float* src, float* dst, size_t n, float shift);
// dst[i] = exp(src[i] - max) / sum over the n > 0 values (exp as expFloats). dst may be src.
void softmaxRow(const float* src, float* dst, size_t n);
// Softmax along `len` values `stride` apart, for each of the columns [0, cols): dst[a * stride + i] =
// exp(src[a * stride + i] - max) / sum over a (exp as expFloats). dst may be src.
void softmaxColumns(const float* src, float* dst, size_t len, size_t stride, size_t cols);
// dst[i] = exp(src[i]) within 2 units in the last place of std::exp, overflow to infinity,
// subnormal and 0 results, infinities and NaN as std::exp gives them. dst may be src.
void expFloats(const float* src, float* dst, size_t n);
// dst[i] = 1 / (1 + exp(-src[i])), exp as expFloats. dst may be src.
void sigmoidFloats(const float* src, float* dst, size_t n);
// dst[i] = tanh(src[i]) within a few units in the last place; signed zeros, infinities and NaN as
// std::tanh. dst may be src.
void tanhFloats(const float* src, float* dst, size_t n);

} // namespace compute
} // namespace MNN
