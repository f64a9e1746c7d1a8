#pragma once
// A short element-wise program over one channel block of NC4HW4 data: what a chain of
// element-wise ops after a convolution computes, run by the convolution on each output tile it
// has just written. Each step is one IEEE operation per lane, as the op it stands for does it;
// a step may read another tensor of the data's shape and layout at the tile's own position.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace MNN {
namespace compute {

struct Epilogue {
    // Registers a program may use; register 0 is the data itself.
    static constexpr int kRegisters = 4;
    enum class Op : uint8_t {
        Add,
        Sub,
        Mul,
        Div,
        Max,       // a < b ? b : a (std::max(a, b))
        Clamp,     // min(max(a, lo), hi), NaN passing through
        Slopes,    // max(a, 0) + min(a, 0) * constants
        Affine,    // a * constants + constants2
        HardSwish, // a * min(max(a + constants, lo), hi), then * or / constants2 (divide)
    };
    struct Step {
        Op op = Op::Add;
        int8_t dst = 0;
        int8_t a = 0;
        // Second operand: a register, or -1 for the step's constants or tensor.
        int8_t b = -1;
        // Second operand: tensors[tensor] when >= 0, times the constants when `scaled`.
        int8_t tensor = -1;
        bool scaled = false;
        // The constants (or the tensor) come first (c - a, c / a).
        bool constFirst = false;
        // Offset of the step's constants in `values`: one per channel, roundUp(channels, 4).
        size_t constants = 0;
        size_t constants2 = 0;
        float lo = 0.0f, hi = 0.0f;
        bool divide = false;
    };

    int channels = 0;
    std::vector<Step> steps;
    std::vector<float> values;
    // Register holding the result.
    int result = 0;
    // Tensors the steps read, of the data's shape and layout, and the start of the buffer the data
    // lies in: the tile at `data` reads tensor k at tensors[k] + (data - origin). Set before each
    // run.
    std::vector<const float*> tensors;
    const float* origin = nullptr;

    // Appends roundUp(channels, 4) constants, value(c) for each channel and 0 for the pad lanes;
    // returns their offset.
    template <typename F>
    size_t addConstants(F value) {
        const size_t at = values.size();
        const int padded = (channels + 3) / 4 * 4;
        for (int c = 0; c < padded; ++c) values.push_back(c < channels ? value(c) : 0.0f);
        return at;
    }
    // Merges runs of steps into the Affine and HardSwish steps that compute the same (one pass
    // over the data instead of two or four).
    void merge();
    // Whether every register, tensor index and constant offset is in range.
    bool valid() const;
    // Runs the program in place over `count` consecutive pixels of channel block `block`; the pad
    // lanes of the last block come out 0.
    void apply(float* data, size_t count, int block) const;

private:
    void zeroPadLanes(float* data, size_t count, int block) const;
};

} // namespace compute
} // namespace MNN
