// Plain memory blocks handed between the caller and the codec or muxer.
#ifndef NATIVE_AVMEMORY_H
#define NATIVE_AVMEMORY_H

#include <stdint.h>

#include "native_averrors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AVMemory OH_AVMemory;

// A block of `size` bytes (size > 0); NULL on failure. Free it with OH_AVMemory_Destroy.
OH_AVMemory* OH_AVMemory_Create(int32_t size);
// Start of the block, or NULL for a NULL handle.
uint8_t* OH_AVMemory_GetAddr(struct OH_AVMemory* mem);
// Capacity of the block in bytes, or -1 for a NULL handle.
int32_t OH_AVMemory_GetSize(struct OH_AVMemory* mem);
// Frees a block made by OH_AVMemory_Create; blocks owned by a codec are refused.
OH_AVErrCode OH_AVMemory_Destroy(struct OH_AVMemory* mem);

#ifdef __cplusplus
}
#endif

#endif // NATIVE_AVMEMORY_H
