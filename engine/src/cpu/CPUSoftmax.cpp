// Softmax along any axis.
#include <algorithm>

#include "compute/Elementwise.hpp"
#include "compute/LayoutKernels.hpp"
#include "compute/SliceGaps.hpp"
#include "core/Execution.hpp"
#include "cpu/CPUTensorHelpers.hpp"

namespace MNN {

namespace {

// Softmax along one axis, viewing the tensor as outer x len x inner. Packed tensors on the channel
// axis take packedChannels; other packed tensors go through row-major scratch.
class CPUSoftmax : public Execution {
public:
    CPUSoftmax(Backend* b, int axis) : Execution(b), mAxis(axis) {}

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        if (!kernels::isFloat32(input)) return NOT_SUPPORT;
        const int dims = input->dimensions();
        int axis = mAxis < 0 ? mAxis + dims : mAxis;
        // A scalar input is treated as a single element on axis 0.
        if (dims == 0) axis = 0;
        if (axis < 0 || (dims > 0 && axis >= dims)) return INPUT_DATA_ERROR;
        size_t outer = 1, inner = 1;
        const int len = dims > 0 ? input->length(axis) : 1;
        for (int i = 0; i < axis; ++i) outer *= (size_t)input->length(i);
        for (int i = axis + 1; i < dims; ++i) inner *= (size_t)input->length(i);
        // Empty tensors produce nothing.
        if (len <= 0 || outer * inner == 0) return NO_ERROR;
        // Only when both sides share the same packed format is the channel axis handled without
        // unpacking the whole tensor.
        if (dims == 4 && axis == 1 && TensorUtils::isC4(input) && TensorUtils::isC4(output) &&
            TensorUtils::getFormat(input) == TensorUtils::getFormat(output)) {
            packedChannels(input, output);
            return NO_ERROR;
        }
        // Only when neither side is packed can the kernels work on the tensors' own memory.
        const bool direct = !TensorUtils::isC4(input) && !TensorUtils::isC4(output);
        const float* src;
        float* dst;
        if (direct) {
            src = input->host<float>();
            dst = output->host<float>();
        } else {
            mIn.resize(kernels::elementCount(input));
            mOut.resize(mIn.size());
            kernels::readLogical(input, mIn.data());
            src = mIn.data();
            dst = mOut.data();
        }
        // total counts the (outer, inner) pairs; each pair is one softmax over len values spaced
        // inner apart.
        const size_t total = outer * inner;
        // Contiguous slices: neighbouring rows share cache lines.
        const int threads = threadsFor(total, (size_t)len);
        const size_t per = (total + threads - 1) / threads;
        // The exponentials go straight into the output (each read of s[a] comes before the write of
        // d[a], so in place works), then get scaled.
        kernels::runnerOf(backend())(threads, [&](int t) {
            const size_t first = (size_t)t * per, last = std::min(total, first + per);
            // Runs of columns within one outer slice, four columns at a time.
            for (size_t k = first; k < last;) {
                // Example: with inner=10 and per=16, thread 1 covers k=16..31 in chunks:
                // o=1,i=6,run=4, then o=2,i=0,run=10, then o=3,i=0,run=2. So no chunk crosses an
                // outer slice.
                const size_t o = k / inner, i = k % inner, run = std::min(last - k, inner - i);
                const float* s = src + o * len * inner + i;
                float* d = dst + o * len * inner + i;
                // With inner 1, run is always 1 and each k is one contiguous row.
                if (inner == 1) {
                    compute::softmaxRow(s, d, (size_t)len);
                } else {
                    compute::softmaxColumns(s, d, (size_t)len, inner, run);
                }
                k += run;
            }
        });
        // Packed outputs receive the scratch result packed back into their layout.
        if (!direct) kernels::writeLogical(mOut.data(), output);
        return NO_ERROR;
    }

