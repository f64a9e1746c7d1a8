// Anchor-box detector models with chosen boxes, for tests, benchmarks and model folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yolomodel {

// Upper bounds of a spec; Build refuses anything beyond them.
constexpr int kMaxInput = 4096;                          // network input side
constexpr int kMaxChannels = 4;                          // input channels
constexpr int kMaxImageSide = 65536;                     // image width or height
constexpr int kMaxClasses = 1000;                        // class channels
constexpr int kMaxAnchors = 64;                          // anchor pairs
constexpr uint64_t kMaxOutputValues = uint64_t(1) << 24; // channels x cells of one output

// One box in pixels of the image the detector will see.
struct Box {
    int cls = 0;
    float x = 0.f, y = 0.f, w = 0.f, h = 0.f;
    float prob = 0.9f; // class probability
    float obj = 0.95f; // objectness
    int grid = 0;      // only on the output of this grid size; 0: on every output
};

inline Box MakeBox(int cls, float x, float y, float w, float h, float prob = 0.9f, float obj = 0.95f) {
    Box b;
    b.cls = cls;
    b.x = x;
    b.y = y;
    b.w = w;
    b.h = h;
    b.prob = prob;
    b.obj = obj;
    return b;
}

struct Spec {
    int input = 416; // the square network input, N x N
    int inputChannels = 1;
    std::vector<int> grids;         // output grid sizes; empty: input / 32
    std::vector<std::string> names; // output name per grid; empty: "grid<G>"
    int imageWidth = 0;
    int imageHeight = 0;
    std::vector<Box> boxes;
    int classes = 0; // class channels; 0: enough for the boxes
    // Each box's class follows the mean gray level of its own grid cell: below darkBelow the
    // dark class, else the light class.
    bool byDarkness = false;
    int darkClass = 0;
    int lightClass = 1;
    float darkBelow = 0.8f;
    // The quality model's layout (letterboxed input, sigmoid offsets, anchors as fractions).
    bool letterbox = false;
    std::vector<float> anchors; // empty: the layout's default
};

// The card detector's fixed anchors, in network-input pixels.
const std::vector<float>& CardAnchors();
// Default anchors of the letterbox layout, as fractions of the network input.
const std::vector<float>& LetterboxAnchors();

// The model bytes; false with error set when the spec cannot be built.
bool Build(const Spec& spec, std::vector<uint8_t>& model, std::string& error);

// Builds the model and writes it to path; false with error set on failure.
bool BuildFile(const Spec& spec, const std::string& path, std::string& error);

// {"anchors": "w0,h0,w1,h1,..."}
std::string AnchorsJson(const std::vector<float>& anchors);

} // namespace yolomodel
