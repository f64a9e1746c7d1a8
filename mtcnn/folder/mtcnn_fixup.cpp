/*
 * Converts the three public cascade stage models for the detector's input layout. Each engine
 * model is verified, unpacked into a mutable object tree, rewritten and then packed again. Every
 * convolution with float weights has its spatial axes transposed. The first convolution reading
 * the graph input has its colour channels reversed, and the first fully connected layer has its
 * columns permuted. On request, the ten-output key-point layer is reordered. FixedFolder applies
 * this to det1 through det3 with fixed cascade settings, and FixFolder writes the result through
 * cascadefolder::WriteFolder.
 */
#include "mtcnn_fixup.h"

#include <cmath>
#include <map>

#include <flatbuffers/flatbuffers.h>

#include "MNN_generated.h"
#include "cascade_folder.h"

namespace mtcnnfixup {

namespace {

// Index of the op that writes tensor t, or -1.
int Producer(const MNN::NetT& net, int tensor) {
    // A linear scan over all ops returns the first op that lists the tensor among its outputs.
    for (size_t i = 0; i < net.oplists.size(); ++i) {
        for (int o : net.oplists[i]->outputIndexes) {
            if (o == tensor) return static_cast<int>(i);
        }
    }
    return -1;
}

// Fully connected layers are also Convolution ops here, so this finds them as well.
MNN::Convolution2DT* ConvOf(MNN::OpT& op) {
    if (op.type != MNN::OpType_Convolution) return nullptr;
    return op.main.AsConvolution2D();
}

// Channel count of the spatial map feeding a flattening reshape: the output count of the
// nearest convolution upstream.
int UpstreamChannels(const MNN::NetT& net, int tensor) {
    // The walk follows the first input of each non-convolution op. The 64-step guard stops a
    // cyclic graph from looping forever.
    for (int guard = 0; guard < 64; ++guard) {
        int p = Producer(net, tensor);
        if (p < 0) return -1;
        MNN::OpT& op = *net.oplists[p];
        if (MNN::Convolution2DT* conv = ConvOf(op)) return conv->common ? conv->common->outputCount : -1;
        if (op.inputIndexes.empty()) return -1;
        tensor = op.inputIndexes[0];
    }
    return -1;
}

bool SwapSpatial(MNN::Convolution2DT& conv, std::string& error) {
    MNN::Convolution2DCommonT& c = *conv.common;
    const int group = c.group < 1 ? 1 : c.group;
    const long long ky = c.kernelY, kx = c.kernelX;
    // The expected weight count is outputCount × (inputCount / group) × ky × kx. For example, a
    // 3×3 kernel with 3 inputs and 10 outputs needs 270 weights. Later rewrites index the weights
    // relying on this check.
    const long long per_out = (c.inputCount / group) * ky * kx;
    if (ky < 1 || kx < 1 || c.outputCount < 1 || per_out < 1 ||
        static_cast<long long>(conv.weight.size()) != c.outputCount * per_out) {
        error = "convolution weights do not match their shape";
        return false;
    }
    // A 1×1 kernel is its own transpose, so only its parameters are swapped below.
    if (ky != 1 || kx != 1) {
        std::vector<float> w(conv.weight.size());
        // There is one ky×kx plane for each (output, input) pair.
        const long long planes = static_cast<long long>(conv.weight.size()) / (ky * kx);
        for (long long p = 0; p < planes; ++p) {
            const float* src = conv.weight.data() + p * ky * kx;
            float* dst = w.data() + p * ky * kx;
            // new kernel has kx rows and ky columns: new[a][b] = old[b][a]
            for (long long a = 0; a < kx; ++a) {
                // For example, with ky=2 and kx=3, new index 1×2+0=2 takes old index 0×3+1=1.
                for (long long b = 0; b < ky; ++b) dst[a * ky + b] = src[b * kx + a];
            }
        }
        conv.weight.swap(w);
    }
    std::swap(c.kernelX, c.kernelY);
    std::swap(c.strideX, c.strideY);
    std::swap(c.padX, c.padY);
    std::swap(c.dilateX, c.dilateY);
    // pads lists of any length other than 4 are left as they are.
    if (c.pads.size() == 4) {
        // (top, left, bottom, right) -> (left, top, right, bottom)
        std::swap(c.pads[0], c.pads[1]);
        std::swap(c.pads[2], c.pads[3]);
    }
    return true;
}

bool SwapInputChannels(MNN::Convolution2DT& conv, std::string& error) {
    MNN::Convolution2DCommonT& c = *conv.common;
    // Runs after SwapSpatial, so the weight count has already been checked. The kernel area is
    // unchanged by the swap.
    if (c.group != 1 || c.inputCount != 3) {
        error = "the first convolution does not take three channels";
        return false;
    }
    const size_t plane = static_cast<size_t>(c.kernelX) * c.kernelY;
    for (int o = 0; o < c.outputCount; ++o) {
        float* base = conv.weight.data() + static_cast<size_t>(o) * 3 * plane;
        // Per output, the weights are three consecutive input planes. Planes 0 and 2 trade places,
        // so the weights for input channel 0 now apply to channel 2.
        for (size_t k = 0; k < plane; ++k) std::swap(base[k], base[2 * plane + k]);
    }
    return true;
}

bool PermuteColumns(MNN::Convolution2DT& conv, int channels, std::string& error) {
    MNN::Convolution2DCommonT& c = *conv.common;
    // channels is -1 when no convolution was found upstream, and it lands here as an error.
    if (channels < 1 || c.inputCount % channels != 0) {
        error = "cannot find the map shape of the first fully connected layer";
        return false;
    }
    const int area = c.inputCount / channels;
    // The square root is rounded before the exact square test, so a result just below an integer
    // still counts. For example, 576 inputs over 64 channels gives an area of 9 and a side of 3.
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(area))));
    if (side * side != area) {
        error = "the first fully connected layer does not follow a square map";
        return false;
    }
    const size_t in = static_cast<size_t>(c.inputCount);
    std::vector<float> w(conv.weight.size());
    for (int o = 0; o < c.outputCount; ++o) {
        const float* src = conv.weight.data() + o * in;
        float* dst = w.data() + o * in;
        for (int ch = 0; ch < channels; ++ch) {
            for (int h = 0; h < side; ++h) {
                for (int x = 0; x < side; ++x) {
                    // Column (ch, h, x) takes old column (ch, x, h). With side 3, new column 1
                    // (h=0, x=1) takes old column 3.
                    dst[(static_cast<size_t>(ch) * side + h) * side + x] =
                        src[(static_cast<size_t>(ch) * side + x) * side + h];
                }
            }
        }
    }
    conv.weight.swap(w);
    return true;
}

