// Aligned memory chunks with a best-fit free list.
#include "core/BufferAllocator.hpp"

#include <cstdlib>

namespace MNN {

BufferAllocator::~BufferAllocator() {
    release();
}

#if defined(MNN_COMPUTE_ASAN)
void BufferAllocator::markAsked(void* p, size_t asked, size_t chunk) {
    // mAsked holds, per chunk, the largest size asked for since the last recycle; a smaller later
    // request changes nothing, so the bytes a bigger user of the chunk needs stay reachable.
    size_t& most = mAsked[p];
    if (asked <= most) return;
    most = asked;
    compute::unpoisonBytes(p, asked);
    compute::poisonBytes(static_cast<char*>(p) + asked, chunk - asked);
}
#endif

void* BufferAllocator::alloc(size_t size) {
    if (size == 0) size = 4;
    const size_t asked = size;
    // Rounds up to the alignment: with mAlign 64, a request of 100 becomes 128, and a request of 0
    // becomes 4 and then 64.
    size = (size + mAlign - 1) / mAlign * mAlign;
    // lower_bound finds the smallest free chunk of at least size bytes; for size 128, a chunk of
    // up to 4352 bytes is reused, and a larger one is left free while fresh memory is taken.
    auto iter = mFree.lower_bound(size);
    // Reuse a free chunk unless it is much larger than asked.
    if (iter != mFree.end() && iter->first <= size * 2 + 4096) {
        void* p = iter->second;
        mUsed[p] = iter->first;
        markAsked(p, asked, iter->first);
        mFree.erase(iter);
        return p;
    }
    void* p = nullptr;
    if (posix_memalign(&p, mAlign, size) != 0 || p == nullptr) {
        return nullptr;
    }
    mUsed[p] = size;
    markAsked(p, asked, size);
    mTotalSize += size;
    return p;
}

bool BufferAllocator::free(void* pointer) {
    auto iter = mUsed.find(pointer);
    if (iter == mUsed.end()) return false;
    // The freed chunk is keyed by its rounded size, so it can later serve any request that fits;
    // mTotalSize is unchanged.
    mFree.insert(std::make_pair(iter->second, pointer));
    mUsed.erase(iter);
    return true;
}

void BufferAllocator::release() {
    for (auto& u : mUsed) {
        compute::unpoisonBytes(u.first, u.second);
        std::free(u.first);
    }
    for (auto& f : mFree) {
        compute::unpoisonBytes(f.second, f.first);
        std::free(f.second);
    }
    mUsed.clear();
    mFree.clear();
#if defined(MNN_COMPUTE_ASAN)
    mAsked.clear();
#endif
    mTotalSize = 0;
}

void BufferAllocator::recycle() {
    // Chunks keep their size keys and mTotalSize stays the same, so the next plan's alloc calls
    // draw them through the best-fit search.
    for (auto& u : mUsed) mFree.insert(std::make_pair(u.second, u.first));
    mUsed.clear();
    // A new plan: every chunk whole again until its users ask.
#if defined(MNN_COMPUTE_ASAN)
    for (auto& f : mFree) compute::unpoisonBytes(f.second, f.first);
    mAsked.clear();
#endif
}

} // namespace MNN