    // Enough work per thread to pay for waking it.
    int threadsFor(size_t rows, size_t len) const {
        // Work weighs rows times len, with len below 1 counted as 1, so the thread count grows
        // with both.
        return kernels::threadsForWork(kernels::threadsOf(backend()), rows, rows * std::max<size_t>(len, 1), 16384);
    }

    // Channel softmax on packed 4-D tensors: runs of positions unpacked to channel rows, the columns'
    // softmax there, packed back (pad lanes 0).
    void packedChannels(const Tensor* input, Tensor* output) {
        const TensorLayout l = TensorUtils::layout(input);
        // cb is the number of 4-channel blocks; the last block holds channels%4 real lanes when
        // channels is not a multiple of 4.
        const int channels = l.channel, cb = divUp(channels, 4);
        const size_t area = (size_t)l.area, positions = (size_t)l.batch * area;
        const auto* src = input->host<uint32_t>();
        auto* dst = output->host<uint32_t>();
        const int threads = threadsFor(positions, (size_t)channels);
        const size_t per = (positions + threads - 1) / threads;
        constexpr size_t kRun = 64;
        // With area 1 each batch is cb*4 consecutive floats with channels first, so one row
        // softmax per batch suffices; this branch runs on the calling thread.
        if (area == 1) {
            // Each batch's channels lie in order, then its pad lanes.
            for (int b = 0; b < l.batch; ++b) {
                const float* s = input->host<float>() + (size_t)b * cb * 4;
                float* d = output->host<float>() + (size_t)b * cb * 4;
                compute::softmaxRow(s, d, (size_t)channels);
                // The pad lanes of the last block are set to 0 explicitly, because the row softmax
                // covers only the real channels.
                for (int c = channels; c < cb * 4; ++c) d[c] = 0.0f;
            }
            return;
        }
        // One channel-row buffer per slice, kept between runs.
        const size_t perSlice = (size_t)channels * kRun;
        // One buffer slice per thread at sliceStride spacing, each large enough for channels rows
        // of kRun floats.
        mRows.resize(compute::sliceStride(perSlice) * threads);
        const compute::SliceGaps gaps(mRows.data(), perSlice, threads);
        kernels::runnerOf(backend())(threads, [&](int t) {
            uint32_t* rows = mRows.data() + compute::sliceStride(perSlice) * t;
            const size_t first = (size_t)t * per, last = std::min(positions, first + per);
            for (size_t k = first; k < last;) {
                // run is capped by kRun, by the thread's range and by the end of the batch's area.
                // Example: area=100 and k=90 gives p=90 and run at most 10, so a chunk never spans
                // two batches.
                const size_t b = k / area, p = k % area, run = std::min({kRun, last - k, area - p});
                // Each channel block becomes up to four rows of run floats, giving a channels x
                // run matrix with row stride run.
                for (int c = 0; c < cb; ++c)
                    compute::unpackRows(src + (((b * cb + c) * area) + p) * 4, rows + (size_t)c * 4 * run, run,
                                        std::min(4, channels - c * 4), run);
                float* f = reinterpret_cast<float*>(rows);
                // Softmax down each of the run columns, in place in this thread's own rows.
                compute::softmaxColumns(f, f, (size_t)channels, run, run);
                // Writes the softmaxed channel rows back into the output's packed blocks at the
                // same positions.
                for (int c = 0; c < cb; ++c)
                    compute::packRows(rows + (size_t)c * 4 * run, run, std::min(4, channels - c * 4),
                                      dst + (((b * cb + c) * area) + p) * 4, run);
                k += run;
            }
        });
    }

private:
    int mAxis;
    std::vector<float> mIn, mOut;
    std::vector<uint32_t> mRows;
};

class CPUSoftmaxCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        const auto p = op->main_as_Axis();
        // Without Axis parameters the channel axis 1 is used.
        return new CPUSoftmax(backend, p != nullptr ? p->axis() : 1);
    }
};

} // namespace

REGISTER_CPU_OP_CREATOR(CPUSoftmaxCreator, OpType_Softmax);

} // namespace MNN
