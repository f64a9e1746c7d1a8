// Tiled (im2col + packed multiply) convolution, also the 1x1 path with its Strassen split and the
// direct kernel for input layers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ConvolutionCommon.hpp"
#include "SliceGaps.hpp"

namespace MNN {
namespace compute {

namespace {

// Holds the weights prepacked for gemmRun, one packed B per group, and runs each output tile
// through one of four paths. Compact input layers can use a direct kernel. The 1x1 case can use a
// Strassen split. Small single-group maps are cut by output channels, and the rest are cut by row
// tiles. resize() must run before execute(): it stores the geometry, the slice counts and the
// plane sizes that execute() reads.
class TiledConvolution : public ConvolutionKernel {
public:
    // All weight reordering and packing happens here, once. resize() and execute() only read the
    // packed data.
    TiledConvolution(const ConvParams& p, const float* weight, const float* bias, ConvAlgorithm a, int processorType)
        : ConvolutionKernel(p, a, processorType) {
        mName = a == ConvAlgorithm::Strassen1x1 ? "Convolution1x1Strassen"
                : a == ConvAlgorithm::TiledOpt  ? "ConvTiledExecOpt"
                                                : "ConvolutionTiledExecutor";
        mCg = p.inputChannels / p.group;
        mOcg = p.outputChannels / p.group;
        mCg4 = divUp(mCg, 4);
        // Fewer than 4 input channels (image input layers): no pad lanes in the columns.
        mCompact = p.group == 1 && p.inputChannels < 4 && a != ConvAlgorithm::Strassen1x1;
        // Compact rows hold only the real channels, so 3 input channels with a 3x3 kernel give K =
        // 27. The blocked layout would give 1 * 9 * 4 = 36, with 9 of those columns always zero.
        mK = mCompact ? p.inputChannels * p.kernelY * p.kernelX : mCg4 * p.kernelY * p.kernelX * 4;
        // Output columns are rounded up to whole channel blocks, so 10 channels per group give mN
        // = 12.
        mN = roundUp(mOcg, 4);
        // When the activation cannot be folded into the [mLo, mHi] clamp, execute() runs
        // applyBiasActivation over the whole output afterwards.
        mFused = activationAsClamp(p.activation, &mLo, &mHi);
        mOneByOne = a == ConvAlgorithm::Strassen1x1;
        // Each group's packed B is bsize floats, and group g's starts at bsize * g.
        const size_t bsize = gemmPackedBSize(mK, mN);
        mPackedB.resize(bsize * p.group);
        // Per group, the bias is padded to whole panels of kGemmNR columns. resize() zero-fills
        // it, so pad columns and a null bias add zero.
        mBias.resize((size_t)gemmPanelsN(mN) * kGemmNR * p.group);
        const int kk = p.kernelY * p.kernelX;
        const size_t perOc = (size_t)mCg * kk;
        // The packed matrix's columns are the output channels; each channel's weights are put in
        // the order of the im2col row (one row of `ordered`, pad lanes zero), unless already in it.
        const bool inOrder = !mCompact && kk == 1 && mCg % 4 == 0;
        // With a 1x1 kernel and mCg a multiple of 4, each channel's weights [mCg] are already in
        // im2col column order, so no reordered copy is built.
        std::vector<float> ordered(inOrder ? 0 : (size_t)mOcg * mK);
        for (int g = 0; g < p.group; ++g) {
            const float* wg = weight + (size_t)g * mOcg * perOc;
            if (!inOrder) {
                // The buffer is reused for every group. It is value-initialized once, so pad lanes
                // that orderWeights never writes stay zero.
                for (int n = 0; n < mOcg; ++n) orderWeights(wg + n * perOc, ordered.data() + (size_t)n * mK);
                wg = ordered.data();
            }
            // The fourth and fifth arguments are the source strides along K and along the output
            // channels: a channel's row starts perOc or mK floats after the previous one.
            gemmPackB(mK, mOcg, wg, 1, inOrder ? perOc : (size_t)mK, mPackedB.data() + bsize * g);
            if (bias)
                std::copy(bias + g * mOcg, bias + (g + 1) * mOcg,
                          mBias.begin() + (size_t)g * gemmPanelsN(mN) * kGemmNR);
        }
        // Compact layers also keep a second layout, [oc/4][mCg][kk][lane], for the direct row
        // kernel.
        if (mCompact) {
            const int oc4 = divUp(p.outputChannels, 4);
            // Zero-filled, so the lanes past outputChannels in the last block carry zero weight
            // and zero bias. For example, 6 channels leave lanes 2 and 3 of block 1 at zero.
            mDirectW.assign((size_t)oc4 * mCg * kk * 4, 0.f);
            mDirectBias.assign((size_t)oc4 * 4, 0.f);
            for (int oc = 0; oc < p.outputChannels; ++oc) {
                for (int ci = 0; ci < mCg; ++ci)
                    for (int k = 0; k < kk; ++k)
                        mDirectW[(((size_t)(oc / 4) * mCg + ci) * kk + k) * 4 + oc % 4] =
                            weight[((size_t)oc * mCg + ci) * kk + k];
                if (bias) mDirectBias[oc] = bias[oc];
            }
        }
        // Tile rows: keep the packed tile near 64 KB.
        const int mr = mGemm->mr;
        // The budget is 16384 floats of packed left matrix, divided by K, rounded down to a
        // multiple of mr, and kept within [mr, kMaxTile]. For example, mK = 576 with an mr of 6
        // gives 16384 / 576 = 28, rounded down to 24.
        mTile = std::max(mr, std::min(kMaxTile, (16384 / std::max(mK, 1)) / mr * mr));
        // A Strassen split halves the tile rows: keep whole micro-kernel panels after halving.
        if (mOneByOne) mTile = std::max(mTile, 4 * mr);
    }

