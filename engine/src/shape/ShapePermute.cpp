// Output shapes of Permute (dims parameter) and Transpose (permutation input).
#include "core/SizeComputer.hpp"

namespace MNN {

namespace {

// Fills out with the input's extents reordered by perm, where output axis i takes input axis
// perm[i]. Example: input {2,3,4} and perm {2,0,1} give {4,2,3}.
bool permuted(const Tensor* input, const std::vector<int>& perm, Tensor* out) {
    const int rank = input->dimensions();
    // The permutation must name each input axis exactly once.
    if ((int)perm.size() != rank) return false;
    std::vector<bool> seen(rank, false);
    std::vector<int> shape(rank);
    for (int i = 0; i < rank; ++i) {
        int p = perm[i];
        // Negative entries wrap once. An out-of-range axis fails, and so does a repeated one,
        // which seen catches.
        if (p < 0) p += rank;
        if (p < 0 || p >= rank || seen[p]) return false;
        seen[p] = true;
        shape[i] = input->length(p);
    }
    out->buffer().type = input->getType();
    if (!TensorUtils::setShape(out, shape)) return false;
    TensorUtils::setFormat(out, TensorUtils::getFormat(input));
    return true;
}

} // namespace

class PermuteSizeComputer : public SizeComputer {
public:
    bool onComputeSize(const MNN::Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.size() != 1) return false;
        std::vector<int> perm;
        // Transpose takes its permutation from the values of input 1, which may be any length.
        // That length is checked against the rank inside permuted.
        if (op->type() == OpType_Transpose) {
            if (inputs.size() < 2) return false;
            const Tensor* p = inputs[1];
            if (!TensorUtils::hasInt32Values(p)) return false;
            perm.assign(p->host<int32_t>(), p->host<int32_t>() + p->elementSize());
        } else {
            // Permute takes its permutation from the op's dims list and fails when that list is
            // absent.
            const auto p = op->main_as_Permute();
            if (p == nullptr || p->dims() == nullptr) return false;
            perm.assign(p->dims()->begin(), p->dims()->end());
        }
        return permuted(inputs[0], perm, outputs[0]);
    }
};

REGISTER_SHAPE(PermuteSizeComputer, OpType_Permute);
// Transpose lists input 1 because it reads that input's contents.
REGISTER_SHAPE_INPUTS(PermuteSizeComputer, OpType_Transpose, {1});

} // namespace MNN
