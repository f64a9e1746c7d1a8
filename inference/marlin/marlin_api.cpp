// The marlin_* functions: handle, loading, image queue, runs and output copies.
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
#include "marlin_model_file.h"
#include "platform_files/files.h"

extern "C" {
const char* marlin_ver_info = "MarlinV2 Forward Library: R8 1.7.0.20210205-update1, Mon Nov 24 22:20:38 2025";
}

namespace {

// A tensor's byte size must fit the engine's int sizes.
constexpr int64_t kMaxElements = INT_MAX / 4;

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

} // namespace

marlin_content::~marlin_content() {
    freeImages(this);
    releaseEngine(this);
}

void marlin_set_flush_to_zero() {
    marlin::SetFlushToZero();
}

marlin_content* marlin_new_handle(DeviceType device, int threads, const int* cores, size_t core_count) {
    marlin_set_flush_to_zero();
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

extern "C" {

void marlin_crate_handle(Marlin* owner, DeviceType device, int threads, int* cores) {
    int count = threads > 0 ? threads : 1;
    marlin_content* h = marlin_new_handle(device, threads, cores, cores != nullptr ? count : 0);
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
    releaseEngine(handle);
    if (path == nullptr) {
        printf("[%s %d]: input err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        printf("[%s %d]: open file %s err!\n", MARLIN_SRC, __LINE__, path);
        return -1;
    }
    // A directory or a device node has no usable length: only regular files up to the
    // engine's model limit are read.
    struct stat st;
    long length = -1;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= platform_files::kMaxFileBytes && fseek(file, 0, SEEK_END) == 0) {
        length = ftell(file);
    }
    if (length <= 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        printf("[%s %d]: read file err!\n", MARLIN_SRC, __LINE__);
        return -1;
    }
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
    return loadFromMemory(handle, data, SIZE_MAX);
}

int marlin_init_from_mem_size(marlin_content* handle, const char* data, size_t size) {
    return loadFromMemory(handle, data, size);
}

int marlin_get_input_shape(marlin_content* handle, int* shape) {
    if (!requireSession(handle)) return -1;
    MNN::Tensor* in = defaultInput(handle);
    if (in == nullptr || shape == nullptr) return -1;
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
        handle->session = nullptr;
    }
    if (level == 2) {
        releaseEngine(handle);
        handle->thread_count = 1;
    }
    return 0;
}

int marlin_releasemodel(marlin_content* handle) {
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

// Checks shared by the image pushes; prints the reason of a refusal.
static bool checkPushArgs(marlin_content* handle, const char* data, int width, int height) {
    if (!requireSession(handle)) return false;
    if (data == nullptr) {
        MARLIN_ERR("Input image pointer is null!");
        return false;
    }
    if (width < 1 || height < 1) {
        MARLIN_ERR("Invalid input width or height!");
        return false;
    }
    return true;
}

int marlin_push_img(marlin_content* handle, char* data, int width, int height, int colour) {
    if (!checkPushArgs(handle, data, width, height)) return 0;
    const int bpp = bytesPerPixel(colour);
    if (bpp == 0) {
        MARLIN_ERR("Not support YUV");
        return 0;
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > INT_MAX / bpp) {
        MARLIN_ERR("Invalid input width or height!");
        return 0;
    }
    const size_t bytes = static_cast<size_t>(pixels) * bpp;
    unsigned char* copy = new (std::nothrow) unsigned char[bytes];
    if (copy == nullptr) return 0;
    memcpy(copy, data, bytes);
    ImageInfo img;
    img.data = copy;
    img.height = height;
    img.width = width;
    img.colour = static_cast<ColorType>(colour);
    handle->images.push_back(img);
    return static_cast<int>(handle->images.size());
}

int marlin_push_img_roi(marlin_content* handle, char* data, int width, int height, int colour, int x, int y,
                        int roi_width, int roi_height) {
    if (x == 0 && y == 0 && roi_width == width && roi_height == height) {
        return marlin_push_img(handle, data, width, height, colour);
    }
    if (!checkPushArgs(handle, data, width, height)) return 0;
    if (roi_width < 1 || roi_height < 1) {
        MARLIN_ERR("Invalid ROI width or ROI height!");
        return 0;
    }
    if (x < 0 || y < 0 || static_cast<int64_t>(x) + roi_width > width ||
        static_cast<int64_t>(y) + roi_height > height || x >= width - 1 || y >= height - 1) {
        MARLIN_ERR("The ROI must be in the coverage of input image!");
        return 0;
    }
    const int bpp = bytesPerPixel(colour);
    if (bpp == 0) {
        MARLIN_ERR("Not support YUV");
        return 0;
    }
    const int64_t rowBytes = static_cast<int64_t>(roi_width) * bpp;
    if (static_cast<int64_t>(roi_width) * roi_height > INT_MAX / bpp) {
        MARLIN_ERR("Invalid ROI width or ROI height!");
        return 0;
    }
    unsigned char* copy = new (std::nothrow) unsigned char[static_cast<size_t>(rowBytes * roi_height)];
    if (copy == nullptr) return 0;
    const int64_t srcStride = static_cast<int64_t>(width) * bpp;
    const unsigned char* src =
        reinterpret_cast<const unsigned char*>(data) + (static_cast<int64_t>(y) * width + x) * bpp;
    for (int r = 0; r < roi_height; ++r) {
        memcpy(copy + rowBytes * r, src + srcStride * r, static_cast<size_t>(rowBytes));
    }
    ImageInfo img;
    img.data = copy;
    img.height = roi_height;
    img.width = roi_width;
    img.colour = static_cast<ColorType>(colour);
    handle->images.push_back(img);
    return static_cast<int>(handle->images.size());
}

int marlin_forward(marlin_content* handle) {
    if (!requireSession(handle)) return -1;
    if (handle->images.empty()) {
        MARLIN_ERR("No input image!");
        return 0;
    }
    int n = feedQueue(handle);
    if (n <= 0) return n;
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    return n;
}

int marlin_forward_direct(marlin_content* handle, float* data, int batch, int channels, int height, int width) {
    if (!requireSession(handle)) return -1;
    if (data == nullptr) {
        MARLIN_ERR("Input data pointer is null!");
        return -1;
    }
    const int dims[4] = {batch, channels, height, width};
    const int64_t count = elementCount(dims, 4);
    if (count < 0) {
        MARLIN_ERR("Invalid input size %d x %d x %d x %d!", batch, channels, height, width);
        return -1;
    }
    MNN::Tensor* in = defaultInput(handle);
    if (in == nullptr || in->dimensions() != 4) {
        MARLIN_ERR("Invalid input shape!");
        return -1;
    }
    if (in->channel() != channels || in->height() != height || in->width() != width || in->batch() != batch) {
        std::vector<int> shape = isTensorflow(in) ? std::vector<int>{batch, height, width, channels}
                                                  : std::vector<int>{batch, channels, height, width};
        if (!resizeInput(handle, in, shape)) {
            MARLIN_ERR("Net resize ERROR!");
            return -1;
        }
    }
    handle->batch = batch;
    MNN::Tensor* host = inputHost(handle, in);
    if (host->host<void>() == nullptr || host->elementSize() != count) {
        MARLIN_ERR("Invalid input shape!");
        return -1;
    }
    memcpy(host->host<void>(), data, static_cast<size_t>(count) * sizeof(float));
    if (!in->copyFromHostTensor(host)) {
        MARLIN_ERR("Copy into the input failed!");
        return -1;
    }
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    return batch;
}

int marlin_get_output(marlin_content* handle, int* count, int** dims, int*** shapes, float*** data, char*** names) {
    if (!requireSession(handle)) return -1;
    const auto& outputs = handle->interpreter->getSessionOutputAll(handle->session);
    const size_t n = outputs.size();
    if (n == 0) printf("Error: output layers num error!\n");
    handle->out_names.resize(n);
    handle->out_name_texts.resize(n);
    handle->out_hosts.resize(n);
    handle->out_data.resize(n);
    handle->out_dims.resize(n);
    handle->out_shapes.resize(n);
    handle->out_shape_ptrs.resize(n);
    size_t k = 0;
    for (const auto& entry : outputs) {
        handle->out_names[k] = entry.first;
        handle->out_hosts[k] = hostCopy(entry.second);
        handle->out_data[k] = handle->out_hosts[k]->host<float>();
        handle->out_dims[k] = handle->out_hosts[k]->dimensions();
        handle->out_shapes[k] = handle->out_hosts[k]->shape();
        handle->out_shape_ptrs[k] = handle->out_shapes[k].data();
        ++k;
    }
    for (k = 0; k < n; ++k) handle->out_name_texts[k] = handle->out_names[k].c_str();
    if (count != nullptr) *count = static_cast<int>(n);
    if (dims != nullptr) *dims = handle->out_dims.data();
    if (shapes != nullptr) *shapes = handle->out_shape_ptrs.data();
    if (data != nullptr) *data = handle->out_data.data();
    if (names != nullptr) *names = const_cast<char**>(handle->out_name_texts.data());
    return n == 0 ? -1 : 0;
}

int marlin_get_output_shape(marlin_content* handle, int* count, int** dims, int*** shapes) {
    if (!requireSession(handle)) return -1;
    const auto& outputs = handle->interpreter->getSessionOutputAll(handle->session);
    const size_t n = outputs.size();
    if (n == 0) printf("Error: output layers num error!\n");
    handle->out_dims.resize(n);
    handle->out_shapes.resize(n);
    handle->out_shape_ptrs.resize(n);
    size_t k = 0;
    for (const auto& entry : outputs) {
        handle->out_dims[k] = entry.second->dimensions();
        handle->out_shapes[k] = entry.second->shape();
        handle->out_shape_ptrs[k] = handle->out_shapes[k].data();
        ++k;
    }
    if (count != nullptr) *count = static_cast<int>(n);
    if (dims != nullptr) *dims = handle->out_dims.data();
    if (shapes != nullptr) *shapes = handle->out_shape_ptrs.data();
    return n == 0 ? -1 : 0;
}

int marlin_forward_get_mid_fea(marlin_content* handle, int n_names, char** names, int** dims_out, int*** shapes_out,
                               float*** data_out) {
    if (!requireSession(handle)) return -1;
    if (!checkNames(n_names, names)) return -1;
    if (handle->images.empty()) {
        MARLIN_ERR("No input image!");
        return 0;
    }
    int n = feedQueue(handle);
    if (n <= 0) return n;
    MNN::ErrorCode code = captureRun(handle, n_names, names);
    if (code != MNN::NO_ERROR) {
        MARLIN_ERR("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    handOutCapture(handle, dims_out, shapes_out, data_out);
    return n;
}

int marlin_forward_multi(marlin_content* handle, int n, char** names, int* dims, int** shapes, float** data) {
    if (!requireSession(handle)) return -1;
    if (feedInputs(handle, n, names, dims, shapes, data) != 0) return -1;
    MNN::ErrorCode code = handle->interpreter->runSession(handle->session);
    if (code != MNN::NO_ERROR) {
        printf("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    return 0;
}

int marlin_forward_multi_get_mid_fea(marlin_content* handle, int n, char** names, int* dims, int** shapes, float** data,
                                     int n_names, char** feature_names, int** dims_out, int*** shapes_out,
                                     float*** data_out) {
    if (!requireSession(handle)) return -1;
    if (!checkNames(n_names, feature_names)) return -1;
    if (feedInputs(handle, n, names, dims, shapes, data) != 0) return -1;
    MNN::ErrorCode code = captureRun(handle, n_names, feature_names);
    if (code != MNN::NO_ERROR) {
        MARLIN_ERR("forward err[%d]!\n", static_cast<int>(code));
        return -1;
    }
    handOutCapture(handle, dims_out, shapes_out, data_out);
    return 0;
}

int marlin_get_input(marlin_content* handle, int* count, char*** names, int** dims, int*** shapes) {
    if (!requireSession(handle)) return -1;
    const std::map<std::string, MNN::Tensor*> inputs = handle->interpreter->getSessionInputAll(handle->session);
    handle->in_names.clear();
    handle->in_name_texts.clear();
    handle->in_dims.clear();
    handle->in_shapes.clear();
    handle->in_shape_ptrs.clear();
    for (const auto& entry : inputs) {
        handle->in_names.push_back(entry.first);
        handle->in_dims.push_back(entry.second->dimensions());
        handle->in_shapes.push_back(entry.second->shape());
    }
    for (size_t k = 0; k < handle->in_names.size(); ++k) {
        handle->in_name_texts.push_back(handle->in_names[k].c_str());
        handle->in_shape_ptrs.push_back(handle->in_shapes[k].data());
    }
    if (count != nullptr) *count = static_cast<int>(inputs.size());
    if (names != nullptr) *names = const_cast<char**>(handle->in_name_texts.data());
    if (dims != nullptr) *dims = handle->in_dims.data();
    if (shapes != nullptr) *shapes = handle->in_shape_ptrs.data();
    return 0;
}

} // extern "C"
