// Winograd convolution F(m x m, 3x3) for 3x3 stride-1 kernels on NC4HW4 data.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ConvolutionCommon.hpp"
#include "SliceGaps.hpp"
#include "Vec4.hpp"

namespace MNN {
namespace compute {

namespace {

// Input transform B^T d along one line of alpha values (stride in Vec4 units).
inline void srcLine2(const Vec4* d, int ds, Vec4* r, int rs) {
    // The strides let one routine run down a column (ds = alpha) or along a row (ds = 1). Example:
    // d = 1, 2, 3, 4 gives r = -2, 5, 1, -2.
    const Vec4 d0 = d[0], d1 = d[ds], d2 = d[2 * ds], d3 = d[3 * ds];
    r[0] = d0 - d2;
    r[rs] = d1 + d2;
    r[2 * rs] = d2 - d1;
    r[3 * rs] = d1 - d3;
}

// The six-point transform. Rows 1 and 2 share a and b, and rows 3 and 4 share c and e, each pair
// differing only in the sign of the second term. Example: d1 = 1 and every other input 0 gives r =
// 0, -4, 4, -2, 2, 4.
inline void srcLine4(const Vec4* d, int ds, Vec4* r, int rs) {
    const Vec4 d0 = d[0], d1 = d[ds], d2 = d[2 * ds], d3 = d[3 * ds], d4 = d[4 * ds], d5 = d[5 * ds];
    const Vec4 four(4.f), five(5.f), two(2.f);
    r[0] = d0 * four - d2 * five + d4;
    const Vec4 a = d4 - d2 * four, b = d3 - d1 * four; // -4d2 + d4, d3 - 4d1
    r[rs] = a + b;
    r[2 * rs] = a - b;
    const Vec4 c = d4 - d2, e = (d3 - d1) * two;
    r[3 * rs] = c + e;
    r[4 * rs] = c - e;
    r[5 * rs] = d1 * four - d3 * five + d5;
}

// Output transform A^T m along one line.
inline void dstLine2(const Vec4* m, int ms, Vec4* o, int os) {
    // Turns four transform points into two outputs. Example: m = 1, 2, 3, 4 gives o = 6, -5.
    const Vec4 m1 = m[ms], m2 = m[2 * ms];
    o[0] = m[0] + m1 + m2;
    o[os] = m1 - m2 - m[3 * ms];
}

// Turns six transform points into four outputs, reusing the sums and differences of m1/m2 and
// m3/m4. Only the last output takes m5, and only the first takes m0.
inline void dstLine4(const Vec4* m, int ms, Vec4* o, int os) {
    const Vec4 m1 = m[ms], m2 = m[2 * ms], m3 = m[3 * ms], m4 = m[4 * ms];
    const Vec4 s12 = m1 + m2, d12 = m1 - m2, s34 = m3 + m4, d34 = m3 - m4;
    o[0] = m[0] + s12 + s34;
    o[os] = d12 + d34 * Vec4(2.f);
    o[2 * os] = s12 + s34 * Vec4(4.f);
    o[3 * os] = d12 + d34 * Vec4(8.f) + m[5 * ms];
}

// E is a compile-time constant, so the branch folds away. Any E other than 2 takes the six-point
// form.
template <int E>
inline void srcLine(const Vec4* d, int ds, Vec4* r, int rs) {
    if (E == 2)
        srcLine2(d, ds, r, rs);
    else
        srcLine4(d, ds, r, rs);
}
template <int E>
inline void dstLine(const Vec4* m, int ms, Vec4* o, int os) {
    if (E == 2)
        dstLine2(m, ms, o, os);
    else
        dstLine4(m, ms, o, os);
}

// Kernel transform G (alpha x 3).
const double kG2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
// The 6 x 3 kernel transform used with unit 4; kG2 above is the 4 x 3 one used with unit 2.
// Entries are doubles, so each transformed weight is rounded to float only once.
const double kG4[6][3] = {{1.0 / 4, 0, 0},
                          {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                          {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                          {1.0 / 24, 1.0 / 12, 1.0 / 6},
                          {1.0 / 24, -1.0 / 12, 1.0 / 6},
                          {0, 0, 1}};

// G g G^T of one 3x3 kernel g in double, element (i, j) to d[(i * A + j) * stride]. Unrolled with
// G known: the same products and sums as with G read at run time.
template <int A>
inline void transformWeights(const double (&G)[A][3], const float* g, float* d, size_t stride) {
    // First tmp = G g, which is A x 3, then each element of tmp G^T. Example with kG2 and a kernel
    // of all ones: tmp row 1 is 1.5 in each column, and element (1, 1) is 1.5 * 0.5 * 3 = 2.25.
    double tmp[A][3];
#pragma GCC unroll 6
    for (int i = 0; i < A; ++i)
#pragma GCC unroll 3
        for (int j = 0; j < 3; ++j) tmp[i][j] = G[i][0] * g[j] + G[i][1] * g[3 + j] + G[i][2] * g[6 + j];
#pragma GCC unroll 6
    // d advances by stride after every element, so the A * A results land in row-major order, one
    // transform point apart.
    for (int i = 0; i < A; ++i)
#pragma GCC unroll 6
        for (int j = 0; j < A; ++j, d += stride)
            *d = (float)(tmp[i][0] * G[j][0] + tmp[i][1] * G[j][1] + tmp[i][2] * G[j][2]);
}

// Builds all packed, transformed kernels once, at construction. resize records the geometry and
// sizes the workspace. execute splits the output tiles into chunks of mTile tiles, and each chunk
// runs as input transform, then per-point matrix multiply, then output transform on its own
// workspace slice. Bias and a clamp activation are applied in the output transform; an activation
// that cannot be expressed as a clamp gets a separate pass afterwards.
class WinogradConvolution : public ConvolutionKernel {
public:
    WinogradConvolution(const ConvParams& p, const float* weight, const float* bias, ConvAlgorithm a, int unit,
                        int processorType)
        : ConvolutionKernel(p, a, processorType), mUnit(unit), mAlpha(unit + 2) {
        // The Conv3x3 algorithm gets a fixed name; any other algorithm is named after its tile
        // size and kernel size, e.g. "ConvolutionWinograd_F(2x2, 3x3)".
        if (a == ConvAlgorithm::Conv3x3) {
            mName = "Convolution3x3";
        } else {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "F(%dx%d, %dx%d)", unit, unit, p.kernelX, p.kernelY);
            mName = std::string("ConvolutionWinograd_") + buf;
        }
        // Channel counts are rounded up to whole blocks of four. For example, 10 input channels
        // give mK = 12, and the two extra rows of every packed B stay zero.
        mK = roundUp(p.inputChannels, 4);
        mN = roundUp(p.outputChannels, 4);
        // mFused tells whether the activation became the [mLo, mHi] clamp used in the output
        // transform. When it is false, execute runs a separate activation pass over the output.
        mFused = activationAsClamp(p.activation, &mLo, &mHi);
        const int aa = mAlpha * mAlpha;
        // One packed B matrix per transform point: mPackedB holds alpha * alpha of them, bsize
        // floats apart.
        const size_t bsize = gemmPackedBSize(mK, mN);
        // Transformed weight (i, j) of (ic, oc) goes straight to its packed place: matrix i * alpha + j,
        // row ic, column oc (pad rows and columns stay zero).
        mPackedB.resize(bsize * aa);
        for (int oc = 0; oc < p.outputChannels; ++oc) {
            // Packed B is stored in panels of kGemmNR columns, each panel mK rows tall. For
            // example, with kGemmNR = 8 and mK = 16, oc = 10 starts at 1 * 16 * 8 + 2 = 130.
            float* col = mPackedB.data() + (size_t)(oc / kGemmNR) * mK * kGemmNR + oc % kGemmNR;
            // Weights are read as [outputChannels][inputChannels][3][3], nine floats per kernel.
            const float* g = weight + (size_t)oc * p.inputChannels * 9;
            // Row ic of the panel is ic * kGemmNR floats down. transformWeights then steps bsize
            // floats to reach the same place in the next point's matrix.
            for (int ic = 0; ic < p.inputChannels; ++ic, g += 9) {
                if (unit == 2)
                    transformWeights(kG2, g, col + (size_t)ic * kGemmNR, bsize);
                else
                    transformWeights(kG4, g, col + (size_t)ic * kGemmNR, bsize);
            }
        }
        // Bias is padded with zeros up to mN, so pad output channels get a zero bias.
        mBias.assign(mN, 0.f);
        if (bias) std::copy(bias, bias + p.outputChannels, mBias.begin());
        // The matrix multiplies run with this all-zero bias; the real bias is added only after the
        // output transform.
        mZeroBias.assign((size_t)gemmPanelsN(mN) * kGemmNR, 0.f);
        // Example: unit 2 (aa = 16) with mK = mN = 64 gives t = 65536 / (16 * 128) = 32.
        const int t = 65536 / (aa * (mK + mN));
        const int mr = mGemm->mr;
        // The tile count is rounded down to a multiple of mr, capped at kMaxTile and never below
        // mr. With t = 32 and mr = 6 this gives 30; a t below mr gives mr.
        mTile = std::max(mr, std::min(kMaxTile, t / mr * mr));
    }

    // Returns -1 if any dimension is not positive. Otherwise it returns the workspace size in the
    // units sliceStride uses: one slice for each chunk that can run at once.
    long resize(const ConvGeometry& g, int threads) override {
        if (g.batch <= 0 || g.inputHeight <= 0 || g.inputWidth <= 0 || g.outputHeight <= 0 || g.outputWidth <= 0)
            return -1;
        mGeom = g;
        // Example: batch 1, 7x7 output, unit 2 gives 4 * 4 = 16 tiles. With mTile 6 that makes 3
        // chunks.
        const long tiles = (long)g.batch * tilesY() * tilesX();
        const long chunks = (tiles + mTile - 1) / mTile;
        // Slices are bounded by both the thread count and the chunk count, and there is at least
        // one.
        mSlices = (int)std::max(1L, std::min((long)std::max(threads, 1), chunks));
        return (long)sliceStride(perSlice()) * mSlices;
    }

    void execute(const float* input, float* output, float* workspace, const Parallel& parallel,
                 const Epilogue* post) const override {
        const auto& g = mGeom;
        const int tiles = g.batch * tilesY() * tilesX();
        const int chunks = (tiles + mTile - 1) / mTile;
        // Never more slices than resize sized the workspace for; fewer run when the current thread
        // count or chunk count is smaller.
        const int slices = std::max(1, std::min(mSlices, std::min(parallel.threads, chunks)));
        const SliceGaps gaps(workspace, perSlice(), slices);
        // The callback gets a slice index s and a chunk index c, and the scratch region is chosen
        // by s.
        forEachClaimed(parallel, slices, chunks, [&](int s, int c) {
            float* ws = workspace + sliceStride(perSlice()) * s;
            // Any unit other than 2 runs the F(4x4, 3x3) path.
            if (mUnit == 2)
                runChunk<2>(input, output, ws, c, post);
            else
                runChunk<4>(input, output, ws, c, post);
        });
        // A clamp-only activation was already applied per tile, so this pass runs only for other
        // activations.
        if (!mFused)
            applyBiasActivation(output, g.batch, mParams.outputChannels, g.outputHeight * g.outputWidth, nullptr,
                                mParams.activation, parallel);
    }

private:
    // Rounds up, so a partial tile covers the edge: 7 output rows with unit 4 give 2 tile rows.
    int tilesY() const { return (mGeom.outputHeight + mUnit - 1) / mUnit; }
    int tilesX() const { return (mGeom.outputWidth + mUnit - 1) / mUnit; }
    // Each slice holds, for every transform point, mTile rows of packed A (mK wide) followed by
    // mTile rows of C (mN wide).
    size_t perSlice() const { return (size_t)mAlpha * mAlpha * mTile * (mK + mN); }

    // Transform scratch of one slice: alpha x alpha points of one channel block.
    struct TileScratch {
        // Sized for the largest case: 6x6 transform points and a 4x4 output tile. Unit 2 uses only
        // the first 16 and 4 entries.
        Vec4 d[36], tmp[36], v[36], o[16];
    };

    // One chunk of mTile tiles: input transforms into packed A, one matrix multiply per transform
    // point, output transforms with bias and clamp.
    template <int E>
    void runChunk(const float* input, float* output, float* ws, int chunk, const Epilogue* post) const {
        constexpr int aa = (E + 2) * (E + 2);
        const int total = mGeom.batch * tilesY() * tilesX();
        const int t0 = chunk * mTile;
        // The last chunk may be short. With 16 tiles and mTile 6, chunk 2 starts at tile 12 and
        // has 4 rows.
        const int rows = std::min(mTile, total - t0);
        float* packA = ws;
        // C follows all aa packed A blocks in the same slice.
        float* outC = ws + (size_t)mTile * mK * aa;
        TileScratch scratch;
        for (int r = 0; r < rows; ++r) transformSourceTile<E>(input, packA, r, t0 + r, scratch);
        // Each point's multiply reads every row of that point's packed A, so all input transforms
        // of the chunk must finish first.
        multiplyPoints(packA, outC, rows, aa);
        for (int r = 0; r < rows; ++r) transformDestTile<E>(outC, output, r, t0 + r, scratch, post);
    }

    // Input transform of tile t into row r of every transform point's packed A.
    template <int E>
    void transformSourceTile(const float* input, float* packA, int r, int t, TileScratch& sc) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        constexpr int aa = (E + 2) * (E + 2);
        constexpr int a = E + 2, e = E;
        const int tx = tilesX(), perImage = tilesY() * tx;
        const int ic4 = mK / 4;
        const size_t ihw = (size_t)g.inputHeight * g.inputWidth;
        // Consecutive transform points are mTile * mK floats apart in packed A, so tile row r of
        // point xi sits at xi * pointA + r * mK.
        const size_t pointA = (size_t)mTile * mK; // packed A of one transform point
        // The first block holding pad lanes. With 10 input channels, ic4 = 3 and lastFull = 2, so
        // blocks 0 and 1 are full.
        const int lastFull = (p.inputChannels % 4) ? ic4 - 1 : ic4;
        // Two channel blocks per vector where the matrix multiply runs on AVX2.
        const bool wide = mGemm->isa == GemmIsa::Avx2;
        Vec4* d = sc.d;
        Vec4* tmp = sc.tmp;
        Vec4* v = sc.v;
        // b is the image within the batch, and q is the tile's index within that image, in
        // row-major tile order.
        const int b = t / perImage, q = t % perImage;
        // Tiles step by the unit size, and padding shifts the window. Unit 2 with padX 1 puts tile
        // column 3 at ix0 = 5.
        const int iy0 = (q / tx) * e - p.padY, ix0 = (q % tx) * e - p.padX;
        // When the whole alpha x alpha window lies inside the image, no pixel needs a bounds
        // check.
        const bool inside = iy0 >= 0 && ix0 >= 0 && iy0 + a <= g.inputHeight && ix0 + a <= g.inputWidth;
        int c = 0;
        if (wide) {
            WinogradSrcPair sp;
            sp.height = g.inputHeight;
            sp.width = g.inputWidth;
            sp.iy0 = iy0;
            sp.ix0 = ix0;
            sp.inside = inside;
            sp.pointStride = pointA;
            // Only pairs of full blocks go to AVX2. The masked block and an odd leftover block
            // fall through to the loop below; for example, with lastFull = 3, blocks 0 and 1 are
            // paired and block 2 runs alone.
            for (; c + 1 < lastFull; c += 2) {
                sp.src0 = input + ((size_t)b * ic4 + c) * ihw * 4;
                sp.src1 = sp.src0 + ihw * 4;
                // The eight floats written per point cover blocks c and c + 1, which sit next to
                // each other in the row.
                sp.dst = packA + (size_t)r * mK + c * 4;
                winogradSrcPairAvx2(E, sp);
            }
        }
        for (; c < ic4; ++c) {
            const float* src = input + ((size_t)b * ic4 + c) * ihw * 4;
            // The block at lastFull and any block after it contain channels beyond inputChannels.
            const bool maskLanes = c >= lastFull;
            if (inside && !maskLanes) {
                // Straight from the input: each column through B^T in registers, then each row.
                const float* s0 = src + ((size_t)iy0 * g.inputWidth + ix0) * 4;
                const size_t rowFloats = (size_t)g.inputWidth * 4;
#pragma GCC unroll 6
                // Loads column j of the window straight from the input and transforms it into
                // column j of tmp (stride a).
                for (int j = 0; j < a; ++j) {
                    Vec4 col[a];
#pragma GCC unroll 6
                    for (int i = 0; i < a; ++i) col[i] = Vec4::load(s0 + i * rowFloats + j * 4);
                    srcLine<E>(col, 1, tmp + j, a);
                }
                float* dst = packA + (size_t)r * mK + c * 4;
#pragma GCC unroll 6
                for (int i = 0; i < a; ++i) {
                    Vec4 line[a];
                    // Row i of tmp becomes points i * a to i * a + a - 1; each is stored into its
                    // own point's packed A.
                    srcLine<E>(tmp + i * a, 1, line, 1);
#pragma GCC unroll 6
                    for (int j = 0; j < a; ++j) line[j].store(dst + (size_t)(i * a + j) * pointA);
                }
                continue;
            }
            for (int i = 0; i < a; ++i) {
                const int iy = iy0 + i;
                for (int j = 0; j < a; ++j) {
                    const int ix = ix0 + j;
                    // Bounds are tested only for windows not wholly inside; outside pixels read as
                    // zero, which is the padding value.
                    if (!inside && (iy < 0 || iy >= g.inputHeight || ix < 0 || ix >= g.inputWidth)) {
                        d[i * a + j] = Vec4(0.f);
                    } else if (maskLanes) {
                        // Pad lanes may hold anything: take only the real channels.
                        const float* s = src + ((size_t)iy * g.inputWidth + ix) * 4;
                        float lanes[4];
                        // Example: with 10 input channels and c = 2, lanes 0 and 1 are channels 8
                        // and 9; lanes 2 and 3 become zero.
                        for (int l = 0; l < 4; ++l) lanes[l] = c * 4 + l < p.inputChannels ? s[l] : 0.f;
                        d[i * a + j] = Vec4::load(lanes);
                    } else {
                        d[i * a + j] = Vec4::load(src + ((size_t)iy * g.inputWidth + ix) * 4);
                    }
                }
            }
            // Columns first, then rows, the same order as the direct path above.
            for (int j = 0; j < a; ++j) srcLine<E>(d + j, a, tmp + j, a);         // columns
            for (int i = 0; i < a; ++i) srcLine<E>(tmp + i * a, 1, v + i * a, 1); // rows
            float* dst = packA + (size_t)r * mK + c * 4;
            for (int xi = 0; xi < aa; ++xi) v[xi].store(dst + xi * pointA);
        }
    }

    // outC[point] = packA[point] x B[point] for the `points` transform points.
    void multiplyPoints(const float* packA, float* outC, int rows, int points) const {
        const size_t pointA = (size_t)mTile * mK;
        const size_t pointC = (size_t)mTile * mN;
        std::array<float*, kMaxTile> rowOut;
        const size_t bsize = gemmPackedBSize(mK, mN);
        const float inf = std::numeric_limits<float>::infinity();
        for (int xi = 0; xi < points; ++xi) {
            // Row r of point xi's result goes to xi * pointC + r * mN, matching what the output
            // transform reads.
            for (int r = 0; r < rows; ++r) rowOut[r] = outC + xi * pointC + (size_t)r * mN;
            // Each point multiplies its rows x mK packed A by that point's B. The zero bias and
            // infinite limits leave the raw products, so bias and clamp can follow the output
            // transform.
            gemmRun(*mGemm, rows, mN, mK, packA + xi * pointA, mK, 4, mPackedB.data() + bsize * xi, rowOut.data(), 4,
                    mZeroBias.data(), -inf, inf);
        }
    }

    // Output transform of row r of every transform point (tile t), bias and clamp into the output;
    // then the epilogue over the tile.
    template <int E>
    void transformDestTile(const float* outC, float* output, int r, int t, TileScratch& sc,
                           const Epilogue* post) const {
        const auto& g = mGeom;
        constexpr int aa = (E + 2) * (E + 2);
        constexpr int a = E + 2, e = E;
        const int tx = tilesX(), perImage = tilesY() * tx;
        const int oc4 = mN / 4;
        const size_t ohw = (size_t)g.outputHeight * g.outputWidth;
        const size_t pointC = (size_t)mTile * mN;
        const bool wide = mGemm->isa == GemmIsa::Avx2;
        Vec4* d = sc.d;
        Vec4* tmp = sc.tmp;
        Vec4* o = sc.o;
        const Vec4 lo(mLo), hi(mHi);
        const int b = t / perImage, q = t % perImage;
        // Output tiles start at multiples of the unit size and carry no padding offset.
        const int oy0 = (q / tx) * e, ox0 = (q % tx) * e;
        // Clips tiles at the bottom and right edges. A 7-row output with unit 2 gives tile row 3
        // oy0 = 6 and ny = 1.
        const int ny = std::min(e, g.outputHeight - oy0), nx = std::min(e, g.outputWidth - ox0);
        int c = 0;
        if (wide) {
            WinogradDstPair dp;
            dp.pointStride = pointC;
            dp.width = g.outputWidth;
            dp.oy0 = oy0;
            dp.ox0 = ox0;
            dp.ny = ny;
            dp.nx = nx;
            dp.lo = mLo;
            dp.hi = mHi;
            // Pairs run over all output blocks, pad lanes included; their weights and bias are
            // zero.
            for (; c + 1 < oc4; c += 2) {
                dp.src = outC + (size_t)r * mN + c * 4;
                dp.bias = mBias.data() + c * 4;
                dp.dst0 = output + ((size_t)b * oc4 + c) * ohw * 4;
                dp.dst1 = dp.dst0 + ohw * 4;
                winogradDstPairAvx2(E, dp);
            }
        }
        for (; c < oc4; ++c) {
            // Only a tile not clipped at an edge takes the direct path, so every one of its e x e
            // outputs is in range.
            if (ny == e && nx == e) {
                // A whole tile: each column through A^T in registers, then each row into the output.
                const float* m0 = outC + (size_t)r * mN + c * 4;
#pragma GCC unroll 6
                for (int j = 0; j < a; ++j) {
                    Vec4 col[a];
#pragma GCC unroll 6
                    // Element (i, j) of the point grid is point i * a + j, one pointC apart from
                    // the next.
                    for (int i = 0; i < a; ++i) col[i] = Vec4::load(m0 + (size_t)(i * a + j) * pointC);
                    dstLine<E>(col, 1, tmp + j, a);
                }
                const Vec4 bias = Vec4::load(mBias.data() + c * 4);
                // Top-left output pixel of the tile in block c; later rows are outputWidth pixels
                // apart.
                float* dst = output + ((size_t)b * oc4 + c) * ohw * 4 + ((size_t)oy0 * g.outputWidth + ox0) * 4;
#pragma GCC unroll 4
                for (int i = 0; i < e; ++i) {
                    Vec4 line[e];
                    dstLine<E>(tmp + i * a, 1, line, 1);
#pragma GCC unroll 4
                    for (int j = 0; j < e; ++j)
                        Vec4::min(Vec4::max(line[j] + bias, lo), hi).store(dst + ((size_t)i * g.outputWidth + j) * 4);
                }
                continue;
            }
            // Edge tiles compute the full e x e outputs in scratch and store only the ny x nx that
            // fall inside the output.
            for (int xi = 0; xi < aa; ++xi) d[xi] = Vec4::load(outC + xi * pointC + (size_t)r * mN + c * 4);
            for (int j = 0; j < a; ++j) dstLine<E>(d + j, a, tmp + j, a);         // e x a
            for (int i = 0; i < e; ++i) dstLine<E>(tmp + i * a, 1, o + i * e, 1); // e x e
            const Vec4 bias = Vec4::load(mBias.data() + c * 4);
            float* dst = output + ((size_t)b * oc4 + c) * ohw * 4;
            for (int i = 0; i < ny; ++i)
                for (int j = 0; j < nx; ++j)
                    Vec4::min(Vec4::max(o[i * e + j] + bias, lo), hi)
                        .store(dst + ((size_t)(oy0 + i) * g.outputWidth + ox0 + j) * 4);
        }
        // The epilogue runs only after every channel block of this tile is written. Each call
        // covers one row segment of nx pixels in block c.
        if (post == nullptr) return;
        for (c = 0; c < oc4; ++c) {
            float* dst = output + ((size_t)b * oc4 + c) * ohw * 4;
            for (int i = 0; i < ny; ++i) {
                float* px = dst + ((size_t)(oy0 + i) * g.outputWidth + ox0) * 4;
                post->apply(px, nx, c);
            }
        }
    }

    // mAlpha is mUnit + 2 points per axis. mK and mN are channel counts rounded to multiples of
    // four, and mTile is the number of tiles per chunk.
    int mUnit, mAlpha, mK, mN, mTile;
    // Stays 1 until resize has run.
    int mSlices = 1;
    bool mFused;
    float mLo, mHi;
    // mPackedB holds alpha * alpha packed matrices. mBias has mN entries, and mZeroBias covers
    // whole panels of kGemmNR.
    std::vector<float> mPackedB, mBias, mZeroBias;
};

} // namespace

// unit selects the output tile size; any value other than 2 builds the 4x4 form.
std::unique_ptr<ConvolutionKernel> createWinograd(const ConvParams& p, const float* weight, const float* bias,
                                                  ConvAlgorithm a, int unit, int processorType) {
    return std::unique_ptr<ConvolutionKernel>(new WinogradConvolution(p, weight, bias, a, unit, processorType));
}

} // namespace compute
} // namespace MNN