    // Returns the workspace size in floats, or -1 for an unusable geometry. It also chooses
    // between the row-tile cut and the column cut for the given thread count.
    long resize(const ConvGeometry& g, int threads) override {
        // Any empty extent is rejected before the geometry is stored.
        if (g.batch <= 0 || g.inputHeight <= 0 || g.inputWidth <= 0 || g.outputHeight <= 0 || g.outputWidth <= 0)
            return -1;
        // The 1x1 path reads the input at the output's pixel positions.
        if (mOneByOne && (g.outputHeight != g.inputHeight || g.outputWidth != g.inputWidth)) return -1;
        // execute() and every row helper read this stored geometry, not the parameters passed at
        // construction.
        mGeom = g;
        // M counts every output pixel of every image. These are the rows of the im2col matrix.
        const long m = (long)g.batch * g.outputHeight * g.outputWidth;
        // Tiles are rounded up, so the last tile may hold fewer than mTile rows.
        const long tiles = (m + mTile - 1) / mTile;
        // Small maps, whose few row tiles do not share evenly over the threads: cut the output
        // channels instead, one part of the B panels per thread over every row tile, so each
        // thread also reads only its part of the weights; but only into parts that each carry
        // more work than waking a thread costs.
        mColParts = 1;
        // The column cut only covers a single group with blocked rows. Grouped and compact layers
        // always use row tiles.
        if (threads > 1 && mParams.group == 1 && !mCompact) {
            constexpr long kColumnPartWork = 1L << 17; // multiply-adds
            // Work is counted in multiply-adds, so each column part must carry at least
            // kColumnPartWork of them.
            const long work = m * (long)mN * (long)mK;
            const long panels = gemmPanelsN(mN);
            // The number of parts is limited by the panel count, the thread count and the work
            // budget. A result below 2 leaves colShare at 0, so the row cut is kept.
            const long parts = std::min<long>({panels, (long)threads, work / kColumnPartWork});
            // Share of the threads' time spent working under either cut (1 = even): the busiest
            // slice has a whole number of row tiles, or of panels.
            const long rowsPerSlice = std::min(m, ((tiles + threads - 1) / threads) * mTile);
            const double rowShare = (double)m / ((double)threads * rowsPerSlice);
            // The same measure for a whole number of panels per part.
            const double colShare =
                parts > 1 ? (double)panels / ((double)threads * ((panels + parts - 1) / parts)) : 0.0;
            // The column cut is chosen only when it beats the row cut by more than 0.1. For
            // example, M = 49, mTile 64 and 4 threads give one tile and rowShare 49 / (4 * 49) =
            // 0.25. With 32 panels split into 4 parts, colShare = 32 / (4 * 8) = 1.0, so mColParts
            // becomes 4.
            if (colShare > rowShare + 0.1) mColParts = (int)parts;
        }
        // Under the column cut, slice s runs part s of every row tile.
        mSlices = mColParts > 1 ? mColParts : (int)std::max(1L, std::min((long)std::max(threads, 1), tiles));
        // Each slice gets one slot of slotSize() floats at a sliceStride() pitch.
        const size_t tiled = sliceStride(slotSize()) * mSlices;
        // The padded plane must cover the top pad plus the input, and every row the kernel reaches
        // from the last output row.
        mPlaneH = std::max(g.inputHeight + mParams.padY,
                           (g.outputHeight - 1) * mParams.strideY + (mParams.kernelY - 1) * mParams.dilateY + 1);
        // The direct kernel is only taken for strideX 1, so the width covers outputWidth plus the
        // dilated kernel span.
        mPlaneW = std::max(g.inputWidth + mParams.padX, g.outputWidth + (mParams.kernelX - 1) * mParams.dilateX);
        // Padded single-channel planes for every image and channel, used only on the direct path.
        const size_t direct = mCompact ? sliceStride((size_t)g.batch * mCg * mPlaneH * mPlaneW) : 0;
        // The larger of the two sizes is returned, because execute() picks its path from the width
        // and the available kernel. A compact layer can still fall back to the tiled path.
        return (long)std::max(tiled, direct);
    }

