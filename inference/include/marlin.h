// Marlin network library: load a Marlin model file, queue 8-bit images or feed floats, run the
// network and read its outputs by name. The C functions work on a marlin_content handle; the
// Marlin class wraps exactly one handle.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#if defined(_WIN32)
#define MARLIN_API
#else
#define MARLIN_API __attribute__((visibility("default")))
#endif

// Device a network runs on; ArmGPU falls back to the CPU engine, other values make loading fail.
enum DeviceType : uint32_t { CPU = 0, ArmGPU = 1 };

// Layout of a queued 8-bit interleaved image.
enum ColorType : int32_t {
    MARLIN_COLOR_GRAY = 0,
    MARLIN_COLOR_RGB = 1,
    MARLIN_COLOR_BGR = 2,
    MARLIN_COLOR_BGRA = 3,
};

// One named output or intermediate tensor: its shape in the order of its dimension type and a
// pointer to its floats, owned by the Marlin object that handed it out.
struct feature {
    std::vector<int> shape;
    float* data = nullptr;
};

// One named input of a multi-input run (data owned by the caller), or one entry of an input
// listing (data null).
struct input {
    std::vector<int> shape;
    float* data = nullptr;
};

struct marlin_content;
class Marlin;

extern "C" {

// "MarlinV2 Forward Library: ..." version text.
MARLIN_API extern const char* marlin_ver_info;

// Handle: creation sets flush-to-zero on the calling thread; the handle is stored in owner.
MARLIN_API void marlin_crate_handle(Marlin* owner, DeviceType device, int threads, int* cores);
MARLIN_API void marlin_delete_handle(marlin_content* handle);

// Loading: 0 / -1 from a file; from memory the bytes the model file occupies, or -1.
MARLIN_API int marlin_init_from_file(marlin_content* handle, const char* path);
MARLIN_API int marlin_init_from_mem(marlin_content* handle, const char* data);
// As marlin_init_from_mem, reading no more than size bytes of data.
MARLIN_API int marlin_init_from_mem_size(marlin_content* handle, const char* data, size_t size);

MARLIN_API int marlin_get_input_shape(marlin_content* handle, int* shape);
MARLIN_API int marlin_set_input_shape(marlin_content* handle, int width, int height);
// 0 on success (a batch of 0 or the current batch: nothing changes), -1 for a negative batch or a
// failed resize.
MARLIN_API int marlin_set_batchsize(marlin_content* handle, int batch);
MARLIN_API int marlin_reset(marlin_content* handle, int level);
MARLIN_API int marlin_releasemodel(marlin_content* handle);
MARLIN_API int marlin_get_layer_output(marlin_content* handle, float** data, int* dims, int index);
MARLIN_API const char* marlin_get_version();

// Image queue and runs. A push returns the new queue length, 0 when the image is refused (a
// colour outside 0 gray, 1 RGB, 2 BGR, 3 BGRA, bad sizes or region).
MARLIN_API int marlin_push_img(marlin_content* handle, char* data, int width, int height, int colour);
MARLIN_API int marlin_push_img_roi(marlin_content* handle, char* data, int width, int height, int colour, int x, int y,
                                   int roi_width, int roi_height);
MARLIN_API int marlin_forward(marlin_content* handle);
MARLIN_API int marlin_forward_direct(marlin_content* handle, float* data, int batch, int channels, int height,
                                     int width);
MARLIN_API int marlin_get_output(marlin_content* handle, int* count, int** dims, int*** shapes, float*** data,
                                 char*** names);
MARLIN_API int marlin_get_output_shape(marlin_content* handle, int* count, int** dims, int*** shapes);

// Named intermediate tensors and multi-input runs.
MARLIN_API int marlin_forward_get_mid_fea(marlin_content* handle, int n_names, char** names, int** dims_out,
                                          int*** shapes_out, float*** data_out);
MARLIN_API int marlin_forward_multi(marlin_content* handle, int n, char** names, int* dims, int** shapes, float** data);
MARLIN_API int marlin_forward_multi_get_mid_fea(marlin_content* handle, int n, char** names, int* dims, int** shapes,
                                                float** data, int n_names, char** feature_names, int** dims_out,
                                                int*** shapes_out, float*** data_out);
MARLIN_API int marlin_get_input(marlin_content* handle, int* count, char*** names, int** dims, int*** shapes);

} // extern "C"

// Does nothing: cores are chosen through the constructor's core list.
MARLIN_API int SetSchedAffinity(const std::vector<int>& cores);

// One network. Used by one thread at a time; creating one sets flush-to-zero on the creating thread.
class MARLIN_API Marlin {
public:
    Marlin(DeviceType device, int threads, const std::vector<int>& cores);
    ~Marlin();

    Marlin(const Marlin&) = delete;
    Marlin& operator=(const Marlin&) = delete;

    const char* GetVersion();

    int PushImg(unsigned char* data, int width, int height, ColorType colour);
    int PushImg(unsigned char* data, int width, int height, ColorType colour, int x, int y, int roi_width,
                int roi_height);

    int InitModelFile(const char* path);
    int InitModelMem(const unsigned char* data);
    // Reads no more than size bytes of data.
    int InitModelMem(const unsigned char* data, size_t size);

    int InputReshape(int width, int height);
    int Forward();
    int ForwardGetMidFea(std::map<const char*, feature>& features);
    int Forward(float* data, int batch, int channels, int height, int width);
    int GetInput(std::map<const char*, input>& inputs);
    int Forward(const std::map<const char*, input>& inputs, std::map<const char*, feature>& features);

    int GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data);
    int GetOutput(std::map<const char*, feature>& features);
    int GetInputShape(std::vector<int>& shape);
    int GetOutputShape(std::vector<std::vector<int>>& shapes);

    int NetReset(int level);
    int BatchSet(int batch);
    int GetLayerOutput(float** data, int* dims, int index);
    int ReleaseModel();

private:
    friend void ::marlin_crate_handle(Marlin*, DeviceType, int, int*);
    marlin_content* handle_ = nullptr;
};
