// Common macros of the engine's public headers.
#ifndef MNN_MNNDEFINE_H
#define MNN_MNNDEFINE_H

#include <assert.h>
#include <stdio.h>

// Both macros print to stdout through printf. ##__VA_ARGS__ drops the trailing comma when no
// arguments follow the format.
#define MNN_PRINT(format, ...) printf(format, ##__VA_ARGS__)
#define MNN_ERROR(format, ...) printf(format, ##__VA_ARGS__)

#ifdef NDEBUG
// Expands to nothing, so x is not evaluated and any side effects in it do not happen.
#define MNN_ASSERT(x)
#else
// Evaluates x once into an int, prints the file and line when it is zero, then asserts.
#define MNN_ASSERT(x)                                            \
    {                                                            \
        int res = (x);                                           \
        if (!res) {                                              \
            MNN_ERROR("Error for %s, %d\n", __FILE__, __LINE__); \
            assert(res);                                         \
        }                                                        \
    }
#endif

#define FUNC_PRINT(x) MNN_PRINT(#x "=%d in %s, %d \n", x, __func__, __LINE__);
#define FUNC_PRINT_ALL(x, type) MNN_PRINT(#x "=" #type " %" #type " in %s, %d \n", x, __func__, __LINE__);

// Only prints a message on failure; execution continues.
#define MNN_CHECK(success, log)                                 \
    if (!(success)) {                                           \
        MNN_ERROR("Check failed: %s ==> %s\n", #success, #log); \
    }

// Gives exported symbols default visibility.
#define MNN_PUBLIC __attribute__((visibility("default")))

#endif