    // The workspace must be at least what resize() returned for the same geometry.
    void execute(const float* input, float* output, float* workspace, const Parallel& parallel,
                 const Epilogue* post) const override {
        const auto& g = mGeom;
        const int plane = g.outputHeight * g.outputWidth;
        const int M = g.batch * plane;
        const int tiles = (M + mTile - 1) / mTile;
        // Slices are clamped again to the threads actually given, which may be fewer than resize()
        // planned for. It never exceeds mSlices, whose slots the workspace was sized for.
        const int slices = std::max(1, std::min(mSlices, std::min(parallel.threads, tiles)));
        // The direct kernel needs compact rows, unit x stride and a row of at least 16 outputs.
        if (mCompact && mParams.strideX == 1 && g.outputWidth >= 16 && directConvAvailable(*mGemm)) {
            runDirect(input, output, workspace, parallel, post);
        } else if (mColParts > 1) {
            const int panels = gemmPanelsN(mN);
            const int perPart = (panels + mColParts - 1) / mColParts;
            // Tasks are numbered part-major: task = part * tiles + tile.
            const int tasks = tiles * mColParts;
            const int taskSlices = std::max(1, std::min(mSlices, std::min(parallel.threads, tasks)));
            // This object is kept alive over the whole loop, covering taskSlices slots of
            // slotSize() floats.
            const SliceGaps gaps(workspace, slotSize(), taskSlices);
            // Part-major: a slice's own run is one part's row tiles in order.
            forEachClaimed(parallel, taskSlices, tasks, [&](int s, int task) {
                // Each slice works in its own slot. tmp is only used by grouped layers, so it is
                // unused here.
                float* packA = workspace + sliceStride(slotSize()) * s;
                float* tmp = packA + (size_t)mTile * mK;
                // Rounding perPart up can leave trailing parts empty. With 9 panels and 4 parts,
                // perPart is 3 and part 3 starts at panel 9, so those tasks are skipped.
                const int j0 = (task / tiles) * perPart;
                if (j0 < panels)
                    runTile(input, output, packA, tmp, post, task % tiles, j0, std::min(panels, j0 + perPart));
            });
        } else {
            const SliceGaps gaps(workspace, slotSize(), slices);
            // Each claimed tile t is written by exactly one slice s, which uses slot s.
            forEachClaimed(parallel, slices, tiles, [&](int s, int t) {
                float* packA = workspace + sliceStride(slotSize()) * s;
                runTile(input, output, packA, packA + (size_t)mTile * mK, post, t);
            });
        }
        // Bias and clamp were already applied in the gemm, so only the activation the clamp could
        // not express is left for this pass.
        if (!mFused)
            applyBiasActivation(output, g.batch, mParams.outputChannels, plane, nullptr, mParams.activation, parallel);
    }

    // The Strassen operands are built at most once. This needs a 1x1 single-group layer whose K
    // and N halves are whole channel blocks (a multiple of 8 each) and reach the threshold.
    void setStrassenMinimum(int channels) override {
        // The new threshold is always stored, so usesStrassen() can turn the split off later
        // without freeing the operands.
        mStrassenMin = channels;
        if (mStrassenB.empty() && mOneByOne && mParams.group == 1 && mK % 8 == 0 && mN % 8 == 0 && mK >= channels &&
            mN >= channels)
            prepareStrassen();
    }
    bool usesStrassen() const override {
        // The threshold is checked again on every call, because setStrassenMinimum may have raised
        // it after the operands were built.
        return !mStrassenB.empty() && mK >= mStrassenMin && mN >= mStrassenMin && mParams.inputChannels % 4 == 0;
    }

private:
    // Weights of one output channel ([mCg][kernelY][kernelX]) in im2col row order: column
    // (c4 * kk + k) * 4 + lane, or k * mCg + c for the compact rows.
    void orderWeights(const float* w, float* row) const {
        // kk is the number of taps per channel.
        const int kk = mParams.kernelY * mParams.kernelX;
        if (mCompact) {
            // Compact rows are tap-major: [mCg][kk] is transposed to [kk][mCg], so weight (c, k)
            // lands at column k * mCg + c.
            transposeMatrix(mCg, kk, w, kk, row, mCg);
            return;
        }
        // Each block of up to 4 channels is transposed from [lanes][kk] to [kk][4]. A partial last
        // block writes only its real lanes.
        for (int c4 = 0; c4 < mCg4; ++c4)
            transposeMatrix(std::min(4, mCg - c4 * 4), kk, w + (size_t)c4 * 4 * kk, kk, row + (size_t)c4 * kk * 4, 4);
    }

    // One level of Strassen's scheme over the tile: A = [A11 A12; A21 A22] (rows halved, input
    // channels halved), B likewise; the seven right-hand operands are combined once, from the
    // packed weights, when the split is turned on.
    void prepareStrassen() {
        // K and N are split into halves. setStrassenMinimum only builds the operands when both are
        // multiples of 8, so each half is a whole number of channel blocks.
        const int k2 = mK / 2, n2 = mN / 2;
        // Reads element (row, col) of group 0's packed B. The packed B is stored as panels of
        // kGemmNR columns, each panel holding mK rows of kGemmNR floats. (bi, bj) picks the
        // quadrant.
        auto at = [&](int bi, int bj, int k, int n) {
            const int row = bi * k2 + k, col = bj * n2 + n;
            return mPackedB[(size_t)(col / kGemmNR) * mK * kGemmNR + (size_t)row * kGemmNR + col % kGemmNR];
        };
        const size_t bsize = gemmPackedBSize(k2, n2);
        // Seven packed k2 x n2 operands are stored one after another, bsize floats apart.
        mStrassenB.assign(bsize * 7, 0.f);
        std::vector<float> t((size_t)k2 * n2);
        // T1 = B11+B22, B11, B12-B22, B21-B11, B22, B11+B12, B21+B22
        for (int op = 0; op < 7; ++op) {
            for (int k = 0; k < k2; ++k)
                for (int n = 0; n < n2; ++n) {
                    const float b11 = at(0, 0, k, n), b12 = at(0, 1, k, n), b21 = at(1, 0, k, n), b22 = at(1, 1, k, n);
                    const float v[7] = {b11 + b22, b11, b12 - b22, b21 - b11, b22, b11 + b12, b21 + b22};
                    t[(size_t)k * n2 + n] = v[op];
                }
            // t is row-major [k2][n2], so the stride along K is n2 and along N is 1.
            gemmPackB(k2, n2, t.data(), n2, 1, mStrassenB.data() + bsize * op);
        }
        // The seven products get zero bias. The real bias is added once, when the quadrants are
        // combined.
        mStrassenZero.assign((size_t)gemmPanelsN(n2) * kGemmNR, 0.f);
    }