bool InterleaveKeypoints(MNN::Convolution2DT& conv, std::string& error) {
    MNN::Convolution2DCommonT& c = *conv.common;
    const int n = c.outputCount;
    const size_t per_out = conv.weight.size() / static_cast<size_t>(n);
    if (n % 2 != 0 || conv.bias.size() != static_cast<size_t>(n)) {
        error = "the key-point layer has an odd output count";
        return false;
    }
    const int half = n / 2;
    std::vector<float> w(conv.weight.size());
    std::vector<float> b(conv.bias.size());
    // The old layout is five x outputs followed by five y outputs. The new order is x0, y0, x1,
    // y1, and so on: with half=5, new output 1 takes old output 5, and new output 2 takes old
    // output 1. Biases move the same way.
    for (int i = 0; i < half; ++i) {
        const int src_x = i, src_y = half + i;
        std::copy_n(conv.weight.data() + src_x * per_out, per_out, w.data() + (2 * i) * per_out);
        std::copy_n(conv.weight.data() + src_y * per_out, per_out, w.data() + (2 * i + 1) * per_out);
        b[2 * i] = conv.bias[src_x];
        b[2 * i + 1] = conv.bias[src_y];
    }
    conv.weight.swap(w);
    conv.bias.swap(b);
    return true;
}

} // namespace

