// A stack of convolutions that costs what a small real network costs, for benchmark models.
#pragma once

#include <string>

#include "modelkit/NetBuilder.hpp"

namespace modelkit {

// Three 3x3 stride-2 convolutions with ReLU (16, 32 and 64 channels) after input, which has
// `channels` channels; fixed weights in [-0.5, 0.5) times scale, bias 0.01. The last one's name.
std::string AddConvStack(NetBuilder& b, const std::string& input, int channels, float scale = 1.0f);

// Output channels of AddConvStack.
constexpr int kConvStackChannels = 64;

} // namespace modelkit