    // A slot must also hold the Strassen buffers when the split is in use.
    size_t slotSize() const { return usesStrassen() ? std::max(perSlice(), strassenFloats()) : perSlice(); }

    size_t strassenFloats() const {
        const size_t h = (mTile + 1) / 2;
        // h is the tile rows halved and rounded up. The terms match runStrassen's layout: A as 2h
        // x K, then five S of h x K/2, then seven products of h x N/2.
        return 2 * h * mK + 5 * h * (mK / 2) + 7 * h * (mN / 2);
    }

    // Computes rows [m0, m0 + rows) for all output channels. It writes them through rowOut, with
    // bias and clamp applied.
    void runStrassen(const float* input, float* const* rowOut, int rows, int m0, float* ws) const {
        const auto& g = mGeom;
        const int plane = g.outputHeight * g.outputWidth;
        // An odd tile gets a zero pad row: rows = 63 gives h = 32, and A row 63 is zeroed.
        const int h = (rows + 1) / 2, k2 = mK / 2, n2 = mN / 2;
        float* A = ws;                      // [2h][K]
        float* S = A + (size_t)2 * h * mK;  // 5 x [h][K/2]
        float* Mp = S + (size_t)5 * h * k2; // 7 x [h][N/2]
        const size_t sSize = (size_t)h * k2, mSize = (size_t)h * n2;
        // The split only runs for 1x1 layers with inputChannels a multiple of 4, so K is exactly
        // the channel count and K/4 is the block count.
        const int ic4 = mK / 4;
        // This gathers each output pixel's channel blocks, which sit plane * 4 floats apart in the
        // input, into one contiguous row of A.
        for (int r = 0; r < 2 * h; ++r) {
            float* d = A + (size_t)r * mK;
            if (r >= rows) {
                std::memset(d, 0, sizeof(float) * mK);
                continue;
            }
            const int m = m0 + r, b = m / plane, q = m % plane;
            const float* src = input + ((size_t)b * ic4 * plane + q) * 4;
            for (int c = 0; c < ic4; ++c) std::memcpy(d + c * 4, src + (size_t)c * plane * 4, sizeof(float) * 4);
        }
        // The rows are halved: row r of the top half pairs with row h + r of the bottom half. The
        // K halves give a11/a12 and a21/a22.
        for (int r = 0; r < h; ++r) {
            const float* top = A + (size_t)r * mK;
            const float* bot = A + (size_t)(h + r) * mK;
            for (int k = 0; k < k2; ++k) {
                const float a11 = top[k], a12 = top[k2 + k], a21 = bot[k], a22 = bot[k2 + k];
                S[0 * sSize + (size_t)r * k2 + k] = a11 + a22;
                S[1 * sSize + (size_t)r * k2 + k] = a21 + a22;
                S[2 * sSize + (size_t)r * k2 + k] = a11 + a12;
                S[3 * sSize + (size_t)r * k2 + k] = a21 - a11;
                S[4 * sSize + (size_t)r * k2 + k] = a12 - a22;
            }
        }
        // Left operands of M1..M7: S1, S2, A11, A22, S3, S4, S5.
        const float* left[7] = {S, S + sSize, A, A + (size_t)h * mK + k2, S + 2 * sSize, S + 3 * sSize, S + 4 * sSize};
        // A11 and A22 are read straight from A, so their row stride is the full K. The S operands
        // are packed at K/2.
        const size_t lda[7] = {(size_t)k2, (size_t)k2, (size_t)mK, (size_t)mK, (size_t)k2, (size_t)k2, (size_t)k2};
        const size_t bsize = gemmPackedBSize(k2, n2);
        // The products are left unclamped. Only the combined sums may be clamped.
        const float inf = std::numeric_limits<float>::infinity();
        std::array<float*, kMaxTile> out;
        for (int op = 0; op < 7; ++op) {
            // Each product is written row-major into its own h x n2 region of Mp.
            for (int r = 0; r < h; ++r) out[r] = Mp + op * mSize + (size_t)r * n2;
            gemmRun(*mGemm, h, n2, k2, left[op], lda[op], 4, mStrassenB.data() + bsize * op, out.data(), 4,
                    mStrassenZero.data(), -inf, inf);
        }
        const float* M1 = Mp;
        const float* M2 = Mp + mSize;
        const float* M3 = Mp + 2 * mSize;
        const float* M4 = Mp + 3 * mSize;
        const float* M5 = Mp + 4 * mSize;
        const float* M6 = Mp + 5 * mSize;
        const float* M7 = Mp + 6 * mSize;
        const size_t blockStride = (size_t)plane * 4;
        // Adds the bias, clamps, and stores channel n in its NC4HW4 block of the pixel.
        auto put = [&](float* rowBase, int n, float v) {
            v += mBias[n];
            rowBase[(size_t)(n / 4) * blockStride + n % 4] = std::min(std::max(v, mLo), mHi);
        };
        for (int r = 0; r < h; ++r) {
            const size_t o = (size_t)r * n2;
            for (int n = 0; n < n2; ++n) {
                // The top quadrants are C11 = M1 + M4 - M5 + M7 and C12 = M3 + M5.
                put(rowOut[r], n, M1[o + n] + M4[o + n] - M5[o + n] + M7[o + n]);
                put(rowOut[r], n2 + n, M3[o + n] + M5[o + n]);
                // Bottom rows exist only when h + r is below the real row count. The zero pad row
                // of an odd tile is never stored.
                if (h + r < rows) {
                    put(rowOut[h + r], n, M2[o + n] + M4[o + n]);
                    put(rowOut[h + r], n2 + n, M1[o + n] - M2[o + n] + M3[o + n] + M6[o + n]);
                }
            }
        }
    }

