#pragma once
// Float convolution kernels on the NC4HW4 layout ([N][ceil(C/4)][H][W][4], pad lanes zero).
//
// Use: createConvolution() once (packs the weights), resize() whenever the spatial size changes
// (returns the workspace the caller must provide), run() per inference.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Epilogue.hpp"
#include "Gemm.hpp"
#include "Parallel.hpp"

namespace MNN {
namespace compute {

// Below this many input and output channels a 1x1 convolution is one plain multiply: the
// matrix additions of a Strassen split cost more than the saved eighth of the products.
// engine_bench's BM_Strassen1x1 found no size up to 2048 channels where the split pays on an
// AVX2 host, so by default it stays off; setStrassenMinimum() turns it on.
constexpr int kStrassenMinChannels = 1 << 20;

enum class Activation { None, Relu, Relu6, HardSigmoid, HardSwish };

struct ConvParams {
    int inputChannels = 0;
    int outputChannels = 0;
    int kernelY = 1, kernelX = 1;
    int strideY = 1, strideX = 1;
    int dilateY = 1, dilateX = 1;
    int padY = 0, padX = 0;          // top and left padding
    int padBottom = 0, padRight = 0; // bottom and right padding the output extents reach into
    int group = 1;
    Activation activation = Activation::None;
};

struct ConvGeometry {
    int batch = 1;
    int inputHeight = 0, inputWidth = 0;
    int outputHeight = 0, outputWidth = 0;
};

enum class ConvAlgorithm {
    Auto,
    Tiled,       // im2col + matrix multiply, any shape ("ConvolutionTiledExecutor")
    TiledOpt,    // groups of 1: im2col + matrix multiply, or a direct kernel for inputs with
                 // fewer than 4 channels ("ConvTiledExecOpt")
    Strassen1x1, // 1x1, stride 1, no pad on any side, groups of 1 ("Convolution1x1Strassen")
    Winograd,    // 3x3 stride 1, F(2x2, 3x3) or F(4x4, 3x3) ("ConvolutionWinograd_F(...)")
    Conv3x3,     // 3x3 stride 1, F(2x2, 3x3), picked when the cost rule prefers the small tile
                 // ("Convolution3x3")
    Depthwise,   // group == input channels == output channels (name stays "NULL")
};

class ConvolutionKernel {
public:
    virtual ~ConvolutionKernel() = default;
    // The execution name the engine gives this convolution.
    const std::string& name() const { return mName; }
    ConvAlgorithm algorithm() const { return mAlgorithm; }
    const ConvParams& params() const { return mParams; }
    // Checks the geometry and returns the workspace floats needed for up to `threads` slices,
    // or -1 when the geometry does not fit the parameters.
    virtual long resize(const ConvGeometry& geometry, int threads) = 0;
    // input/output in NC4HW4; workspace of the size resize() returned. threads of `parallel`
    // must not exceed the count given to resize().
    void run(const float* input, float* output, float* workspace, const Parallel& parallel) const {
        execute(input, output, workspace, parallel, nullptr);
    }
    // Whether runWithEpilogue() may be used: the activation is none or a clamp.
    bool acceptsEpilogue() const;
    // run() that then applies `post` (over outputChannels channels) to each output tile while it
    // is still in cache: the element-wise ops after the convolution (a PReLU, a scale, a
    // hard-swish chain). Only when acceptsEpilogue(); null is run().
    void runWithEpilogue(const float* input, float* output, float* workspace, const Parallel& parallel,
                         const Epilogue* post) const {
        execute(input, output, workspace, parallel, post);
    }
    // Forces a matrix-multiply kernel (tests).
    void setGemmKernel(const GemmKernel& k) { mGemm = &k; }
    // 1x1 only: smallest input and output channel count split by Strassen's scheme (default
    // kStrassenMinChannels). Call before resize().
    virtual void setStrassenMinimum(int channels) { (void)channels; }
    // Whether the run splits the multiply by Strassen's scheme.
    virtual bool usesStrassen() const { return false; }

protected:
    // The run; post null or as runWithEpilogue() takes it.
    virtual void execute(const float* input, float* output, float* workspace, const Parallel& parallel,
                         const Epilogue* post) const = 0;
    ConvolutionKernel(const ConvParams& p, ConvAlgorithm a, int processorType)
        : mParams(p), mAlgorithm(a), mGemm(&gemmSelect(processorType)) {}
    ConvParams mParams;
    ConvAlgorithm mAlgorithm;
    const GemmKernel* mGemm;
    std::string mName;
    ConvGeometry mGeom;
};

// Checks the parameters; false with a message in *error when they do not fit.
bool checkConvParams(const ConvParams& p, std::string* error);
// The algorithm picked for these parameters and (optionally known) output size.
ConvAlgorithm chooseConvolution(const ConvParams& p, int outputHeight, int outputWidth);
// Best Winograd output tile, 2 or 4, by operation count (0: the tiled path is cheaper).
int chooseWinogradUnit(const ConvParams& p, int outputHeight, int outputWidth);
// Whether an algorithm supports these parameters.
bool convolutionSupports(ConvAlgorithm a, const ConvParams& p);

// weight: [outputChannels][inputChannels / group][kernelY][kernelX]; bias: outputChannels or null.
// algorithm Auto chooses; a forced algorithm that does not fit gives null. winogradUnit 0 chooses.
std::unique_ptr<ConvolutionKernel> createConvolution(const ConvParams& p, const float* weight, const float* bias,
                                                     ConvAlgorithm algorithm, int outputHeight, int outputWidth,
                                                     int processorType = 0, std::string* error = nullptr,
                                                     int winogradUnit = 0);

// Adds bias per channel and applies the activation in place on an NC4HW4 tensor.
void applyBiasActivation(float* data, int batch, int channels, int plane, const float* bias, Activation act,
                         const Parallel& parallel);
// dst = max(x, 0) + min(x, 0) * slope for `count` consecutive NC4HW4 pixels x of one channel block
// (slope4: the block's four slopes); dst may be src. PReLU computes through this too.
void applySlopes(const float* src, float* dst, size_t count, const float* slope4);
// Clamp bounds of the activations the matrix multiply applies itself.
bool activationAsClamp(Activation act, float* lo, float* hi);

// Layout helpers (tests, benchmarks).
void nchwToNc4hw4(const float* src, float* dst, int batch, int channels, int plane);
void nc4hw4ToNchw(const float* src, float* dst, int batch, int channels, int plane);
// Reference convolution on NCHW.
void convolutionNaive(const ConvParams& p, const ConvGeometry& g, const float* input, const float* weight,
                      const float* bias, float* output);

// InnerProduct: output[b][oc] = input[b][:] . weight[oc][:] + bias, through the packed multiply.
class InnerProduct {
public:
    InnerProduct(int inputCount, int outputCount, const float* weight, const float* bias, Activation act,
                 int processorType = 0);
    size_t workspaceSize(int batch, int threads) const { return mMatMul.workspaceSize(batch, threads); }
    void run(int batch, const float* input, float* output, float* workspace, const Parallel& parallel) const;
    MatMul& matmul() { return mMatMul; }

private:
    MatMul mMatMul;
    Activation mAct;
};

} // namespace compute
} // namespace MNN
