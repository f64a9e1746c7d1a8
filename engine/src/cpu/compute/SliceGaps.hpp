#pragma once
// Work areas the slices of a kernel take from one buffer. Under AddressSanitizer every area is
// followed by a poisoned gap while the kernel runs, so a write past an area's end is reported
// instead of landing in the next slice's area (one allocation to ASan); other builds lay the areas
// end to end, as before.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define MNN_COMPUTE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MNN_COMPUTE_ASAN 1
#endif
#endif

#if defined(MNN_COMPUTE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace MNN {
namespace compute {

#if defined(MNN_COMPUTE_ASAN)
// Elements (4 bytes each) of guard after an area rounded up to 64 bytes; everything from the area's
// end to the next area's start is poisoned.
constexpr size_t kSliceGap = 16;
#else
constexpr size_t kSliceGap = 0;
#endif

// Elements (floats or other 4-byte values) from the start of one slice's area of `count` elements
// to the next: `count` itself but under ASan.
constexpr size_t sliceStride(size_t count) {
    return kSliceGap == 0 ? count : (count + 15) / 16 * 16 + kSliceGap;
}

// Marks `bytes` from `p` unusable (ASan only) or usable again.
#if defined(MNN_COMPUTE_ASAN)
inline void poisonBytes(const void* p, size_t bytes) {
    if (p != nullptr && bytes > 0) ASAN_POISON_MEMORY_REGION(p, bytes);
}
inline void unpoisonBytes(const void* p, size_t bytes) {
    if (p != nullptr && bytes > 0) ASAN_UNPOISON_MEMORY_REGION(p, bytes);
}
#else
inline void poisonBytes(const void*, size_t) {}
inline void unpoisonBytes(const void*, size_t) {}
#endif

// While alive: the gaps after `slices` areas of `count` 4-byte elements from `base`, sliceStride(count)
// apart, are poisoned. The destructor makes the whole span usable again for the buffer's next user.
class SliceGaps {
public:
#if defined(MNN_COMPUTE_ASAN)
    SliceGaps(const void* base, size_t count, int slices)
        : mBase(static_cast<const char*>(base)), mStride(sliceStride(count) * 4), mSlices(base ? slices : 0) {
        for (int s = 0; s < mSlices; ++s) poisonBytes(mBase + s * mStride + count * 4, mStride - count * 4);
    }
    ~SliceGaps() {
        if (mSlices > 0) unpoisonBytes(mBase, mStride * mSlices);
    }
#else
    SliceGaps(const void*, size_t, int) {}
#endif
    SliceGaps(const SliceGaps&) = delete;
    SliceGaps& operator=(const SliceGaps&) = delete;

#if defined(MNN_COMPUTE_ASAN)
private:
    const char* mBase;
    size_t mStride;
    int mSlices;
#endif
};

} // namespace compute
} // namespace MNN
