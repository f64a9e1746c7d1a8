/*
 * Allocates sample blocks for callers and exposes their address and size; blocks marked
 * codec-owned cannot be destroyed here, only by their owner.
 */
#include "media_internal.h"

#include <new>

extern "C" OH_AVMemory* OH_AVMemory_Create(int32_t size) {
    // Zero or negative sizes give null.
    if (size <= 0) return nullptr;
    return new (std::nothrow) OH_AVMemory(static_cast<size_t>(size), false);
}

extern "C" uint8_t* OH_AVMemory_GetAddr(struct OH_AVMemory* mem) {
    // An output slot that has not yet grown has no bytes and gives null.
    if (mem == nullptr || mem->data.empty()) return nullptr;
    return mem->data.data();
}

extern "C" int32_t OH_AVMemory_GetSize(struct OH_AVMemory* mem) {
    if (mem == nullptr) return -1;
    return static_cast<int32_t>(mem->data.size());
}

extern "C" OH_AVErrCode OH_AVMemory_Destroy(struct OH_AVMemory* mem) {
    if (mem == nullptr) return AV_ERR_INVALID_VAL;
    if (mem->codecOwned) return AV_ERR_OPERATE_NOT_PERMIT;
    delete mem;
    return AV_ERR_OK;
}