bool FixStage(const std::vector<uint8_t>& in, const StageFix& fix, std::vector<uint8_t>& out, std::string& error) {
    // The verifier takes buffers below FLATBUFFERS_MAX_BUFFER_SIZE only.
    if (in.empty() || in.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        error = "not an engine model";
        return false;
    }
    // The buffer is verified before UnPackNet, so a malformed file is refused before any of its
    // objects are read.
    flatbuffers::Verifier verifier(in.data(), in.size());
    if (!MNN::VerifyNetBuffer(verifier)) {
        error = "not an engine model";
        return false;
    }
    // unique_ptr frees the unpacked tree on every return path.
    std::unique_ptr<MNN::NetT> net(MNN::UnPackNet(in.data()));
    if (!net) {
        error = "cannot read the engine model";
        return false;
    }
    // Which tensor is the graph input.
    std::map<int, bool> is_input;
    for (auto& op : net->oplists) {
        if (op->type == MNN::OpType_Input) {
            for (int o : op->outputIndexes) is_input[o] = true;
        }
    }
    // Each of these two rewrites is applied to one convolution only: the first one reading a graph
    // input and the first one fed by a reshape.
    bool first_conv_done = false;
    bool first_fc_done = false;
    MNN::Convolution2DT* keypoint_layer = nullptr;
    int convs = 0;
    for (auto& op : net->oplists) {
        MNN::Convolution2DT* conv = ConvOf(*op);
        if (conv == nullptr) continue;
        // The rewrites index float weights directly, so quantized or weightless convolutions are
        // refused.
        if (!conv->common || conv->quanParameter || conv->weight.empty()) {
            error = "convolution " + op->name + " has no plain float weights";
            return false;
        }
        ++convs;
        // Every convolution is transposed, including the fully connected ones.
        if (!SwapSpatial(*conv, error)) return false;
        const int input = op->inputIndexes.empty() ? -1 : op->inputIndexes[0];
        // An op without inputs gives -1, which is never in is_input.
        if (!first_conv_done && is_input.count(input)) {
            first_conv_done = true;
            if (fix.swap_first_channels && !SwapInputChannels(*conv, error)) return false;
        }
        const int producer = input < 0 ? -1 : Producer(*net, input);
        if (!first_fc_done && producer >= 0 && net->oplists[producer]->type == MNN::OpType_Reshape) {
            first_fc_done = true;
            const int before =
                net->oplists[producer]->inputIndexes.empty() ? -1 : net->oplists[producer]->inputIndexes[0];
            // channels comes from the op feeding the reshape, so it describes the map before
            // flattening.
            if (!PermuteColumns(*conv, UpstreamChannels(*net, before), error)) return false;
        }
        // When several convolutions match, the last one wins. The kernel test is unaffected by the
        // swap above.
        if (conv->common->outputCount == 10 && conv->common->kernelX == 1 && conv->common->kernelY == 1) {
            keypoint_layer = conv;
        }
    }
    if (convs == 0 || !first_conv_done) {
        error = "no convolution reads the model input";
        return false;
    }
    if (fix.keypoints_interleave) {
        if (keypoint_layer == nullptr) {
            error = "no key-point layer with ten outputs";
            return false;
        }
        if (!InterleaveKeypoints(*keypoint_layer, error)) return false;
    }
    // in.size() + 1024 is only the starting capacity, since the builder grows as needed.
    flatbuffers::FlatBufferBuilder builder(in.size() + 1024);
    builder.Finish(MNN::Net::Pack(builder, net.get()));
    out.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return true;
}

// Stage thresholds are 0.6, 0.7 and 0.7. Batch stays 0, so no batch key is written. Every stage
// gets the channel swap, and only stage 3 gets the key-point interleave. If a later stage fails,
// folder keeps the stages already converted.
bool FixedFolder(const std::string& in_dir, cascadefolder::Folder& folder, std::string& error) {
    folder = cascadefolder::Folder();
    folder.stride = 2.0f;
    folder.cellsize = 12;
    folder.have_keypnt = true;
    const float thresholds[] = {0.6f, 0.7f, 0.7f};
    for (int i = 1; i <= 3; ++i) {
        const std::string path = in_dir + "/det" + std::to_string(i) + ".mnn";
        std::vector<uint8_t> bytes;
        if (!cascadefolder::ReadFileBytes(path, bytes) || bytes.empty()) {
            error = "cannot read " + path;
            return false;
        }
        StageFix fix;
        fix.keypoints_interleave = i == 3;
        cascadefolder::Stage stage;
        std::string why;
        if (!FixStage(bytes, fix, stage.model, why)) {
            error = path + ": " + why;
            return false;
        }
        stage.threshold = thresholds[i - 1];
        folder.stages.push_back(std::move(stage));
    }
    return true;
}

// Nothing is written unless all three stages convert.
bool FixFolder(const std::string& in_dir, const std::string& out_dir, std::string& error) {
    cascadefolder::Folder folder;
    return FixedFolder(in_dir, folder, error) && cascadefolder::WriteFolder(out_dir, folder, error);
}

} // namespace mtcnnfixup
