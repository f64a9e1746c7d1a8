// Memory pool of the backends: aligned chunks, freed chunks handed out again.
#ifndef MNN_CORE_BUFFERALLOCATOR_HPP
#define MNN_CORE_BUFFERALLOCATOR_HPP

#include <cstddef>
#include <map>
#include <mutex>

#include "compute/SliceGaps.hpp"

namespace MNN {

class BufferAllocator {
public:
    explicit BufferAllocator(size_t align = 64) : mAlign(align) {}
    ~BufferAllocator();
    BufferAllocator(const BufferAllocator&) = delete;
    BufferAllocator& operator=(const BufferAllocator&) = delete;

    // A chunk of at least size bytes: a free chunk that fits (reused) or a new one; null when
    // memory runs out.
    void* alloc(size_t size);
    // Puts a chunk back for reuse; false for a pointer this allocator does not hold in use.
    bool free(void* pointer);
    // Frees every chunk.
    void release();
    // Puts every chunk in use back for reuse and keeps them: the next plan (a resize) takes them
    // again instead of asking the system for fresh pages.
    void recycle();

    // Bytes held (used and free).
    size_t totalSize() const { return mTotalSize; }

private:
    // Under ASan: the bytes of chunk p past the most any user of this plan asked for are poisoned.
#if defined(MNN_COMPUTE_ASAN)
    void markAsked(void* p, size_t asked, size_t chunk);
#else
    void markAsked(void*, size_t, size_t) {}
#endif

    size_t mAlign;
    size_t mTotalSize = 0;
    std::map<void*, size_t> mUsed;
    std::multimap<size_t, void*> mFree;
#if defined(MNN_COMPUTE_ASAN)
    std::map<void*, size_t> mAsked;
#endif
};
} // namespace MNN

#endif
