/*
 * Appends three 3x3, stride-2, pad-1 ReLU convolutions named conv1 to conv3 to a NetBuilder graph,
 * widening to 16, 32 and kConvStackChannels channels while each side becomes ceil(n/2), so 416
 * ends at 52. Weights are a fixed index pattern in [-0.5, 0.5) times scale, biases 0.01, and the
 * last tensor's name is returned for chaining.
 */
#include "modelkit/ConvStack.hpp"

#include <vector>

namespace modelkit {

std::string AddConvStack(NetBuilder& b, const std::string& input, int channels, float scale) {
    std::string in = input;
    int inCount = channels;
    const int counts[3] = {16, 32, kConvStackChannels};
    for (int i = 0; i < 3; ++i) {
        ConvParams c;
        c.inputCount = inCount;
        c.outputCount = counts[i];
        c.kernelX = c.kernelY = 3;
        c.strideX = c.strideY = 2;
        c.padX = c.padY = 1;
        c.relu = true;
        std::vector<float> w(static_cast<size_t>(counts[i]) * inCount * 9);
        for (size_t k = 0; k < w.size(); ++k) w[k] = (static_cast<float>((k * 7919) % 17) / 17.0f - 0.5f) * scale;
        const std::string out = "conv" + std::to_string(i + 1);
        b.addConvolution(out, in, out, c, w, std::vector<float>(static_cast<size_t>(counts[i]), 0.01f));
        in = out;
        inCount = counts[i];
    }
    return in;
}

} // namespace modelkit