    // Runs in two phases. First every padded plane row is built, in contiguous ranges per slice.
    // Then the output rows are computed, and they read those finished planes.
    void runDirect(const float* input, float* output, float* planes, const Parallel& parallel,
                   const Epilogue* post) const {
        const auto& g = mGeom;
        const int fillRows = g.batch * mCg * mPlaneH;
        // One slot spans all planes of all images and channels.
        const SliceGaps gaps(planes, (size_t)fillRows * mPlaneW, 1);
        const int slices = std::max(1, std::min(parallel.threads, fillRows));
        parallel.run(slices, [&](int s) {
            // Each slice fills a contiguous range of rows; the last range may be shorter.
            const int per = (fillRows + slices - 1) / slices;
            for (int row = s * per; row < std::min(fillRows, (s + 1) * per); ++row)
                fillDirectPlaneRow(input, planes, row);
        });
        forEachRowClaimed(parallel, g.batch * g.outputHeight, g.outputWidth,
                          [&](int row) { runDirectRow(planes, output, row, post); });
    }

    // Row `row` (over batch, channel, plane row) of the zero-padded single-channel input planes
    // the direct kernel reads.
    void fillDirectPlaneRow(const float* input, float* planes, int row) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int ihw = g.inputHeight * g.inputWidth;
        const size_t planeSize = (size_t)mPlaneH * mPlaneW;
        // For example, with mPlaneH 226 and mCg 3, row 700 gives y = 22, bc = 3, c = 0 and b = 1.
        const int y = row % mPlaneH, bc = row / mPlaneH, c = bc % mCg, b = bc / mCg;
        float* d = planes + (size_t)bc * planeSize + (size_t)y * mPlaneW;
        const int iy = y - p.padY;
        // Rows above or below the input are the zero pad, written whole.
        if (iy < 0 || iy >= g.inputHeight) {
            std::memset(d, 0, sizeof(float) * mPlaneW);
            return;
        }
        // Compact layers have fewer than 4 channels, so each image has a single block and channel
        // c is lane c of it.
        const float* src = input + ((size_t)b * divUp(p.inputChannels, 4) * ihw + (size_t)iy * g.inputWidth) * 4 + c;
        for (int x = 0; x < mPlaneW; ++x) {
            const int ix = x - p.padX;
            // Columns left of padX or past the input width are the zero pad.
            d[x] = ix >= 0 && ix < g.inputWidth ? src[(size_t)ix * 4] : 0.f;
        }
    }

    // Output row `row` (over batch, output row) of every channel block by the direct kernel.
    void runDirectRow(const float* planes, float* output, int row, const Epilogue* post) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int plane = g.outputHeight * g.outputWidth;
        const size_t planeSize = (size_t)mPlaneH * mPlaneW;
        const int oc4 = divUp(p.outputChannels, 4);
        const int b = row / g.outputHeight, oy = row % g.outputHeight;
        DirectRowArgs a;
        a.planes = planes + (size_t)b * mCg * planeSize;
        a.channels = mCg;
        a.planeHeight = mPlaneH;
        a.planeWidth = mPlaneW;
        // The planes already include the top pad, so output row oy starts at plane row oy *
        // strideY.
        a.planeRow = oy * p.strideY;
        a.kernelY = p.kernelY;
        a.kernelX = p.kernelX;
        a.dilateY = p.dilateY;
        a.dilateX = p.dilateX;
        a.weight = mDirectW.data();
        a.bias = mDirectBias.data();
        a.outBlocks = oc4;
        // Points at pixel (oy, 0) of block 0. Further blocks are outBlockStride floats on.
        a.output = output + ((size_t)b * oc4 * plane + (size_t)oy * g.outputWidth) * 4;
        a.outBlockStride = (size_t)plane * 4;
        a.outputWidth = g.outputWidth;
        a.lo = mLo;
        a.hi = mHi;
        // Writes every channel block of the row with bias and clamp applied. The epilogue then
        // runs block by block over outputWidth pixels.
        directConvRowAvx2(a);
        if (post)
            for (int blk = 0; blk < oc4; ++blk) post->apply(a.output + blk * a.outBlockStride, g.outputWidth, blk);
    }

