// Concat: block copies along one axis in row-major element order.
#include <algorithm>
#include <cstring>

#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Bytes worth handing to one more thread.
constexpr size_t kCopyGrain = 64 * 1024;

// Concatenates along mAxis by copying byte rows, or, for aligned channel concat of packed tensors,
// whole channel blocks.
class CPUConcat : public Execution {
public:
    CPUConcat(Backend* b, int axis) : Execution(b), mAxis(axis) {}

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int rank = outputs[0]->dimensions();
        // A negative axis counts from the end; -1 with rank 4 becomes 3.
        mResolved = mAxis < 0 ? mAxis + rank : mAxis;
        if (mResolved < 0 || mResolved >= rank) return INPUT_DATA_ERROR;
        // The row copies assume 4-byte elements wherever a tensor is packed.
        if (!kernels::packedAre4Bytes(inputs) || !kernels::packedAre4Bytes(outputs)) return NOT_SUPPORT;
        // One row-major scratch per input, so plainOf can give each input its own storage.
        mScratch.resize(inputs.size());
        // Channel concat of packed tensors whose channels (all but the last) fill whole 4-lane
        // blocks: each input's planes are copied as they are.
        mBlocks = outputs[0]->dimensions() >= 2 && mResolved == 1 && TensorUtils::isC4(outputs[0]);
        // Every input but the last must have a channel count that is a multiple of 4, so the next
        // input starts on a fresh block. Channels 8 and 3 give 2 + 1 = 3 blocks, which equals
        // roundUp(11, 4) / 4 for the output.
        for (size_t i = 0; i < inputs.size() && mBlocks; ++i) {
            mBlocks = TensorUtils::isC4(inputs[i]) && inputs[i]->dimensions() == outputs[0]->dimensions() &&
                      (i + 1 == inputs.size() || inputs[i]->length(1) % 4 == 0);
        }
        return NO_ERROR;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        Tensor* out = outputs[0];
        if (mBlocks) return concatBlocks(inputs, out);
        // For an output of [2, 5, 4] float on axis 1: outer 2, inner 4 * 4 = 16 bytes, outRow 5 *
        // 16 = 80 bytes.
        const size_t elem = out->getType().bytes();
        const size_t outer = kernels::extentProduct(out, 0, mResolved);
        const size_t inner = kernels::extentProduct(out, mResolved + 1, out->dimensions()) * elem;
        const size_t outRow = (size_t)out->length(mResolved) * inner;
        kernels::PlainOut po{out, &mOutScratch};
        uint8_t* dst = po.ptr();
        std::vector<Copy> copies;
        size_t offset = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Tensor* in = inputs[i];
            const size_t row = (size_t)in->length(mResolved) * inner;
            // An input that is empty along the axis adds no copy and no offset.
            if (row == 0) continue;
            // Destination offset within the first outer row; the row for outer index o is reached
            // by adding o * outRow.
            copies.push_back({kernels::plainOf(in, mScratch[i]), dst + offset, row});
            offset += row;
        }
        // Whole rows of every input per outer index, outer indices sliced over the threads.
        const int threads = kernels::threadsForWork(kernels::threadsOf(backend()), outer, outer * outRow, kCopyGrain);
        const size_t per = (outer + threads - 1) / threads;
        kernels::runnerOf(backend())(threads, [&](int t) {
            const size_t o1 = std::min(outer, (size_t)(t + 1) * per);
            for (size_t o = (size_t)t * per; o < o1; ++o)
                for (const auto& c : copies) std::memcpy(c.dst + o * outRow, c.src + o * c.bytes, c.bytes);
        });
        po.commit();
        return NO_ERROR;
    }

private:
    struct Copy {
        const uint8_t* src;
        uint8_t* dst;
        size_t bytes;
    };

    // Copies each input's channel blocks of every batch into place, the bytes sliced over threads.
    ErrorCode concatBlocks(const std::vector<Tensor*>& inputs, Tensor* out) {
        const TensorLayout lo = TensorUtils::layout(out);
        // One channel block covers area positions of 4 lanes each.
        const size_t plane = (size_t)lo.area * 4;
        const size_t outBlocks = (size_t)roundUp(lo.channel, 4) / 4;
        std::vector<Copy> copies;
        size_t total = 0;
        for (int b = 0; b < lo.batch; ++b) {
            size_t block = 0;
            for (const Tensor* in : inputs) {
                const size_t blocks = (size_t)roundUp(in->length(1), 4) / 4;
                const size_t bytes = blocks * plane * sizeof(float);
                if (bytes > 0) {
                    // Each input's batch b starts b * bytes into its buffer. In the output, batch
                    // b starts b * outBlocks blocks in, and this input's blocks follow those of
                    // the inputs before it.
                    copies.push_back({in->host<uint8_t>() + (size_t)b * bytes,
                                      out->host<uint8_t>() + ((size_t)b * outBlocks + block) * plane * sizeof(float),
                                      bytes});
                    total += bytes;
                }
                block += blocks;
            }
        }
        // Bytes rather than copies are split, so a single large input still spreads over the
        // threads.
        const int threads = kernels::threadsForWork(kernels::threadsOf(backend()), total, total, kCopyGrain);
        const size_t per = (total + threads - 1) / threads;
        kernels::runnerOf(backend())(threads, [&](int t) {
            const size_t first = (size_t)t * per, last = std::min(total, first + per);
            size_t at = 0;
            for (const auto& c : copies) {
                // Each thread copies the overlap of its byte range with each copy. With per = 100
                // and two copies of 60, thread 1 covers [100, 200) and copies bytes 40 to 60 of
                // the second copy.
                const size_t lo2 = std::max(first, at), hi2 = std::min(last, at + c.bytes);
                if (lo2 < hi2) std::memcpy(c.dst + (lo2 - at), c.src + (lo2 - at), hi2 - lo2);
                at += c.bytes;
                // Copies lie in ascending order of byte range, so none past this point overlaps
                // the thread's range.
                if (at >= last) break;
            }
        });
        return NO_ERROR;
    }

    int mAxis;
    int mResolved = 0;
    bool mBlocks = false;
    std::vector<std::vector<float>> mScratch;
    std::vector<float> mOutScratch;
};

class CPUConcatCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Axis();
        // Axis 1 is used when the op carries no Axis parameter.
        return new CPUConcat(backend, p != nullptr ? p->axis() : 1);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUConcatCreator, OpType_Concat);

} // namespace MNN
