// Steps behind the marlin_* functions: handle state, input feeding, captures and loading.
#include "marlin_handle.h"

#include <sys/stat.h>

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
#include "marlin_handle.h"
#include "marlin_model_file.h"
#include "platform_files/files.h"

// Reports name the interface's source file, as the functions that call these steps do.
#undef MARLIN_SRC
#define MARLIN_SRC "marlin_api.cpp"

namespace marlin {

namespace {

// A tensor's byte size must fit the engine's int sizes.
constexpr int64_t kMaxElements = INT_MAX / 4;

// The converter of queued images of a colour into an input of the given channel count, made on
// first use after a load or a change of the channel count.
MNN::CV::ImageProcess* imageProcess(marlin_content* h, ColorType colour, int channels) {
    if (h->process_channels != channels) {
        for (auto& process : h->processes) process.reset();
        h->process_channels = channels;
    }
    std::shared_ptr<MNN::CV::ImageProcess>& process = h->processes[colour];
    if (process != nullptr) return process.get();
    MNN::CV::ImageProcess::Config config;
    config.filterType = MNN::CV::BILINEAR;
    config.destFormat = channels == 3 ? MNN::CV::BGR : (channels == 1 ? MNN::CV::GRAY : MNN::CV::RGBA);
    switch (colour) {
        case MARLIN_COLOR_GRAY:
            config.sourceFormat = MNN::CV::GRAY;
            break;
        case MARLIN_COLOR_RGB:
            config.sourceFormat = MNN::CV::RGB;
            break;
        case MARLIN_COLOR_BGR:
            config.sourceFormat = MNN::CV::BGR;
            break;
        case MARLIN_COLOR_BGRA:
            config.sourceFormat = MNN::CV::BGRA;
            break;
    }
    if (h->use_norm) {
        for (int c = 0; c < MARLIN_MEAN_NUM; ++c) {
            config.mean[c] = h->means[c];
            config.normal[c] = h->scales[c];
        }
    }
    process.reset(MNN::CV::ImageProcess::create(config, nullptr));
    return process.get();
}

} // namespace

marlin_content* NewHandle(DeviceType device, int threads, const int* cores, size_t core_count) {
    SetFlushToZero();
    marlin_content* h = new marlin_content();
    h->device = device;
    h->thread_count = threads > 0 ? threads : 1;
    if (cores != nullptr) {
        size_t n = std::min(core_count, static_cast<size_t>(h->thread_count));
        for (size_t i = 0; i < n; ++i) {
            if (cores[i] < 0) printf("[%s %d]: Input err!!!\n", MARLIN_SRC, __LINE__);
            h->cores.push_back(cores[i]);
        }
    }
    return h;
}

bool hasSession(const marlin_content* h) {
    return h != nullptr && h->loaded && h->interpreter != nullptr && h->session != nullptr;
}

// hasSession, with the report when the handle is not ready.
bool requireSession(const marlin_content* h) {
    if (hasSession(h)) return true;
    MARLIN_ERR("Initialization is needed!");
    return false;
}

// Elements of a shape, or -1 when an extent is below 1 or the product is too large.
int64_t elementCount(const int* dims, size_t n) {
    int64_t count = 1;
    for (size_t i = 0; i < n; ++i) {
        if (dims[i] < 1) return -1;
        count *= dims[i];
        if (count > kMaxElements) return -1;
    }
    return count;
}

int64_t elementCount(const std::vector<int>& dims) {
    return elementCount(dims.data(), dims.size());
}

bool isTensorflow(const MNN::Tensor* t) {
    return t->getDimensionType() == MNN::Tensor::TENSORFLOW;
}

// A host tensor in t's own dimension order (NCHW for Caffe layouts, NHWC for TensorFlow).
std::shared_ptr<MNN::Tensor> hostCopy(const MNN::Tensor* t) {
    auto type = isTensorflow(t) ? MNN::Tensor::TENSORFLOW : MNN::Tensor::CAFFE;
    std::shared_ptr<MNN::Tensor> host(new MNN::Tensor(t, type, true));
    t->copyToHostTensor(host.get());
    return host;
}

int bytesPerPixel(int colour) {
    switch (colour) {
        case MARLIN_COLOR_GRAY:
            return 1;
        case MARLIN_COLOR_RGB:
        case MARLIN_COLOR_BGR:
            return 3;
        case MARLIN_COLOR_BGRA:
            return 4;
        default:
            return 0;
    }
}

void freeImages(marlin_content* h) {
    for (ImageInfo& img : h->images) {
        delete[] img.data;
        img.data = nullptr;
    }
    h->images.clear();
}

// Drops the interpreter (and with it the session) of a handle; the handle becomes unloaded.
void releaseEngine(marlin_content* h) {
    if (h->interpreter != nullptr) {
        if (h->session != nullptr) h->interpreter->releaseSession(h->session);
        delete h->interpreter;
    }
    h->interpreter = nullptr;
    h->session = nullptr;
    h->loaded = false;
    h->batch = 0;
    for (auto& process : h->processes) process.reset();
    h->process_channels = 0;
    h->in_host.reset();
    h->in_host_shape.clear();
}

MNN::Tensor* defaultInput(marlin_content* h) {
    return h->interpreter->getSessionInput(h->session, nullptr);
}

// The host tensor (TensorFlow order) that fills the default input in; made again only when the
// input's shape changed since the last run.
MNN::Tensor* inputHost(marlin_content* h, MNN::Tensor* in) {
    if (h->in_host == nullptr || h->in_host_shape != in->shape()) {
        h->in_host = std::make_shared<MNN::Tensor>(in, MNN::Tensor::TENSORFLOW, true);
        h->in_host_shape = in->shape();
    }
    return h->in_host.get();
}

// Resizes the default input to shape and plans the session again; false when the engine did not
// take the new shape.
bool resizeInput(marlin_content* h, MNN::Tensor* in, const std::vector<int>& shape) {
    h->interpreter->resizeTensor(in, shape);
    h->interpreter->resizeSession(h->session);
    return in->shape() == shape;
}

// Batch dimension of the default input; 0 when nothing was to be done or the resize worked.
int setBatch(marlin_content* h, int n) {
    if (n < 0) {
        MARLIN_ERR("batchSet input parameter value can not be lower than 0!\n");
        return -1;
    }
    if (n == 0) return 0;
    MNN::Tensor* in = defaultInput(h);
    if (in == nullptr || in->dimensions() < 1) return -1;
    if (in->batch() == n) {
        h->batch = n;
        return 0;
    }
    std::vector<int> shape = in->shape();
    shape[0] = n;
    if (elementCount(shape) < 0) {
        MARLIN_ERR("batch %d is too large for the input!\n", n);
        return -1;
    }
    if (!resizeInput(h, in, shape)) {
        MARLIN_ERR("resize of the input to batch %d failed!\n", n);
        return -1;
    }
    h->batch = n;
    return 0;
}

// Converts every queued image into the default input (batch = queue length) and empties the queue.
// Returns the image count, or -1 (the queue is kept only when the batch step failed).
int feedQueue(marlin_content* h) {
    const int n = static_cast<int>(h->images.size());
    int ret = setBatch(h, n);
    if (ret != 0) {
        MARLIN_ERR("Net Set Batch ERROR!");
        return ret;
    }
    MNN::Tensor* in = defaultInput(h);
    const int C = in->channel(), H = in->height(), W = in->width();
    MNN::Tensor* host = nullptr;
    const int64_t perImage = static_cast<int64_t>(C) * H * W;
    if (in->dimensions() == 4 && in->batch() == n && C > 0 && H > 0 && W > 0) host = inputHost(h, in);
    if (host == nullptr || host->host<float>() == nullptr || host->elementSize() < perImage * n) {
        MARLIN_ERR("Invalid input shape!");
        freeImages(h);
        return -1;
    }

    float* dst = host->host<float>();
    bool converted = true;
    for (int i = 0; i < n; ++i) {
        ImageInfo& img = h->images[i];
        if (bytesPerPixel(img.colour) == 0) {
            MARLIN_ERR("Not support Image Format!");
            converted = false;
            continue;
        }
        if (!converted) continue;
        MNN::CV::ImageProcess* process = imageProcess(h, img.colour, C);
        if (process == nullptr) {
            MARLIN_ERR("Image converter cannot be made!");
            converted = false;
            continue;
        }
        MNN::CV::Matrix trans;
        trans.setScale(static_cast<float>(1.0 / img.width), static_cast<float>(1.0 / img.height));
        trans.postRotate(0.0f, 0.5f, 0.5f);
        trans.postScale(static_cast<float>(W), static_cast<float>(H));
        MNN::CV::Matrix inverse;
        trans.invert(&inverse);
        process->setMatrix(inverse);
        MNN::ErrorCode code = process->convert(img.data, img.width, img.height, 0, dst + perImage * i, W, H, C, W * C,
                                               halide_type_of<float>());
        if (code != MNN::NO_ERROR) {
            MARLIN_ERR("Image convert err[%d]!", static_cast<int>(code));
            converted = false;
        }
    }
    freeImages(h);
    if (!converted) return -1;
    if (!in->copyFromHostTensor(host)) {
        MARLIN_ERR("Copy into the input failed!");
        return -1;
    }
    return n;
}

// Runs with the capture of named tensors into the handle's intermediate slots.
MNN::ErrorCode captureRun(marlin_content* h, int n_names, char** names) {
    // Each capture starts from empty slots: a name that matches nothing yields nothing.
    h->mid_hosts.assign(n_names, nullptr);
    h->mid_data.assign(n_names, nullptr);
    h->mid_dims.assign(n_names, 0);
    h->mid_shapes.assign(n_names, std::vector<int>());
    h->mid_shape_ptrs.assign(n_names, nullptr);

    MNN::TensorCallBack before = [](const std::vector<MNN::Tensor*>&, const std::string&) { return true; };
    MNN::TensorCallBack after = [h, n_names, names](const std::vector<MNN::Tensor*>& tensors, const std::string&) {
        for (MNN::Tensor* t : tensors) {
            if (t == nullptr) continue;
            for (int j = 0; j < n_names; ++j) {
                if (t->name() != names[j]) continue;
                h->mid_hosts[j] = hostCopy(t);
                h->mid_data[j] = h->mid_hosts[j]->host<float>();
                h->mid_dims[j] = t->dimensions();
                h->mid_shapes[j] = t->shape();
                h->mid_shape_ptrs[j] = h->mid_shapes[j].data();
            }
        }
        return true;
    };
    return h->interpreter->runSessionWithCallBack(h->session, before, after, true);
}

bool checkNames(int n_names, char** names) {
    if (n_names <= 0 || names == nullptr) {
        MARLIN_ERR("error mid_features num = %d\n", n_names);
        return false;
    }
    for (int j = 0; j < n_names; ++j) {
        if (names[j] == nullptr) {
            MARLIN_ERR("error mid_features name = NULL\n");
            return false;
        }
    }
    return true;
}

void handOutCapture(marlin_content* h, int** dims_out, int*** shapes_out, float*** data_out) {
    if (dims_out != nullptr) *dims_out = h->mid_dims.data();
    if (shapes_out != nullptr) *shapes_out = h->mid_shape_ptrs.data();
    if (data_out != nullptr) *data_out = h->mid_data.data();
}

// Feeds the named inputs of a multi-input run; 0, or -1 at the first input that cannot be fed.
int feedInputs(marlin_content* h, int n, char** names, int* dims, int** shapes, float** data) {
    if (n <= 0 || names == nullptr || dims == nullptr || shapes == nullptr || data == nullptr) {
        MARLIN_ERR("error inputs num = %d\n", n);
        return -1;
    }
    const auto& all = h->interpreter->getSessionInputAll(h->session);
    for (int i = 0; i < n; ++i) {
        if (names[i] == nullptr || all.find(names[i]) == all.end()) {
            MARLIN_ERR("input %d %s is not an input of the network\n", i, names[i] ? names[i] : "(null)");
            return -1;
        }
    }
    for (int i = 0; i < n; ++i) {
        MNN::Tensor* t = h->interpreter->getSessionInput(h->session, names[i]);
        if (t == nullptr) return -1;
        if (t->dimensions() != dims[i]) {
            MARLIN_ERR("input %lu %s dim not match %d vs %lu(inter)\n", static_cast<unsigned long>(i), names[i],
                       dims[i], static_cast<unsigned long>(t->dimensions()));
            return -1;
        }
        if (shapes[i] == nullptr || elementCount(shapes[i], dims[i]) < 0) {
            MARLIN_ERR("input %lu %s shape is invalid\n", static_cast<unsigned long>(i), names[i]);
            return -1;
        }
        std::vector<int> shape(shapes[i], shapes[i] + dims[i]);
        if (t->shape() != shape) {
            h->interpreter->resizeTensor(t, shape);
            h->interpreter->resizeSession(h->session);
            if (t->shape() != shape) {
                MARLIN_ERR("input %lu %s resize failed\n", static_cast<unsigned long>(i), names[i]);
                return -1;
            }
        }
        std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(t, MNN::Tensor::TENSORFLOW, true));
        if (data[i] == nullptr) {
            MARLIN_ERR("input %lu %s data is NULL\n", static_cast<unsigned long>(i), names[i]);
            return -1;
        }
        if (host->host<void>() == nullptr || host->elementSize() != elementCount(shape)) return -1;
        memcpy(host->host<void>(), data[i], static_cast<size_t>(host->size()));
        if (!t->copyFromHostTensor(host.get())) return -1;
    }
    return 0;
}

