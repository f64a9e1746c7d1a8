/*
 * Convolution, depthwise convolution and transposed convolution on NC4HW4 data, where each image's
 * channels are kept in blocks of four interleaved lanes. ConvGemm::prepare and DeconvGemm::prepare
 * pack the weights into four-lane blocks. Their run() methods copy a tile of input into a
 * per-thread `col` scratch slice and feed it to kernel8x4, which computes 8 pixels by 4 lanes per
 * call. ConvGemm writes each output once; DeconvGemm adds onto a zeroed output and applies bias
 * and activation last. ConvDepthwise and deconvDepthwise loop over taps directly, one channel
 * block per task through forEachChannelBlock. Each run() reads mGeom and the packed weights that
 * prepare() stores, so prepare must come first.
 */
#include "ConvKernels.hpp"

#include <algorithm>
#include <cstring>

#include "Vec4.hpp"

namespace MNN {
namespace compute {

using kernels::activate;
using kernels::c4Index;

namespace {

// acc[t][j] += sum_k col[k][t] * w[k][j] for 8 pixels t and 4 lanes j.
// col rows are `stride` floats apart; w is K x 4. The accumulators stay in registers.
inline void kernel8x4(const float* col, int stride, const float* w, int K, float acc[8][4]) {
    // The accumulators come in already seeded (bias in ConvGemm::run, zeros in DeconvGemm::run),
    // so the kernel only adds onto them. Vec4::fma(a, x, w) adds x * w to a, with pixel t's column
    // value broadcast over the four lanes.
    Vec4 a0 = Vec4::load(acc[0]), a1 = Vec4::load(acc[1]), a2 = Vec4::load(acc[2]), a3 = Vec4::load(acc[3]);
    Vec4 a4 = Vec4::load(acc[4]), a5 = Vec4::load(acc[5]), a6 = Vec4::load(acc[6]), a7 = Vec4::load(acc[7]);
    // Each k brings one weight vector, four output channels of row k, shared by all 8 pixels.
    // Example: K = 27 gives 27 steps of 8 multiply-adds. Every row must have 8 readable floats
    // from `col`, which is why callers pad rows to lenPad.
    for (int k = 0; k < K; ++k) {
        const float* c = col + (size_t)k * stride;
        const Vec4 wk = Vec4::load(w + (size_t)k * 4);
        a0 = Vec4::fma(a0, Vec4(c[0]), wk);
        a1 = Vec4::fma(a1, Vec4(c[1]), wk);
        a2 = Vec4::fma(a2, Vec4(c[2]), wk);
        a3 = Vec4::fma(a3, Vec4(c[3]), wk);
        a4 = Vec4::fma(a4, Vec4(c[4]), wk);
        a5 = Vec4::fma(a5, Vec4(c[5]), wk);
        a6 = Vec4::fma(a6, Vec4(c[6]), wk);
        a7 = Vec4::fma(a7, Vec4(c[7]), wk);
    }
    a0.store(acc[0]);
    a1.store(acc[1]);
    a2.store(acc[2]);
    a3.store(acc[3]);
    a4.store(acc[4]);
    a5.store(acc[5]);
    a6.store(acc[6]);
    a7.store(acc[7]);
}

// Runs block(z, src, dst) for every batch and 4-channel block z of a depthwise layer (one block
// per task, spread over the threads); src and dst are the block's input and output planes.
template <typename Block>
void forEachChannelBlock(const ConvGeom& g, const float* in, float* out, int threads, const TaskRunner& runner,
                         const Block& block) {
    // Each image stores its cb planes one after another, so task = b * cb + z and the plane starts
    // at task * plane * 4. Example: g.oc = 10 and batch 2 give cb = 3 and 6 tasks, and task 4 is
    // block 1 of image 1. Input planes are counted with the same cb, so the input needs as many
    // blocks as the output.
    const int cb = divUp(g.oc, 4);
    const size_t inPlane = (size_t)g.ih * g.iw, outPlane = (size_t)g.oh * g.ow;
    const int total = g.batch * cb;
    // Thread tid takes tasks tid, tid + threads, and so on. Every task writes only its own output
    // plane, so no two tids write the same floats.
    threads = std::max(1, std::min(threads, total));
    runner(threads, [&](int tid) {
        for (int task = tid; task < total; task += threads)
            block(task % cb, in + (size_t)task * inPlane * 4, out + (size_t)task * outPlane * 4);
    });
}

} // namespace

// Packs the [oc][mK] weights into [group][ocBlock][k][lane], so one block row is the 4-float
// vector that kernel8x4 loads. Example: ocg = 6 gives mOcBlocks = 2, and o = 5 lands in block 1,
// lane 1. The bias index gi * mOcBlocks * 4 + o is that same block and lane.
void ConvGemm::prepare(const ConvGeom& g, const float* weight, const float* bias) {
    mGeom = g;
    const int icg = g.ic / g.group;
    const int ocg = g.oc / g.group;
    mK = icg * g.kh * g.kw;
    mOcBlocks = divUp(ocg, 4);
    // Zero-filled, so lanes past ocg in a group's last block add nothing and come out as the bias,
    // which is zero.
    mWeight.assign((size_t)g.group * mOcBlocks * mK * 4, 0.0f);
    mBias.assign((size_t)g.group * mOcBlocks * 4, 0.0f);
    for (int gi = 0; gi < g.group; ++gi) {
        for (int o = 0; o < ocg; ++o) {
            const int oc = gi * ocg + o;
            float* dst = mWeight.data() + ((size_t)gi * mOcBlocks + o / 4) * mK * 4;
            const float* src = weight + (size_t)oc * mK;
            for (int k = 0; k < mK; ++k) dst[(size_t)k * 4 + (o & 3)] = src[k];
            if (bias) mBias[(size_t)gi * mOcBlocks * 4 + o] = bias[oc];
        }
    }
}

void ConvGemm::run(const float* in, float* out, int threads, float* scratch, const TaskRunner& runner) const {
    const ConvGeom& g = mGeom;
    const int icg = g.ic / g.group;
    const int ocg = g.oc / g.group;
    const size_t inPlane = (size_t)g.ih * g.iw;
    const size_t outPlane = (size_t)g.oh * g.ow;
    const size_t inBatch = (size_t)divUp(g.ic, 4) * inPlane * 4;
    const size_t outBatch = (size_t)divUp(g.oc, 4) * outPlane * 4;
    // The work is cut into pixel tiles per image and group. The task index is tile * ocChunks +
    // chunk, and a tile decodes as (b, gi, tile within image).
    const int tilesPerImage = (int)((outPlane + kTile - 1) / kTile);
    const int totalTiles = g.batch * g.group * tilesPerImage;
    const int K = mK;
    // Output channels past oc in the last block stay zero.
    if (g.oc % 4 != 0) {
        // This runs before the tasks start. Only the per-channel store path can meet a partial
        // block, and it skips lanes at or past ocg, so these lanes would otherwise never be
        // written.
        for (int b = 0; b < g.batch; ++b) {
            float* last = out + b * outBatch + (size_t)(g.oc / 4) * outPlane * 4;
            for (size_t p = 0; p < outPlane; ++p)
                for (int j = g.oc % 4; j < 4; ++j) last[p * 4 + j] = 0.0f;
        }
    }
    // Few pixel tiles (small outputs, fully connected layers): also split the output channels.
    const int ocChunks = totalTiles >= threads ? 1 : std::min(mOcBlocks, divUp(threads * 2, totalTiles));
    // Example: mOcBlocks = 5 and ocChunks = 4 give obPer = 2 and chunks starting at 0, 2, 4 and 6.
    // The last chunk starts past the end and is skipped at the obBegin >= obEnd check.
    const int obPer = divUp(mOcBlocks, ocChunks);
    const int totalTasks = totalTiles * ocChunks;
    threads = std::max(1, std::min(threads, totalTasks));
    const SliceGaps gaps(scratch, (size_t)K * kTile, threads);
    runner(threads, [&](int tid) {
        // Each tid uses its own slice of K * kTile floats, so `scratch` must hold `threads` such
        // slices. `col` is rebuilt for every task, even when the next task has the same tile.
        float* col = scratch + (size_t)tid * sliceStride((size_t)K * kTile);
        for (int task = tid; task < totalTasks; task += threads) {
            const int tile = task / ocChunks;
            const int obBegin = (task % ocChunks) * obPer;
            const int obEnd = std::min(mOcBlocks, obBegin + obPer);
            if (obBegin >= obEnd) continue;
            const int b = tile / (g.group * tilesPerImage);
            const int rest = tile % (g.group * tilesPerImage);
            const int gi = rest / tilesPerImage;
            const size_t p0 = (size_t)(rest % tilesPerImage) * kTile;
            const int len = (int)std::min<size_t>(kTile, outPlane - p0);
            // lenPad rounds len up to 8 because kernel8x4 always reads 8 columns. The extra
            // columns are zeros, and only tn results are stored. Example: len = 13 gives lenPad =
            // 16, and the step at t0 = 8 stores tn = 5 pixels.
            const int lenPad = roundUp(len, 8);
            const float* src = in + b * inBatch;
            // im2col for this tile: col[k][t].
            for (int i = 0; i < icg; ++i) {
                const int c = gi * icg + i;
                const float* chan = src + (size_t)(c >> 2) * inPlane * 4 + (c & 3);
                for (int ky = 0; ky < g.kh; ++ky) {
                    for (int kx = 0; kx < g.kw; ++kx) {
                        // Row k = (i * kh + ky) * kw + kx. The packed weights use the source's own
                        // order, so each output channel's weights must be laid out by input
                        // channel, then ky, then kx.
                        float* row = col + (size_t)((i * g.kh + ky) * g.kw + kx) * kTile;
                        for (int t = 0; t < len; ++t) {
                            const size_t p = p0 + t;
                            const int oy = (int)(p / g.ow), ox = (int)(p % g.ow);
                            // Taps that fall outside the input plane read zero, which handles the
                            // padding without a padded copy of the input.
                            const int sy = oy * g.sh - g.padTop + ky * g.dh;
                            const int sx = ox * g.sw - g.padLeft + kx * g.dw;
                            // Channel c is lane c & 3 of block c >> 2, and pixels are 4 floats
                            // apart.
                            row[t] = (sy >= 0 && sy < g.ih && sx >= 0 && sx < g.iw) ? chan[((size_t)sy * g.iw + sx) * 4]
                                                                                    : 0.0f;
                        }
                        for (int t = len; t < lenPad; ++t) row[t] = 0.0f;
                    }
                }
            }
            float* dstBatch = out + b * outBatch;
            for (int ob = obBegin; ob < obEnd; ++ob) {
                const float* w = mWeight.data() + ((size_t)gi * mOcBlocks + ob) * K * 4;
                const float* bias = mBias.data() + ((size_t)gi * mOcBlocks + ob) * 4;
                for (int t0 = 0; t0 < lenPad; t0 += 8) {
                    float acc[8][4];
                    for (int t = 0; t < 8; ++t)
                        for (int j = 0; j < 4; ++j) acc[t][j] = bias[j];
                    kernel8x4(col + t0, kTile, w, K, acc);
                    const int tn = std::min(8, len - t0);
                    // If a group starts on a block boundary and fills whole blocks, block ob is
                    // output block (gi * ocg) / 4 + ob and can be stored as contiguous vectors.
                    // Otherwise each lane goes to its own channel through c4Index. Example: with
                    // ocg = 6, group 1 starts at channel 6, so it takes the per-channel path.
                    if (ocg % 4 == 0 && (gi * ocg) % 4 == 0) {
                        // Aligned block: the 4 lanes map to one output block.
                        float* dst = dstBatch + (size_t)((gi * ocg) / 4 + ob) * outPlane * 4 + (p0 + t0) * 4;
                        for (int t = 0; t < tn; ++t)
                            for (int j = 0; j < 4; ++j) dst[t * 4 + j] = activate(acc[t][j], g.act);
                    } else {
                        for (int j = 0; j < 4; ++j) {
                            const int o = ob * 4 + j;
                            if (o >= ocg) break;
                            const int c = gi * ocg + o;
                            for (int t = 0; t < tn; ++t)
                                dstBatch[c4Index(c, p0 + t0 + t, outPlane)] = activate(acc[t][j], g.act);
                        }
                    }
                }
            }
        }
    });
}

// Packs the [c][kh * kw] weights into [block][k][lane]. Lanes past g.oc in the last block stay
// zero, and so does their bias.
void ConvDepthwise::prepare(const ConvGeom& g, const float* weight, const float* bias) {
    mGeom = g;
    const int cb = divUp(g.oc, 4);
    const int kk = g.kh * g.kw;
    mWeight.assign((size_t)cb * kk * 4, 0.0f);
    mBias.assign((size_t)cb * 4, 0.0f);
    for (int c = 0; c < g.oc; ++c) {
        for (int k = 0; k < kk; ++k) mWeight[((size_t)(c / 4) * kk + k) * 4 + (c & 3)] = weight[(size_t)c * kk + k];
        if (bias) mBias[c] = bias[c];
    }
}

void ConvDepthwise::run(const float* in, float* out, int threads, const TaskRunner& runner) const {
    const ConvGeom& g = mGeom;
    const int cb = divUp(g.oc, 4);
    const int kk = g.kh * g.kw;
    const size_t outPlane = (size_t)g.oh * g.ow;
    forEachChannelBlock(g, in, out, threads, runner, [&](int z, const float* src, float* dst) {
        const float* w = mWeight.data() + (size_t)z * kk * 4;
        const float* bias = mBias.data() + (size_t)z * 4;
        for (int oy = 0; oy < g.oh; ++oy) {
            const int sy0 = oy * g.sh - g.padTop;
            // kyStart is the first ky whose input row sy0 + ky * dh is not negative, found by
            // ceiling division. Example: sy0 = -2 gives 2 when dh = 1, and 1 when dh = 3 (row 1).
            // kyEnd stops before the first row at or past g.ih. Example: ih = 5 and sy0 = 3 give 2
            // rows. If the range is empty, the pixel is just the bias.
            const int kyStart = sy0 >= 0 ? 0 : divUp(-sy0, g.dh);
            const int kyEnd = std::min(g.kh, sy0 >= g.ih ? 0 : divUp(g.ih - sy0, g.dh));
            for (int ox = 0; ox < g.ow; ++ox) {
                const int sx0 = ox * g.sw - g.padLeft;
                const int kxStart = sx0 >= 0 ? 0 : divUp(-sx0, g.dw);
                const int kxEnd = std::min(g.kw, sx0 >= g.iw ? 0 : divUp(g.iw - sx0, g.dw));
                float acc[4] = {bias[0], bias[1], bias[2], bias[3]};
                for (int ky = kyStart; ky < kyEnd; ++ky) {
                    const float* srow = src + ((size_t)(sy0 + ky * g.dh) * g.iw) * 4;
                    const float* wrow = w + (size_t)ky * g.kw * 4;
                    for (int kx = kxStart; kx < kxEnd; ++kx) {
                        const float* s = srow + (size_t)(sx0 + kx * g.dw) * 4;
                        const float* wk = wrow + kx * 4;
                        // A separate multiply and add per lane, rounded apart, in ky-then-kx
                        // order.
                        for (int j = 0; j < 4; ++j) acc[j] += s[j] * wk[j];
                    }
                }
                float* d = dst + ((size_t)oy * g.ow + ox) * 4;
                for (int j = 0; j < 4; ++j) d[j] = activate(acc[j], g.act);
            }
        }
        // Forces the last block's unused lanes to zero, whatever activate returns for their zero
        // sum.
        if (z == cb - 1 && g.oc % 4 != 0) {
            for (size_t p = 0; p < outPlane; ++p)
                for (int j = g.oc % 4; j < 4; ++j) dst[p * 4 + j] = 0.0f;
        }
    });
}

// Packs the source weights, laid out as [gi * mIcg + i][o][k], into [group][ocBlock][k][i][lane].
// Each kernel position k then holds an mIcg x 4 matrix that kernel8x4 multiplies with an input
// tile.
void DeconvGemm::prepare(const ConvGeom& g, const float* weight, const float* bias) {
    mGeom = g;
    mIcg = g.ic / g.group;
    mOcg = g.oc / g.group;
    mOcBlocks = divUp(mOcg, 4);
    const int kk = g.kh * g.kw;
    mWeight.assign((size_t)g.group * mOcBlocks * kk * mIcg * 4, 0.0f);
    for (int gi = 0; gi < g.group; ++gi)
        for (int i = 0; i < mIcg; ++i)
            for (int o = 0; o < mOcg; ++o)
                for (int k = 0; k < kk; ++k) {
                    const float v = weight[(((size_t)(gi * mIcg + i)) * mOcg + o) * kk + k];
                    mWeight[((((size_t)gi * mOcBlocks + o / 4) * kk + k) * mIcg + i) * 4 + (o & 3)] = v;
                }
    mBias.assign((size_t)roundUp(g.oc, 4), 0.0f);
    if (bias)
        for (int o = 0; o < g.oc; ++o) mBias[o] = bias[o];
}

// One `col` of mIcg rows of kTile floats, matching the slice each tid uses in run().
size_t DeconvGemm::scratchPerThread() const {
    return sliceStride((size_t)mIcg * kTile);
}

void DeconvGemm::run(const float* in, float* out, int threads, float* scratch, const TaskRunner& runner) const {
    const ConvGeom& g = mGeom;
    const size_t inPlane = (size_t)g.ih * g.iw, outPlane = (size_t)g.oh * g.ow;
    const size_t inBatch = (size_t)divUp(g.ic, 4) * inPlane * 4;
    const size_t outBatch = (size_t)divUp(g.oc, 4) * outPlane * 4;
    const int kk = g.kh * g.kw;
    // One task per (image, group, output block). Decoding: b = task / (group * mOcBlocks), then
    // the group, then ob.
    const int total = g.batch * g.group * mOcBlocks;
    // Each task owns whole output channels, so the scatter needs no locking; start from zero.
    for (int b = 0; b < g.batch; ++b) std::fill(out + b * outBatch, out + (b + 1) * outBatch, 0.0f);
    // The clearing above must finish before the tasks start, because they only add with += into
    // the output.
    threads = std::max(1, std::min(threads, total));
    const SliceGaps gaps(scratch, (size_t)mIcg * kTile, threads);
    runner(threads, [&](int tid) {
        float* col = scratch + (size_t)tid * sliceStride((size_t)mIcg * kTile);
        for (int task = tid; task < total; task += threads) {
            const int b = task / (g.group * mOcBlocks);
            const int gi = (task / mOcBlocks) % g.group;
            const int ob = task % mOcBlocks;
            const float* src = in + b * inBatch;
            float* dstBatch = out + b * outBatch;
            const float* wBlock = mWeight.data() + (((size_t)gi * mOcBlocks + ob) * kk) * mIcg * 4;
            // Gathers each input channel of the group (one lane per pixel) into row i of `col`.
            // The rows are zero-padded to lenPad for kernel8x4, as in ConvGemm.
            for (size_t p0 = 0; p0 < inPlane; p0 += kTile) {
                const int len = (int)std::min<size_t>(kTile, inPlane - p0);
                const int lenPad = roundUp(len, 8);
                for (int i = 0; i < mIcg; ++i) {
                    const int c = gi * mIcg + i;
                    const float* chan = src + (size_t)(c >> 2) * inPlane * 4 + (c & 3);
                    float* row = col + (size_t)i * kTile;
                    for (int t = 0; t < len; ++t) row[t] = chan[(p0 + t) * 4];
                    for (int t = len; t < lenPad; ++t) row[t] = 0.0f;
                }
                // For kernel position (ky, kx), each input pixel sends its product to output (iy *
                // sh - padTop + ky * dh, ix * sw - padLeft + kx * dw). Example: sh = 2, padTop =
                // 1, ky = 0, dh = 1 and iy = 0 give oy = -1, which is dropped.
                for (int k = 0; k < kk; ++k) {
                    const int ky = k / g.kw, kx = k % g.kw;
                    const float* w = wBlock + (size_t)k * mIcg * 4;
                    for (int t0 = 0; t0 < lenPad; t0 += 8) {
                        // Starts at zero because the bias is added once per output pixel at the
                        // end, not once per contribution.
                        float acc[8][4] = {};
                        kernel8x4(col + t0, kTile, w, mIcg, acc);
                        const int tn = std::min(8, len - t0);
                        for (int t = 0; t < tn; ++t) {
                            const size_t p = p0 + t0 + t;
                            const int iy = (int)(p / g.iw), ix = (int)(p % g.iw);
                            const int oy = iy * g.sh - g.padTop + ky * g.dh;
                            const int ox = ix * g.sw - g.padLeft + kx * g.dw;
                            if (oy < 0 || oy >= g.oh || ox < 0 || ox >= g.ow) continue;
                            for (int j = 0; j < 4; ++j) {
                                const int o = ob * 4 + j;
                                if (o >= mOcg) break;
                                dstBatch[c4Index(gi * mOcg + o, (size_t)oy * g.ow + ox, outPlane)] += acc[t][j];
                            }
                        }
                    }
                }
            }
            // Bias and activation for the channels of this block.
            for (int j = 0; j < 4; ++j) {
                // This runs after every input tile and kernel position of this task, so each
                // channel of the block holds its full sum before the bias is added and activate is
                // applied.
                const int o = ob * 4 + j;
                if (o >= mOcg) break;
                const int c = gi * mOcg + o;
                const float bv = mBias[c];
                for (size_t p = 0; p < outPlane; ++p) {
                    float& v = dstBatch[c4Index(c, p, outPlane)];
                    v = activate(v + bv, g.act);
                }
            }
        }
    });
}

// Transposed depthwise convolution that reads the unpacked [c][kh * kw] weights tap by tap, with
// no prepare step. It zeroes the plane, scatters each input pixel into the outputs it reaches,
// then adds bias and applies activate.
void deconvDepthwise(const ConvGeom& g, const float* in, float* out, const float* weight, const float* bias,
                     int threads, const TaskRunner& runner) {
    const int kk = g.kh * g.kw;
    const size_t outPlane = (size_t)g.oh * g.ow;
    forEachChannelBlock(g, in, out, threads, runner, [&](int z, const float* src, float* dst) {
        float w4[4], b4[4];
        // Cleared first because every tap is added with +=.
        for (size_t p = 0; p < outPlane * 4; ++p) dst[p] = 0.0f;
        for (int iy = 0; iy < g.ih; ++iy)
            for (int ix = 0; ix < g.iw; ++ix) {
                const float* s = src + ((size_t)iy * g.iw + ix) * 4;
                for (int ky = 0; ky < g.kh; ++ky) {
                    const int oy = iy * g.sh - g.padTop + ky * g.dh;
                    if (oy < 0 || oy >= g.oh) continue;
                    for (int kx = 0; kx < g.kw; ++kx) {
                        const int ox = ix * g.sw - g.padLeft + kx * g.dw;
                        if (ox < 0 || ox >= g.ow) continue;
                        for (int j = 0; j < 4; ++j) {
                            const int c = z * 4 + j;
                            // Lanes at or past g.oc use weight 0, so they take nothing from the
                            // input.
                            w4[j] = c < g.oc ? weight[(size_t)c * kk + ky * g.kw + kx] : 0.0f;
                        }
                        float* d = dst + ((size_t)oy * g.ow + ox) * 4;
                        for (int j = 0; j < 4; ++j) d[j] += s[j] * w4[j];
                    }
                }
            }
        for (int j = 0; j < 4; ++j) {
            const int c = z * 4 + j;
            b4[j] = (c < g.oc && bias) ? bias[c] : 0.0f;
        }
        for (size_t p = 0; p < outPlane; ++p)
            for (int j = 0; j < 4; ++j) {
                const int c = z * 4 + j;
                // Lanes past g.oc are written as 0 directly, without going through activate.
                dst[p * 4 + j] = c < g.oc ? activate(dst[p * 4 + j] + b4[j], g.act) : 0.0f;
            }
    });
}

} // namespace compute
} // namespace MNN
