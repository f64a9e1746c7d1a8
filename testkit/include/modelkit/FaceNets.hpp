// Small face networks of residual blocks, shaped like public face-landmark (input 1x3x192x192) and
// eye/iris (1x3x64x64) networks: 1x1 convolutions, 3x3 and 5x5 depthwise convolutions, PReLU,
// channels widened by a Pad op (on packed data or between layout conversions), Eltwise sums of a block's input and output, 2x2 max pooling. Fixed
// weights scaled so the values stay near 1 through every block. For tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelkit {

enum class FaceNet {
    // Stem 3x3 stride 2 to 16 channels, blocks of depthwise, 1x1 convolution, sum and PReLU at
    // 96, 48, 24, 12, 6 and 3 pixels (16 to 128 channels), heads of 1404 and 1 values.
    Landmark,
    // Stem 3x3 stride 2 to 64 channels, bottleneck blocks (1x1 down, PReLU, depthwise, 1x1 up, sum,
    // PReLU) at 32, 16, 8, 4 and 2 pixels (64 to 128 channels), heads of 213 and 15 values.
    Iris,
};

// Where the channel Pad of a widening block's shortcut runs.
enum class PadLayout {
    // On the packed (NC4HW4) tensor.
    Packed,
    // As MNN's converter stores it: a ConvertTensor to plain NCHW, the Pad on the plain tensor with
    // a pads tensor of int32 [0,0, 0,C, 0,0, 0,0], a ConvertTensor back to NC4HW4.
    Plain,
};

// The model; the input is "input". When `shortcutFirst`, a block's pooling and padding of its
// input come before its main branch in run order, so the sum directly follows the convolution
// whose output it takes; else after it.
std::vector<uint8_t> buildFaceNet(FaceNet kind, bool shortcutFirst = true, PadLayout pad = PadLayout::Packed);
// N, C, H, W of the input.
std::vector<int> faceNetInputShape(FaceNet kind);
// Names of the output tensors.
std::vector<std::string> faceNetOutputs(FaceNet kind);

} // namespace modelkit