    // The epilogue over output rows [0, rows) (rowOut: each row's pixel in block blk0), blocks
    // [blk0 + first, blk0 + first + blocks); rows that follow each other in memory go as one run.
    void postRows(float* const* rowOut, int rows, int blk0, int blocks, const Epilogue* post, int first = 0) const {
        // Consecutive pixels of one image sit 4 floats apart within a block. A run of n such rows
        // therefore goes to apply() as one call. A tile that crosses an image boundary is split
        // into two runs.
        const size_t blockStride = (size_t)mGeom.outputHeight * mGeom.outputWidth * 4;
        for (int r = 0; r < rows;) {
            int n = 1;
            while (r + n < rows && rowOut[r + n] == rowOut[r] + (size_t)n * 4) ++n;
            for (int blk = first; blk < first + blocks; ++blk)
                post->apply(rowOut[r] + blk * blockStride, n, blk0 + blk);
            r += n;
        }
    }

    // The epilogue over the rows of one gemmRun(), panel by panel.
    struct PostPanel {
        // Bundles what postRows needs, so gemmRun can call it through a plain function pointer and
        // context.
        const TiledConvolution* self;
        float* const* rowOut;
        int rows, blk0;
        const Epilogue* post;
        // Called by gemmRun once a panel is finished. The panel's first block is panel * 4
        // relative to blk0.
        static void call(const void* context, int panel, int blocks) {
            const auto* p = static_cast<const PostPanel*>(context);
            p->self->postRows(p->rowOut, p->rows, p->blk0, blocks, p->post, panel * 4);
        }
    };

    // The packed left tile, plus for grouped layers an mTile x mN buffer that runTile writes each
    // group's result into.
    size_t perSlice() const { return (size_t)mTile * mK + (mParams.group > 1 ? (size_t)mTile * mN : 0); }

    // Rows m0 .. m0 + rows - 1 of a compact layer's im2col matrix (CN input channels, column
    // (ky * kernelX + kx) * CN + c), a run of output columns at a time; taps inside the image copy the
    // pixel's CN values straight. KX > 0: that kernel width at dilation 1.
    template <int CN, int KX>
    void compactRows(const float* input, int m0, int rows, float* packA) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        // KX > 0 fixes the kernel width at compile time. Dilation along x is then taken as 1.
        const int kX = KX > 0 ? KX : p.kernelX, kY = p.kernelY;
        const int W = g.inputWidth, H = g.inputHeight, OW = g.outputWidth, plane = g.outputHeight * OW;
        const int strideX = p.strideX, dilateX = KX > 0 ? 1 : p.dilateX, dilateY = p.dilateY;
        const int span = (kX - 1) * dilateX;
        const size_t K = (size_t)mK, dx = (size_t)dilateX * 4;
        for (int r = 0; r < rows;) {
            const int m = m0 + r, b = m / plane, q = m % plane;
            const int oy = q / OW, ox0 = q % OW;
            // The run stops at the end of the output row, so the input y stays the same for all n
            // pixels.
            const int n = std::min(rows - r, OW - ox0);
            const float* inB = input + (size_t)b * H * W * 4;
            const int iy0 = oy * p.strideY - p.padY;
            int ix0 = ox0 * strideX - p.padX;
            float* row = packA + r * K;
            for (int i = 0; i < n; ++i, ix0 += strideX, row += K) {
                // When every tap of this pixel lies inside the row, each kernel row becomes kX
                // plain copies with no bounds checks.
                const bool colsInside = ix0 >= 0 && ix0 + span < W;
                float* d = row;
                for (int ky = 0; ky < kY; ++ky, d += kX * CN) {
                    const int iy = iy0 + ky * dilateY;
                    if (iy < 0 || iy >= H) {
                        std::memset(d, 0, sizeof(float) * kX * CN);
                        continue;
                    }
                    const float* src = inB + (size_t)iy * W * 4;
                    if (colsInside) {
                        const float* sp = src + (size_t)ix0 * 4;
                        // Each tap copies CN floats, the pixel's real channels, from the start of
                        // its single block. Taps are dilateX * 4 floats apart.
                        for (int kx = 0; kx < kX; ++kx) std::memcpy(d + kx * CN, sp + kx * dx, sizeof(float) * CN);
                        continue;
                    }
                    for (int kx = 0; kx < kX; ++kx) {
                        const int ix = ix0 + kx * dilateX;
                        if (ix >= 0 && ix < W)
                            for (int c = 0; c < CN; ++c) d[kx * CN + c] = src[(size_t)ix * 4 + c];
                        else
                            for (int c = 0; c < CN; ++c) d[kx * CN + c] = 0.f;
                    }
                }
            }
            // r advances by the run, so the next pass starts at the next output row or image.
            r += n;
        }
    }

    template <int CN>
    void compactRowsOf(const float* input, int m0, int rows, float* packA) const {
        // A 3-wide kernel at dilation 1 gets the fixed-width instance. Every other shape uses the
        // runtime width.
        if (mParams.kernelX == 3 && mParams.dilateX == 1)
            compactRows<CN, 3>(input, m0, rows, packA);
        else
            compactRows<CN, 0>(input, m0, rows, packA);
    }

