// Checks convolution parameters and picks the algorithm for a layer.
#include <string>

#include "ConvolutionCommon.hpp"

namespace MNN {
namespace compute {

// Checks run in this order and only the first failure is reported; error may be null, so callers
// such as convolutionSupports() use it as a plain test.
bool checkConvParams(const ConvParams& p, std::string* error) {
    auto fail = [&](const char* m) {
        if (error) *error = m;
        return false;
    };
    if (p.inputChannels <= 0 || p.outputChannels <= 0) return fail("channel counts must be positive");
    if (p.kernelX <= 0 || p.kernelY <= 0) return fail("kernel size must be positive");
    if (p.strideX <= 0 || p.strideY <= 0) return fail("stride must be positive");
    if (p.dilateX <= 0 || p.dilateY <= 0) return fail("dilation must be positive");
    if (p.padX < 0 || p.padY < 0 || p.padBottom < 0 || p.padRight < 0) return fail("padding must not be negative");
    if (p.group <= 0 || p.inputChannels % p.group || p.outputChannels % p.group)
        return fail("group must divide both channel counts");
    // Bounds kernelX * kernelY * (channels per group + 3) by 2^26, done in long so the product
    // cannot overflow int; a 3x3 kernel passes up to about 7.45 million input channels per group.
    if ((long)p.kernelX * p.kernelY * (p.inputChannels / p.group + 3) > (1L << 26)) return fail("kernel too large");
    return true;
}

// A parameter set that fails checkConvParams() is rejected for every algorithm, Auto and Tiled
// included; past that, Auto and Tiled accept anything.
bool convolutionSupports(ConvAlgorithm a, const ConvParams& p) {
    if (!checkConvParams(p, nullptr)) return false;
    const bool g1 = p.group == 1;
    const bool k3s1 =
        p.kernelX == 3 && p.kernelY == 3 && p.strideX == 1 && p.strideY == 1 && p.dilateX == 1 && p.dilateY == 1;
    switch (a) {
        case ConvAlgorithm::Auto:
        case ConvAlgorithm::Tiled:
            return true;
        case ConvAlgorithm::TiledOpt:
            return g1;
        case ConvAlgorithm::Strassen1x1:
            // Strassen needs a 1x1 kernel at stride 1 with zero padding on all four sides, so each
            // output pixel maps to exactly one input pixel.
            return g1 && p.kernelX == 1 && p.kernelY == 1 && p.strideX == 1 && p.strideY == 1 && p.padX == 0 &&
                   p.padY == 0 && p.padBottom == 0 && p.padRight == 0;
        case ConvAlgorithm::Winograd:
        case ConvAlgorithm::Conv3x3:
            return g1 && k3s1;
        case ConvAlgorithm::Depthwise:
            // This tests only that the group equals both channel counts, so a group-1 layer with
            // one input and one output channel passes; chooseConvolution() adds group > 1 to keep
            // such layers off Depthwise.
            return p.group == p.inputChannels && p.group == p.outputChannels;
    }
    return false;
}

// Compares operation counts with channels rounded up to 4 as NC4HW4 stores them. For ic = oc = 64
// and a 56x56 output: direct = 3136 * 38016, about 119.2 million; tile 2 gives 784 tiles * 76800,
// about 60.2 million; tile 4 gives 196 tiles * 190464, about 37.3 million. That is below 0.9 *
// direct, so the result is 4.
int chooseWinogradUnit(const ConvParams& p, int oh, int ow) {
    if (!convolutionSupports(ConvAlgorithm::Winograd, p) || oh <= 0 || ow <= 0) return 0;
    const double ic = roundUp(p.inputChannels, 4), oc = roundUp(p.outputChannels, 4);
    // Multiply-adds of the direct path: im2col plus the multiply.
    const double direct = (double)oh * ow * (9.0 * ic * oc + 9.0 * ic * 2.0);
    double best = 0;
    int unit = 0;
    for (int e : {2, 4}) {
        const int a = e + 2;
        const double tiles = (double)((oh + e - 1) / e) * ((ow + e - 1) / e);
        // Per tile: the alpha^2 products, the input transform (two passes of alpha^3 per input
        // channel) and the output transform (alpha^2 e + e^2 alpha per output channel).
        const double cost = tiles * (a * a * ic * oc + 2.0 * a * a * a * ic + (a * a * e + e * e * a) * oc);
        // Tile 4 replaces tile 2 only when it is strictly cheaper, so a tie keeps 2.
        if (unit == 0 || cost < best) {
            best = cost;
            unit = e;
        }
    }
    // Winograd must win clearly: its transforms move more memory than the count shows.
    return best < 0.9 * direct ? unit : 0;
}

ConvAlgorithm chooseConvolution(const ConvParams& p, int oh, int ow) {
    // Requiring group > 1 sends single-channel group-1 layers down the paths below instead.
    if (convolutionSupports(ConvAlgorithm::Depthwise, p) && p.group > 1) return ConvAlgorithm::Depthwise;
    // Checked before the group test, but its own support test already demands group 1.
    if (convolutionSupports(ConvAlgorithm::Strassen1x1, p)) return ConvAlgorithm::Strassen1x1;
    if (p.group != 1) return ConvAlgorithm::Tiled;
    // Image input layers (1 to 3 channels) have their own direct kernel on the tiled path.
    if (p.inputChannels < 4) return ConvAlgorithm::TiledOpt;
    const int unit = chooseWinogradUnit(p, oh, ow);
    // Tile 2 maps to Conv3x3 and tile 4 to Winograd; 0, also given for an unknown (non-positive)
    // output size, falls through to TiledOpt.
    if (unit == 2) return ConvAlgorithm::Conv3x3;
    if (unit > 2) return ConvAlgorithm::Winograd;
    return ConvAlgorithm::TiledOpt;
}

std::unique_ptr<ConvolutionKernel> createConvolution(const ConvParams& p, const float* weight, const float* bias,
                                                     ConvAlgorithm algorithm, int oh, int ow, int processorType,
                                                     std::string* error, int winogradUnit) {
    if (!checkConvParams(p, error)) return nullptr;
    if (!weight) {
        if (error) *error = "missing weights";
        return nullptr;
    }
    // Auto is resolved before the support check, so only an explicitly forced algorithm can fail
    // it.
    if (algorithm == ConvAlgorithm::Auto) algorithm = chooseConvolution(p, oh, ow);
    if (!convolutionSupports(algorithm, p)) {
        if (error) *error = "algorithm does not support these parameters";
        return nullptr;
    }
    switch (algorithm) {
        case ConvAlgorithm::Depthwise:
            return createDepthwise(p, weight, bias, processorType);
        case ConvAlgorithm::Winograd:
        case ConvAlgorithm::Conv3x3: {
            // Conv3x3 always uses tile 2. A forced Winograd with unit 0 takes the cost rule's
            // choice, and std::max turns its 0 (the tiled path is cheaper, or the size is unknown)
            // into 2, so it still gets a tile.
            int unit = algorithm == ConvAlgorithm::Conv3x3 ? 2 : winogradUnit;
            if (unit == 0) unit = std::max(2, chooseWinogradUnit(p, oh, ow));
            if (unit != 2 && unit != 4) {
                if (error) *error = "Winograd output tile must be 2 or 4";
                return nullptr;
            }
            return createWinograd(p, weight, bias, algorithm, unit, processorType);
        }
        default:
            // Covers Tiled, TiledOpt and Strassen1x1; Auto cannot reach this point.
            return createTiled(p, weight, bias, algorithm, processorType);
    }
}

} // namespace compute
} // namespace MNN
