// Extents of a matrix product A[..., M, K] x B[..., K, N] with broadcast batch dimensions, shared
// by the MatMul shape rule and its CPU execution.
#ifndef MNN_SHAPE_MATMULSHAPEUTILS_HPP
#define MNN_SHAPE_MATMULSHAPEUTILS_HPP

#include <algorithm>
#include <vector>

#include <MNN/Tensor.hpp>

namespace MNN {
namespace matmulshape {

struct Dims {
    int M = 0, N = 0, K = 0;
    // Output shape: the broadcast batch dimensions, then M, N.
    std::vector<int> output;
    // For each output matrix (row-major over the batch dimensions), the matrix of A and of B.
    std::vector<int> aIndex, bIndex;
    int aCount = 1, bCount = 1;
};

// False when a rank is below 2, an extent is not positive, K differs or the batch dimensions
// cannot broadcast.
inline bool compute(const Tensor* a, const Tensor* b, bool transposeA, bool transposeB, Dims* d) {
    const int ra = a->dimensions(), rb = b->dimensions();
    if (ra < 2 || rb < 2) return false;
    for (int i = 0; i < ra; ++i)
        if (a->length(i) <= 0) return false;
    for (int i = 0; i < rb; ++i)
        if (b->length(i) <= 0) return false;
    d->M = transposeA ? a->length(ra - 1) : a->length(ra - 2);
    const int ka = transposeA ? a->length(ra - 2) : a->length(ra - 1);
    const int kb = transposeB ? b->length(rb - 1) : b->length(rb - 2);
    d->N = transposeB ? b->length(rb - 2) : b->length(rb - 1);
    if (ka != kb) return false;
    d->K = ka;
    const int batchRank = std::max(ra, rb) - 2;
    std::vector<int> ea(batchRank, 1), eb(batchRank, 1), eo(batchRank, 1);
    for (int i = 0; i < ra - 2; ++i) ea[batchRank - (ra - 2) + i] = a->length(i);
    for (int i = 0; i < rb - 2; ++i) eb[batchRank - (rb - 2) + i] = b->length(i);
    size_t total = 1;
    for (int i = 0; i < batchRank; ++i) {
        if (ea[i] != eb[i] && ea[i] != 1 && eb[i] != 1) return false;
        eo[i] = std::max(ea[i], eb[i]);
        total *= (size_t)eo[i];
        if (total > ((size_t)1 << 28)) return false;
    }
    d->output = eo;
    d->output.push_back(d->M);
    d->output.push_back(d->N);
    d->aCount = d->bCount = 1;
    for (int i = 0; i < batchRank; ++i) {
        d->aCount *= ea[i];
        d->bCount *= eb[i];
    }
    d->aIndex.assign(total, 0);
    d->bIndex.assign(total, 0);
    for (size_t o = 0; o < total; ++o) {
        size_t rest = o;
        int ia = 0, ib = 0, sa = 1, sb = 1;
        for (int i = batchRank - 1; i >= 0; --i) {
            const int c = (int)(rest % (size_t)eo[i]);
            rest /= (size_t)eo[i];
            if (ea[i] != 1) ia += c * sa;
            if (eb[i] != 1) ib += c * sb;
            sa *= ea[i];
            sb *= eb[i];
        }
        d->aIndex[o] = ia;
        d->bIndex[o] = ib;
    }
    return true;
}

} // namespace matmulshape
} // namespace MNN

#endif
