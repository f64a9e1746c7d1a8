/*
 * Builds model buffers with the model kit, where each output is one convolution over the "data"
 * input. Constant outputs use zero weights so the bias alone comes out, and brightness scores
 * weigh the window's inner square against its ring before a softmax. Stage picks which outputs
 * exist from a StageSpec, and Identity copies its input through diagonal weights.
 * WriteBrightFolder builds one brightness stage per requested stage, attaches each threshold, and
 * writes the folder through cascadefolder.
 */
#include "stage_models.h"

#include <cmath>

#include "cascade_folder.h"
#include "modelkit/NetBuilder.hpp"

namespace stagemodels {

namespace {

// A convolution over the whole window with zero weights: its output is the bias.
void AddConstant(modelkit::NetBuilder& b, const std::string& out, int window, int stride, int channels,
                 const std::vector<float>& values) {
    // One output channel per value; the weights are laid out output x input channel x window x
    // window, all zero.
    modelkit::ConvParams c;
    c.inputCount = channels;
    c.outputCount = static_cast<int>(values.size());
    c.kernelX = c.kernelY = window;
    c.strideX = c.strideY = stride;
    std::vector<float> w(static_cast<size_t>(c.outputCount) * channels * window * window, 0.0f);
    b.addConvolution(out, "data", out, c, w, values);
}

} // namespace

const std::vector<float>& Keypoints() {
    static const std::vector<float> points = {0.3f, 0.35f, 0.7f, 0.35f, 0.5f, 0.55f, 0.35f, 0.75f, 0.65f, 0.75f};
    return points;
}

std::vector<uint8_t> Stage(const StageSpec& s) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, s.channels, s.input, s.input});
    // A proposal stage slides a 12 x 12 window at stride 2, so a 40 x 30 input gives (40 - 12) / 2
    // + 1 = 15 by (30 - 12) / 2 + 1 = 10 outputs. Other stages cover their whole input once.
    const int window = s.proposal ? 12 : s.input;
    const int stride = s.proposal ? 2 : 1;
    AddConstant(b, "0reg", window, stride, s.channels, {s.reg[0], s.reg[1], s.reg[2], s.reg[3]});
    if (s.keypoints) {
        std::vector<float> kp = Keypoints();
        // Ten values are five x, y pairs; resize drops extras or pads with 0.5 to keypoint_values.
        kp.resize(static_cast<size_t>(s.keypoint_values), 0.5f);
        AddConstant(b, "1kp", window, stride, s.channels, kp);
    }
    if (s.confidence) AddConstant(b, "2conf", window, stride, s.channels, {0.8f});
    if (!s.only_reg) {
        if (s.bright) {
            // softmax of (0, gain * (inner mean - ring mean - centre)): highest when a bright
            // square fills the inner two thirds of the window and its ring is dark
            modelkit::ConvParams c;
            c.inputCount = s.channels;
            c.outputCount = 2;
            c.kernelX = c.kernelY = window;
            c.strideX = c.strideY = stride;
            const size_t per = static_cast<size_t>(s.channels) * window * window;
            std::vector<float> w(2 * per, 0.0f);
            // Window 12: lo 2 and hi 10, so inner is 8 x 8 x 3 = 192 and ring 432 - 192 = 240.
            // Window 48: inner 32 x 32 x 3 = 3072 and ring 6912 - 3072 = 3840.
            const int lo = window / 6, hi = window - window / 6;
            const float inner = static_cast<float>((hi - lo) * (hi - lo) * s.channels);
            const float ring = static_cast<float>(per) - inner;
            for (int ch = 0; ch < s.channels; ++ch) {
                for (int y = 0; y < window; ++y) {
                    for (int x = 0; x < window; ++x) {
                        // Only the second output channel gets weights; the first stays zero, so
                        // its logit is 0.
                        bool in = y >= lo && y < hi && x >= lo && x < hi;
                        // Inner weights sum to gain and ring weights to minus gain, so the second
                        // logit is gain x (inner mean - ring mean).
                        w[per + (static_cast<size_t>(ch) * window + y) * window + x] =
                            s.bright_gain * (in ? 1.0f / inner : -1.0f / ring);
                    }
                }
            }
            // The bias shifts the second logit to gain x (difference - centre), so its softmax is
            // 0.5 where the difference equals bright_centre. With gain 10, centre 1 and inputs
            // normalised to about -1..1, white inner on black ring gives a difference near 2 and a
            // score near 1.
            b.addConvolution("logits", "data", "logits", c, w, {0.0f, -s.bright_gain * s.bright_centre});
            b.addSoftmax("3score", "logits", "3score", 1);
        } else {
            std::vector<float> values;
            // One channel holds the raw score. Otherwise channel 0 is 1 - score, channel 1 is
            // score, and any further channels are 0.
            if (s.score_channels == 1) {
                values = {s.score};
            } else {
                values.assign(static_cast<size_t>(s.score_channels), 0.0f);
                values[0] = 1 - s.score;
                values[1] = s.score;
            }
            AddConstant(b, "3score", window, stride, s.channels, values);
        }
    }
    if (s.angle) AddConstant(b, "4angle", window, stride, s.channels, {-1.0f, 12.5f, 1.0f});
    if (s.mask) AddConstant(b, "5mask", window, stride, s.channels, {0.75f, 0.25f});
    return b.finish();
}

std::vector<uint8_t> Identity(int channels, int height, int width) {
    modelkit::NetBuilder b;
    b.addInput("data", {1, channels, height, width});
    modelkit::ConvParams c;
    c.inputCount = channels;
    c.outputCount = channels;
    std::vector<float> w(static_cast<size_t>(channels) * channels, 0.0f);
    // Weights of channels x channels with ones on the diagonal: output channel i takes input
    // channel i alone with no bias.
    for (int i = 0; i < channels; ++i) w[static_cast<size_t>(i) * channels + i] = 1.0f;
    b.addConvolution("out", "data", "out", c, w, std::vector<float>(static_cast<size_t>(channels), 0.0f));
    return b.finish();
}

bool WriteBrightFolder(const std::string& dir, const FolderSpec& spec) {
    cascadefolder::Folder folder;
    folder.have_keypnt = spec.keypoints;
    folder.have_angle = spec.angle;
    folder.have_mask = spec.mask;
    folder.have_confidence = spec.confidence;
    // Stage i gets input side 12, 24, 48 in turn, and 48 for any stage past the third.
    const int sizes[3] = {12, 24, 48};
    for (int i = 0; i < spec.stages; ++i) {
        StageSpec s;
        s.bright = true;
        s.proposal = i == 0;
        s.input = sizes[i < 3 ? i : 2];
        // The last stage is always 48 and alone carries the optional outputs, so a two-stage
        // folder skips the 24 side.
        if (i == spec.stages - 1) {
            s.input = 48;
            s.keypoints = spec.keypoints;
            s.angle = spec.angle;
            s.mask = spec.mask;
            s.confidence = spec.confidence;
            // the output box is the inner part of the window
            s.reg[0] = s.reg[1] = 1.0f / 6;
            s.reg[2] = s.reg[3] = -1.0f / 6;
        }
        cascadefolder::Stage stage;
        stage.model = Stage(s);
        // Thresholds past the third reuse the third.
        stage.threshold = spec.thresholds[i < 3 ? i : 2];
        folder.stages.push_back(std::move(stage));
    }
    std::string error;
    // The error text is dropped; the caller sees only success or failure.
    return cascadefolder::WriteFolder(dir, folder, error);
}

} // namespace stagemodels
