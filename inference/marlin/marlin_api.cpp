// The marlin_* functions: handle, loading, input shape and batch, reset and version.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <MNN/ImageProcess.hpp>
#include <MNN/Interpreter.hpp>
#include <MNN/Matrix.h>
#include <MNN/Tensor.hpp>

#include "flush_to_zero.h"
#include "marlin_content.h"
#include "marlin_model_file.h"
#include "platform_files/files.h"
#include "marlin_handle.h"

extern "C" {
const char* marlin_ver_info = "MarlinV2 Forward Library: R8 1.7.0.20210205-update1, Mon Nov 24 22:20:38 2025";
}

using namespace marlin;

extern "C" {

// With a cores array, the count of core ids read from it is threads, or 1 when threads is not
// positive. Without an owner, the new handle is deleted at once.
void marlin_crate_handle(Marlin* owner, DeviceType device, int threads, int* cores) {
    int count = threads > 0 ? threads : 1;
    marlin_content* h = NewHandle(device, threads, cores, cores != nullptr ? count : 0);
    if (owner == nullptr) {
        delete h;
        return;
    }
    owner->handle_ = h;
}

void marlin_delete_handle(marlin_content* handle) {
    delete handle;
}

int marlin_init_from_file(marlin_content* handle, const char* path) {
    if (handle == nullptr) {
        printf("[%s %d]: input err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    // The loaded engine is released before the path is checked, so even a refused or failed call
    // leaves the handle without a model.
    releaseEngine(handle);
    if (path == nullptr) {
        printf("[%s %d]: input err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    // Opened without waiting: a FIFO or a device node is refused at once (a look at what stands
    // there only picks the message).
    std::string error;
    uint64_t size = 0;
    FILE* file = platform_files::OpenRegularStream(path, "rb", error, SIZE_MAX, &size);
    if (file == nullptr && !platform_files::ExistsButNotRegular(path)) {
        printf("[%s %d]: open file %s err!\n", MARLIN_SRC, __LINE__, path);
        return -1;
    }
    // Only a regular file of 1 byte up to the engine's model limit is read.
    if (file == nullptr || size == 0 || size > platform_files::kMaxFileBytes) {
        if (file != nullptr) fclose(file);
        printf("[%s %d]: read file err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    const long length = static_cast<long>(size);
    // A failed allocation reads zero bytes, so it is reported below as a read error.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length)]);
    size_t got = buffer ? fread(buffer.get(), 1, static_cast<size_t>(length), file) : 0;
    fclose(file);
    if (got < static_cast<size_t>(length)) {
        printf("[%s %d]: read file err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    if (loadFromMemory(handle, buffer.get(), static_cast<size_t>(length)) == -1) {
        printf("[%s %d]: load model err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    return 0;
}

int marlin_init_from_mem(marlin_content* handle, const char* data) {
    // No size is known here, so SIZE_MAX is passed in its place.
    return loadFromMemory(handle, data, SIZE_MAX);
}

int marlin_init_from_mem_size(marlin_content* handle, const char* data, size_t size) {
    return loadFromMemory(handle, data, size);
}

int marlin_get_input_shape(marlin_content* handle, int* shape) {
    if (!requireSession(handle)) return -1;
    MNN::Tensor* in = defaultInput(handle);
    if (in == nullptr || shape == nullptr) return -1;
    // Missing dimensions are reported as 1 and any past the fourth are dropped, e.g. a tensor of
    // shape [1, 10] gives [1, 10, 1, 1]. shape must hold four ints.
    for (int i = 0; i < 4; ++i) shape[i] = i < in->dimensions() ? in->length(i) : 1;
    return 0;
}

int marlin_set_input_shape(marlin_content* handle, int width, int height) {
    if (!requireSession(handle)) return -1;
    if (width < 1 || height < 1) {
        MARLIN_ERR("Invalid input width or height!");
        return -1;
    }
    MNN::Tensor* in = defaultInput(handle);
    if (in == nullptr || in->dimensions() != 4) {
        MARLIN_ERR("Invalid input shape!");
        return -1;
    }
    std::vector<int> shape = in->shape();
    // In TensorFlow layout (NHWC) height and width are indexes 1 and 2; otherwise the layout is
    // NCHW and they are indexes 2 and 3.
    if (isTensorflow(in)) {
        shape[1] = height;
        shape[2] = width;
    } else {
        shape[2] = height;
        shape[3] = width;
    }
    if (elementCount(shape) < 0) {
        MARLIN_ERR("Invalid input width or height!");
        return -1;
    }
    // An unchanged shape returns at once, without a resize.
    if (in->shape() == shape) return 0;
    if (!resizeInput(handle, in, shape)) {
        MARLIN_ERR("Net resize ERROR!");
        return -1;
    }
    return 0;
}

int marlin_set_batchsize(marlin_content* handle, int batch) {
    if (!requireSession(handle)) return -1;
    return setBatch(handle, batch);
}

// The levels add up. 0 only frees the queued images. 1 also clears the batch and releases the
// session. 2 also releases the engine and resets the thread count to 1.
int marlin_reset(marlin_content* handle, int level) {
    if (handle == nullptr) return -1;
    if (level < 0 || level > 2) {
        MARLIN_ERR("reset level can only be 0 or 1 or 2!\n");
        return -1;
    }
    freeImages(handle);
    if (level >= 1) {
        handle->batch = 0;
        if (handle->session != nullptr && handle->interpreter != nullptr) {
            handle->interpreter->releaseSession(handle->session);
        }
        // The session pointer is cleared even when there was no interpreter to release it through.
        handle->session = nullptr;
    }
    if (level == 2) {
        releaseEngine(handle);
        handle->thread_count = 1;
    }
    return 0;
}

int marlin_releasemodel(marlin_content* handle) {
    // Requires a model loaded through an interpreter.
    if (handle == nullptr || !handle->loaded || handle->interpreter == nullptr) {
        MARLIN_ERR("Initialization is needed!");
        return -1;
    }
    handle->interpreter->releaseModel();
    return 0;
}

int marlin_get_layer_output(marlin_content*, float**, int*, int) {
    printf("[%s %s %d]: Not suported yet!\n", MARLIN_SRC, __func__, __LINE__);
    return -1;
}

const char* marlin_get_version() {
    return marlin_ver_info;
}

} // extern "C"