int loadFromMemory(marlin_content* h, const char* data, size_t available) {
    if (h == nullptr) {
        printf("[%s %d]: input err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    // A handle loaded before gives up its engine objects first; a failed load leaves it unloaded.
    releaseEngine(h);
    if (data == nullptr) {
        printf("[%s %d]: input err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    marlin_file_info info;
    if (marlin_read_file_info(data, available, info) != 0) {
        printf("[%s %s %d]: read model file err!\n", MARLIN_SRC, __func__, __LINE__);
        return -1;
    }
    h->use_norm = info.use_norm;
    for (int c = 0; c < MARLIN_MEAN_NUM; ++c) {
        h->means[c] = info.means[c];
        h->scales[c] = info.scales[c];
    }

    h->interpreter = MNN::Interpreter::createFromBuffer(data + info.model_offset, static_cast<size_t>(info.model_size));
    if (h->interpreter == nullptr) {
        printf("[%s %s %d]: Init err netsize:%d!\n", MARLIN_SRC, __func__, __LINE__, info.model_size);
        return -1;
    }

    MNN::ScheduleConfig config;
    config.numThread = h->thread_count;
    if (h->cores.size() == static_cast<size_t>(h->thread_count)) config.cpuIds = h->cores;
    MNN::BackendConfig backend;
    if (h->device == CPU) {
        config.type = MNN_FORWARD_CPU;
    } else if (h->device == ArmGPU) {
        config.type = MNN_FORWARD_OPENCL;
        backend.precision = MNN::BackendConfig::Precision_Low;
        config.backendConfig = &backend;
    } else {
        printf("Input device_type error!!\n");
        printf("Device_type list: 0 => CPU, 1 => ArmGPU, Others => invalid\n");
        return -1;
    }

    h->session = h->interpreter->createSession(config);
    if (h->session == nullptr) {
        printf("[%s %s %d]: Init err!\n", MARLIN_SRC, __func__, __LINE__);
        return -1;
    }
    h->loaded = true;
    MNN::Tensor* in = defaultInput(h);
    if (in == nullptr) {
        printf("[%s %s %d]: err!\n", MARLIN_SRC, __func__, __LINE__);
        releaseEngine(h);
        return -1;
    }
    h->batch = in->batch();
    return info.total_bytes;
}

} // namespace marlin

marlin_content::~marlin_content() {
    marlin::freeImages(this);
    marlin::releaseEngine(this);
}
