// The Marlin class: one network handle behind standard containers.
#include <cstdio>
#include <map>
#include <vector>

#include "marlin.h"
#include "marlin_content.h"
#include "marlin_handle.h"

int SetSchedAffinity(const std::vector<int>&) {
    return 0;
}

// A zero thread count passes no cores and no count even when the vector holds core ids; otherwise
// the vector's own size is passed with its data, or a null pointer when it is empty.
Marlin::Marlin(DeviceType device, int threads, const std::vector<int>& cores) {
    // Never more core ids than the vector holds.
    if (threads != 0) {
        handle_ = marlin::NewHandle(device, threads, cores.empty() ? nullptr : cores.data(), cores.size());
    } else {
        handle_ = marlin::NewHandle(device, 0, nullptr, 0);
    }
}

// The handle pointer is cleared after deletion so it is not left pointing at freed memory.
Marlin::~Marlin() {
    if (handle_ != nullptr) marlin_delete_handle(handle_);
    handle_ = nullptr;
}

const char* Marlin::GetVersion() {
    return marlin_get_version();
}

// Returns what marlin_push_img returns: 0 on refusal, otherwise the number of images now queued.
// The pixels are copied, so data may be freed once this returns.
int Marlin::PushImg(unsigned char* data, int width, int height, ColorType colour) {
    return marlin_push_img(handle_, reinterpret_cast<char*>(data), width, height, colour);
}

// An ROI covering the whole image, starting at 0,0, is queued as a plain push.
int Marlin::PushImg(unsigned char* data, int width, int height, ColorType colour, int x, int y, int roi_width,
                    int roi_height) {
    return marlin_push_img_roi(handle_, reinterpret_cast<char*>(data), width, height, colour, x, y, roi_width,
                               roi_height);
}

int Marlin::InitModelFile(const char* path) {
    return marlin_init_from_file(handle_, path);
}

int Marlin::InitModelMem(const unsigned char* data) {
    return marlin_init_from_mem(handle_, reinterpret_cast<const char*>(data));
}

int Marlin::InitModelMem(const unsigned char* data, size_t size) {
    return marlin_init_from_mem_size(handle_, reinterpret_cast<const char*>(data), size);
}

int Marlin::InputReshape(int width, int height) {
    return marlin_set_input_shape(handle_, width, height);
}

int Marlin::Forward() {
    return marlin_forward(handle_);
}

namespace {

// The keys of a feature map in map order; false (with the message) for a null key.
bool featureKeys(const std::map<const char*, feature>& features, std::vector<char*>& keys) {
    keys.clear();
    for (const auto& entry : features) {
        if (entry.first == nullptr) {
            MARLIN_ERR("error mid_features name = NULL\n");
            return false;
        }
        keys.push_back(const_cast<char*>(entry.first));
    }
    return true;
}

// Hands the k-th returned shape and data pointer to the k-th map entry, so it depends on the map
// being walked in the same order as when featureKeys built the key list. The map is keyed by
// pointer, so this is pointer order, not text order. f.data takes the pointer, not a copy of the
// floats.
void fillFeatures(std::map<const char*, feature>& features, int* dims, int** shapes, float** data) {
    int k = 0;
    for (auto& entry : features) {
        feature& f = entry.second;
        f.shape.assign(shapes[k], shapes[k] + dims[k]);
        f.data = data[k];
        ++k;
    }
}

} // namespace

// The map's keys name the intermediate layers to capture. The queued images are run once, and each
// entry's shape and data are filled in. Returns the number of images fed, 0 when none were queued,
// or a negative error.
int Marlin::ForwardGetMidFea(std::map<const char*, feature>& features) {
    const int n = static_cast<int>(features.size());
    if (n == 0) {
        MARLIN_ERR("error mid_features num = %d\n", n);
        return -1;
    }
    std::vector<char*> keys;
    if (!featureKeys(features, keys)) return -1;
    int* dims = nullptr;
    int** shapes = nullptr;
    float** data = nullptr;
    // The library fills dims, shapes and data with one entry per requested key, in the order of
    // keys.
    int r = marlin_forward_get_mid_fea(handle_, n, keys.data(), &dims, &shapes, &data);
    if (r <= 0) {
        MARLIN_ERR("marlin_forward_get_mid_fea error\n");
        return r;
    }
    if (dims == nullptr || shapes == nullptr || data == nullptr) {
        MARLIN_ERR("marlin_forward_get_mid_fea unknow error\n");
        return -1;
    }
    fillFeatures(features, dims, shapes, data);
    return r;
}

int Marlin::Forward(float* data, int batch, int channels, int height, int width) {
    return marlin_forward_direct(handle_, data, batch, channels, height, width);
}