    // Rows m0 .. m0 + rows - 1 of the im2col matrix, row-major [rows][mK]; column
    // ((c4 * kernelY + ky) * kernelX + kx) * 4 + lane.
    void im2col(const float* input, int group, int m0, int rows, float* packA) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int ihw = g.inputHeight * g.inputWidth;
        const int plane = g.outputHeight * g.outputWidth;
        const int ic4 = divUp(p.inputChannels, 4);
        const int kw4 = p.kernelX * 4;
        const int cBase = group * mCg;
        // With a single group, the group's channel blocks are the input's own blocks, so whole
        // 4-lane blocks can be copied.
        const bool aligned = p.group == 1;
        const int tailLanes = aligned ? p.inputChannels % 4 : 0; // real lanes of a partial last block
        // Compact layers have at most 3 input channels, so they dispatch on 1, 2 or otherwise 3
        // channels.
        if (mCompact) {
            if (mCg == 1)
                compactRowsOf<1>(input, m0, rows, packA);
            else if (mCg == 2)
                compactRowsOf<2>(input, m0, rows, packA);
            else
                compactRowsOf<3>(input, m0, rows, packA);
            return;
        }
        for (int r = 0; r < rows; ++r) {
            const int m = m0 + r;
            const int b = m / plane, q = m % plane;
            const int oy = q / g.outputWidth, ox = q % g.outputWidth;
            const float* inB = input + (size_t)b * ic4 * ihw * 4;
            float* row = packA + (size_t)r * mK;
            const int iy0 = oy * p.strideY - p.padY, ix0 = ox * p.strideX - p.padX;
            // At dilation 1 and fully inside the row, the kernelX taps are consecutive pixels, so
            // one copy of kernelX * 4 floats fills the whole kernel row.
            const bool rowInside = p.dilateX == 1 && ix0 >= 0 && ix0 + p.kernelX <= g.inputWidth;
            for (int c4 = 0; c4 < mCg4; ++c4) {
                for (int ky = 0; ky < p.kernelY; ++ky) {
                    float* d = row + (size_t)(c4 * p.kernelY + ky) * kw4;
                    const int iy = iy0 + ky * p.dilateY;
                    if (iy < 0 || iy >= g.inputHeight) {
                        std::memset(d, 0, sizeof(float) * kw4);
                        continue;
                    }
                    if (aligned) {
                        const float* src = inB + ((size_t)c4 * ihw + (size_t)iy * g.inputWidth) * 4;
                        if (rowInside) {
                            std::memcpy(d, src + (size_t)ix0 * 4, sizeof(float) * kw4);
                        } else {
                            for (int kx = 0; kx < p.kernelX; ++kx) {
                                const int ix = ix0 + kx * p.dilateX;
                                if (ix >= 0 && ix < g.inputWidth)
                                    std::memcpy(d + kx * 4, src + (size_t)ix * 4, sizeof(float) * 4);
                                else
                                    std::memset(d + kx * 4, 0, sizeof(float) * 4);
                            }
                        }
                        // Lanes past inputChannels in the last block are cleared, so those columns
                        // are exactly zero whatever the input's pad lanes hold.
                        if (tailLanes && c4 == ic4 - 1)
                            for (int kx = 0; kx < p.kernelX; ++kx)
                                for (int l = tailLanes; l < 4; ++l) d[kx * 4 + l] = 0.f;
                        continue;
                    }
                    // Grouped layers gather lane by lane, because a group's channels need not
                    // start on a block boundary.
                    for (int kx = 0; kx < p.kernelX; ++kx) {
                        const int ix = ix0 + kx * p.dilateX;
                        const bool ok = ix >= 0 && ix < g.inputWidth;
                        const size_t pix = (size_t)iy * g.inputWidth + ix;
                        for (int l = 0; l < 4; ++l) {
                            const int ci = c4 * 4 + l;
                            float v = 0.f;
                            // For example, with mCg 6, group 1 has cBase 6, and lane ci 5 reads
                            // channel 11: block 2, lane 3. Lanes past mCg and taps outside the
                            // image are zero.
                            if (ok && ci < mCg) {
                                const int c = cBase + ci;
                                v = inB[((size_t)(c / 4) * ihw + pix) * 4 + c % 4];
                            }
                            d[kx * 4 + l] = v;
                        }
                    }
                }
            }
        }
    }

    // Row tile t; with a panel range [j0, j1) only those output channels (single group only); then
    // the epilogue over what the tile wrote.
    void runTile(const float* input, float* output, float* packA, float* tmp, const Epilogue* post, int t, int j0 = 0,
                 int j1 = -1) const {
        const auto& p = mParams;
        const auto& g = mGeom;
        const int plane = g.outputHeight * g.outputWidth;
        const int M = g.batch * plane;
        const int m0 = t * mTile;
        // The last tile holds only the rows left over, M - m0.
        const int rows = std::min(mTile, M - m0);
        const int oc4 = divUp(p.outputChannels, 4);
        std::array<float*, kMaxTile> rowOut;
        const size_t bsize = gemmPackedBSize(mK, mN);
        const size_t biasStride = (size_t)gemmPanelsN(mN) * kGemmNR;
        if (p.group == 1) {
            const bool part = j1 >= 0;
            const int col0 = j0 * kGemmNR;
            // A panel range covers columns [j0 * kGemmNR, j1 * kGemmNR), clipped to mN. Without a
            // range, all mN columns are computed.
            const int ncols = part ? std::min(mN, j1 * kGemmNR) - col0 : mN;
            const float* packedB = mPackedB.data() + (size_t)j0 * mK * kGemmNR;
            const float* bias = mBias.data() + col0;
            for (int r = 0; r < rows; ++r) {
                const int m = m0 + r, b = m / plane, q = m % plane;
                // Each row's pointer already includes the first output block of the column range.
                // gemmRun writes further blocks at plane * 4 strides.
                rowOut[r] = output + ((size_t)b * oc4 * plane + q) * 4 + (size_t)(col0 / 4) * plane * 4;
            }
            // The split only runs over the full column range, so it is never used under the column
            // cut.
            if (usesStrassen() && !part) {
                runStrassen(input, rowOut.data(), rows, m0, packA);
                if (post) postRows(rowOut.data(), rows, col0 / 4, ncols / 4, post);
                return;
            }
            // The epilogue goes over each panel of output channels right after it is written.
            if (mOneByOne && p.inputChannels % 4 == 0 && (plane >= mTile || g.batch == 1)) {
                // 1x1 on large images: the input itself is the left matrix, one image at a time.
                // Small images (batches of 1x1 features) are gathered below so rows span images.
                const int ic4 = mCg4;
                // Each run stays within one image. There the input pixels are 4 floats apart and
                // the channel blocks plane * 4 apart, so the input is passed as A without copying.
                for (int r = 0; r < rows;) {
                    const int m = m0 + r, b = m / plane, q = m % plane;
                    // n is clipped at the image end. With plane 4096 and mTile 64, a tile never
                    // crosses images.
                    const int n = std::min(rows - r, plane - q);
                    const float* a = input + ((size_t)b * ic4 * plane + q) * 4;
                    const PostPanel ctx{this, rowOut.data() + r, n, col0 / 4, post};
                    const GemmPanelDone done{PostPanel::call, &ctx};
                    gemmRun(*mGemm, n, ncols, mK, a, 4, (size_t)plane * 4, packedB, rowOut.data() + r,
                            (size_t)plane * 4, bias, mLo, mHi, post ? &done : nullptr);
                    r += n;
                }
            } else {
                // All other cases build the tile's im2col rows in packA first. Each row is mK
                // floats with blocks 4 floats apart.
                im2col(input, 0, m0, rows, packA);
                const PostPanel ctx{this, rowOut.data(), rows, col0 / 4, post};
                const GemmPanelDone done{PostPanel::call, &ctx};
                gemmRun(*mGemm, rows, ncols, mK, packA, mK, 4, packedB, rowOut.data(), (size_t)plane * 4, bias, mLo,
                        mHi, post ? &done : nullptr);
            }
            return;
        }
        // Grouped layers first write each group's result into tmp, with rows of mN floats. Only
        // the group's real channels are then scattered into the output.
        for (int r = 0; r < rows; ++r) rowOut[r] = tmp + (size_t)r * mN;
        for (int grp = 0; grp < p.group; ++grp) {
            im2col(input, grp, m0, rows, packA);
            // This uses group grp's packed weights and its padded bias slice.
            gemmRun(*mGemm, rows, mN, mK, packA, mK, 4, mPackedB.data() + bsize * grp, rowOut.data(), 4,
                    mBias.data() + biasStride * grp, mLo, mHi);
            for (int r = 0; r < rows; ++r) {
                const int m = m0 + r, b = m / plane, q = m % plane;
                float* outB = output + ((size_t)b * oc4 * plane + q) * 4;
                for (int n = 0; n < mOcg; ++n) {
                    const int oc = grp * mOcg + n;
                    outB[(size_t)(oc / 4) * plane * 4 + oc % 4] = tmp[(size_t)r * mN + n];
                }
            }
        }
        // The scatter never touches the last block's pad lanes, so they are zeroed here
        // explicitly.
        if (p.outputChannels % 4) {
            for (int r = 0; r < rows; ++r) {
                const int m = m0 + r, b = m / plane, q = m % plane;
                float* last = output + ((size_t)(b * oc4 + oc4 - 1) * plane + q) * 4;
                for (int l = p.outputChannels % 4; l < 4; ++l) last[l] = 0.f;
            }
        }
        // For grouped layers, the epilogue runs once over all blocks after every group is written.
        if (post) {
            for (int r = 0; r < rows; ++r) {
                const int m = m0 + r, b = m / plane, q = m % plane;
                rowOut[r] = output + ((size_t)b * oc4 * plane + q) * 4;
            }
            postRows(rowOut.data(), rows, 0, oc4, post);
        }
    }

    // mCg and mOcg are channels per group, mCg4 is mCg in blocks, mK and mN are the gemm depth and
    // width, and mTile is the number of rows per tile.
    int mCg, mOcg, mCg4, mK, mN, mTile;
    int mSlices = 1, mColParts = 1;
    bool mFused, mOneByOne, mCompact = false;
    int mPlaneH = 0, mPlaneW = 0;
    // The Strassen threshold; setStrassenMinimum can replace it.
    int mStrassenMin = kStrassenMinChannels;
    std::vector<float> mDirectW, mDirectBias, mStrassenB, mStrassenZero;
    // Clamp bounds for the fused activation, used by gemmRun, the direct kernel and runStrassen.
    float mLo, mHi;
    std::vector<float> mPackedB, mBias;
};

} // namespace

// The caller owns the returned kernel and must call resize() before execute().
std::unique_ptr<ConvolutionKernel> createTiled(const ConvParams& p, const float* weight, const float* bias,
                                               ConvAlgorithm a, int processorType) {
    return std::unique_ptr<ConvolutionKernel>(new TiledConvolution(p, weight, bias, a, processorType));
}

} // namespace compute
} // namespace MNN