// The map is cleared first, so after a successful call it holds exactly the network's inputs. Each
// key points at a name string kept in the handle, and stays valid only until the next
// marlin_get_input call. data is left null for the caller to fill before Forward.
int Marlin::GetInput(std::map<const char*, input>& inputs) {
    inputs.clear();
    int count = 0;
    char** names = nullptr;
    int* dims = nullptr;
    int** shapes = nullptr;
    int r = marlin_get_input(handle_, &count, &names, &dims, &shapes);
    if (r != 0) return r;
    for (int k = 0; k < count; ++k) {
        input in;
        in.shape.assign(shapes[k], shapes[k] + dims[k]);
        in.data = nullptr;
        inputs[names[k]] = in;
    }
    return r;
}

// The inputs are passed as parallel arrays built in map order. The shape pointers reach straight
// into the caller's input vectors, which must stay unchanged until the call returns. With no
// features requested, the result of the plain run is returned. Otherwise only a negative capture
// result counts as an error, and success returns 0.
int Marlin::Forward(const std::map<const char*, input>& inputs, std::map<const char*, feature>& features) {
    const int n = static_cast<int>(inputs.size());
    if (n == 0) {
        MARLIN_ERR("error inputs num = %d\n", n);
        return -1;
    }
    std::vector<char*> names;
    std::vector<int> dims;
    std::vector<int*> shapes;
    std::vector<float*> data;
    for (const auto& entry : inputs) {
        names.push_back(const_cast<char*>(entry.first));
        dims.push_back(static_cast<int>(entry.second.shape.size()));
        shapes.push_back(const_cast<int*>(entry.second.shape.data()));
        data.push_back(entry.second.data);
    }
    if (features.empty()) {
        return marlin_forward_multi(handle_, n, names.data(), dims.data(), shapes.data(), data.data());
    }
    std::vector<char*> keys;
    if (!featureKeys(features, keys)) return -1;
    int* outDims = nullptr;
    int** outShapes = nullptr;
    float** outData = nullptr;
    int r =
        marlin_forward_multi_get_mid_fea(handle_, n, names.data(), dims.data(), shapes.data(), data.data(),
                                         static_cast<int>(keys.size()), keys.data(), &outDims, &outShapes, &outData);
    if (r < 0) {
        MARLIN_ERR("marlin_forward_multi_get_mid_fea error\n");
        return r;
    }
    if (outDims == nullptr || outShapes == nullptr || outData == nullptr) {
        MARLIN_ERR("marlin_forward_multi_get_mid_fea unknow error\n");
        return -1;
    }
    fillFeatures(features, outDims, outShapes, outData);
    return 0;
}

// Both vectors are resized to the output count. Each data pointer refers to a host copy held by
// the handle, valid until the next marlin_get_output call.
int Marlin::GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data) {
    int count = 0;
    int* dims = nullptr;
    int** shapeArrays = nullptr;
    float** values = nullptr;
    char** names = nullptr;
    int r = marlin_get_output(handle_, &count, &dims, &shapeArrays, &values, &names);
    if (r != 0) return r;
    shapes.resize(count);
    data.resize(count);
    for (int k = 0; k < count; ++k) {
        shapes[k].assign(shapeArrays[k], shapeArrays[k] + dims[k]);
        data[k] = values[k];
    }
    return 0;
}

// Entries are added or overwritten but never cleared. Keys are the handle's name pointers, so a
// caller key holding the same text at another address stays a separate entry.
int Marlin::GetOutput(std::map<const char*, feature>& features) {
    int count = 0;
    int* dims = nullptr;
    int** shapeArrays = nullptr;
    float** values = nullptr;
    char** names = nullptr;
    int r = marlin_get_output(handle_, &count, &dims, &shapeArrays, &values, &names);
    if (r != 0) return r;
    for (int k = 0; k < count; ++k) {
        feature f;
        f.shape.assign(shapeArrays[k], shapeArrays[k] + dims[k]);
        f.data = values[k];
        features[names[k]] = f;
    }
    return 0;
}

int Marlin::GetInputShape(std::vector<int>& shape) {
    // marlin_get_input_shape always writes four values.
    shape.resize(4);
    return marlin_get_input_shape(handle_, shape.data());
}

int Marlin::GetOutputShape(std::vector<std::vector<int>>& shapes) {
    int count = 0;
    int* dims = nullptr;
    int** shapeArrays = nullptr;
    int r = marlin_get_output_shape(handle_, &count, &dims, &shapeArrays);
    if (r != 0) return r;
    shapes.resize(count);
    for (int k = 0; k < count; ++k) shapes[k].assign(shapeArrays[k], shapeArrays[k] + dims[k]);
    return 0;
}

int Marlin::NetReset(int level) {
    return marlin_reset(handle_, level);
}

int Marlin::BatchSet(int batch) {
    return marlin_set_batchsize(handle_, batch);
}

int Marlin::GetLayerOutput(float** data, int* dims, int index) {
    return marlin_get_layer_output(handle_, data, dims, index);
}

int Marlin::ReleaseModel() {
    return marlin_releasemodel(handle_);
}
