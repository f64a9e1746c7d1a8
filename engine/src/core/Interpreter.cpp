// Interpreter: verified copy of a model buffer and the sessions made from it.
#include <MNN/Interpreter.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "MNN_generated.h"
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "platform_files/files.h"

namespace MNN {

// Per-interpreter state: net points into buffer, sessions owns every session this interpreter
// created, and lock guards that list against concurrent create, release and resize calls.
struct Content {
    std::shared_ptr<std::vector<uint8_t>> buffer;
    const Net* net = nullptr;
    size_t size = 0;
    std::string bizCode;
    std::vector<std::unique_ptr<Session>> sessions;
    std::mutex lock;
};

// The FlatBuffers verifier takes buffers below FLATBUFFERS_MAX_BUFFER_SIZE (2^31 - 1) only.
constexpr size_t kMaxModelBytes = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

static void sayTooLarge(uint64_t size) {
    MNN_PRINT("Model of %llu bytes is larger than %zu bytes\n", (unsigned long long)size, kMaxModelBytes);
}

Interpreter* Interpreter::createFromFile(const char* file) {
    if (file == nullptr) {
        MNN_PRINT("NULL file for create interpreter\n");
        return nullptr;
    }
    // Opened without waiting and refused unless it is a regular file: a FIFO or a device never
    // blocks the load nor feeds it without end.
    std::string error;
    uint64_t size = 0;
    FILE* fp = platform_files::OpenRegularStream(file, "rb", error, SIZE_MAX, &size);
    if (fp == nullptr) {
        // A look at what stands there only picks the message.
        if (platform_files::ExistsButNotRegular(file)) {
            MNN_PRINT("Create interpreter failed, %s is not a regular file\n", file);
        } else {
            MNN_PRINT("Create interpreter failed, open %s error\n", file);
        }
        return nullptr;
    }
    // The size reported at open is checked first, so an oversized file is refused before any
    // buffer is allocated.
    if (size > kMaxModelBytes) {
        sayTooLarge(size);
        fclose(fp);
        return nullptr;
    }
    // Read straight into the model's buffer; a file that grew since it was opened is read on in
    // chunks.
    auto bytes = std::make_shared<std::vector<uint8_t>>((size_t)size);
    // The buffer is shrunk to what fread returned, so a file that shrank after opening gives a
    // shorter buffer rather than trailing zeros.
    bytes->resize(fread(bytes->data(), 1, bytes->size(), fp));
    // The tail is read through a 64 KiB stack chunk; the loop stops once the buffer passes
    // kMaxModelBytes, so a file that keeps growing overshoots by at most one chunk.
    uint8_t chunk[65536];
    size_t got;
    while (bytes->size() <= kMaxModelBytes && (got = fread(chunk, 1, sizeof(chunk), fp)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    // ferror is read before fclose, since the stream cannot be queried once it is closed.
    const bool failed = ferror(fp) != 0;
    fclose(fp);
    if (failed) {
        MNN_PRINT("Read file error\n");
        return nullptr;
    }
    // Refuses a file that grew past the limit while it was being read.
    if (bytes->size() > kMaxModelBytes) {
        sayTooLarge(bytes->size());
        return nullptr;
    }
    // An empty file is refused with the same message that createFromBuffer gives for a zero size.
    if (bytes->empty()) {
        MNN_PRINT("Buffer is null for create interpreter\n");
        return nullptr;
    }
    auto net = new Content;
    net->size = bytes->size();
    // The size is taken before the move, because bytes is null afterwards.
    net->buffer = std::move(bytes);
    return createFromBufferInternal(net);
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        MNN_PRINT("Buffer is null for create interpreter\n");
        return nullptr;
    }
    if (size > kMaxModelBytes) {
        sayTooLarge(size);
        return nullptr;
    }
    auto net = new Content;
    // The caller's bytes are copied, so the caller may free its buffer as soon as this returns.
    net->buffer = std::make_shared<std::vector<uint8_t>>((const uint8_t*)buffer, (const uint8_t*)buffer + size);
    net->size = size;
    return createFromBufferInternal(net);
}

Interpreter* Interpreter::createFromBufferInternal(Content* net) {
    // The whole buffer is verified before GetNet reads it, so later offsets read through net have
    // been checked; on failure the Content is deleted here, since nothing owns it yet.
    flatbuffers::Verifier verifier(net->buffer->data(), net->buffer->size());
    if (!VerifyNetBuffer(verifier)) {
        MNN_PRINT("Invalid Model, the model may be broken\n");
        delete net;
        return nullptr;
    }
    net->net = GetNet(net->buffer->data());
    // A model without an op list never gets an interpreter.
    if (net->net->oplists() == nullptr) {
        MNN_PRINT("Model has no oplist\n");
        delete net;
        return nullptr;
    }
    if (net->net->bizCode() != nullptr) {
        // The code is copied into a string, so bizCode() keeps working after releaseModel drops
        // the buffer.
        net->bizCode = net->net->bizCode()->str();
    }
    return new Interpreter(net);
}

Interpreter::Interpreter(Content* net) : mNet(net) {}

// Sessions are destroyed under the lock and before the Content that holds the lock is deleted.
Interpreter::~Interpreter() {
    {
        std::lock_guard<std::mutex> lock(mNet->lock);
        mNet->sessions.clear();
    }
    delete mNet;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    if (mNet->buffer == nullptr) {
        MNN_PRINT("The model buffer has been released. Can't create session\n");
        return nullptr;
    }
    std::unique_ptr<Session> session(new Session(mNet->buffer, mNet->net, config));
    // An invalid session is deleted by its unique_ptr on return, and the caller gets null.
    if (!session->valid()) {
        return nullptr;
    }
    // Shapes are known from the model: plan right away (a failure shows at the first run).
    session->resize();
    auto result = session.get();
    // The lock is taken only to publish the session; construction and the first resize run outside
    // it.
    std::lock_guard<std::mutex> lock(mNet->lock);
    mNet->sessions.push_back(std::move(session));
    return result;
}

Session* Interpreter::createMultiPathSession(const std::vector<ScheduleConfig>& configs) {
    if (configs.empty()) {
        return nullptr;
    }
    // Only the first config is used, and the others are ignored.
    return createSession(configs[0]);
}

bool Interpreter::releaseSession(Session* session) {
    std::lock_guard<std::mutex> lock(mNet->lock);
    // Erasing the entry deletes the session; a pointer this interpreter did not make returns false
    // and is left alone.
    for (auto iter = mNet->sessions.begin(); iter != mNet->sessions.end(); ++iter) {
        if (iter->get() == session) {
            mNet->sessions.erase(iter);
            return true;
        }
    }
    return false;
}

void Interpreter::resizeSession(Session* session) {
    if (session == nullptr) return;
    session->resize();
}

void Interpreter::releaseModel() {
    // Sessions keep their own reference to the buffer.
    mNet->buffer.reset();
}

ErrorCode Interpreter::runSession(Session* session) const {
    if (session == nullptr) return INVALID_VALUE;
    return session->run();
}

ErrorCode Interpreter::runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                              const TensorCallBack& after, bool sync) const {
    if (session == nullptr) return INVALID_VALUE;
    TensorCallBackWithInfo beforeWrap;
    TensorCallBackWithInfo afterWrap;
    if (before) {
        // The lambdas capture the callbacks by reference; they are only called inside
        // runWithCallBack, before this function returns.
        beforeWrap = [&before](const std::vector<Tensor*>& tensors, const OperatorInfo* info) {
            return before(tensors, info->name());
        };
    }
    if (after) {
        afterWrap = [&after](const std::vector<Tensor*>& tensors, const OperatorInfo* info) {
            return after(tensors, info->name());
        };
    }
    return session->runWithCallBack(beforeWrap, afterWrap, sync);
}

ErrorCode Interpreter::runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                                  const TensorCallBackWithInfo& after, bool sync) const {
    if (session == nullptr) return INVALID_VALUE;
    return session->runWithCallBack(before, after, sync);
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    if (session == nullptr) return nullptr;
    return session->getInput(name);
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    if (session == nullptr) return nullptr;
    return session->getOutput(name);
}

// A null session gets a reference to this static empty map, which outlives every caller.
static const std::map<std::string, Tensor*> kEmptyMap;

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    if (session == nullptr) return kEmptyMap;
    return session->getOutputAll();
}

const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    if (session == nullptr) return kEmptyMap;
    return session->getInputAll();
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    if (tensor == nullptr) return;
    // A rejected shape is reported and leaves the tensor untouched.
    if (dims.size() > MNN_MAX_TENSOR_DIM) {
        MNN_ERROR("resizeTensor: %zu dimensions are too many\n", dims.size());
        return;
    }
    for (int d : dims) {
        if (d < 0) {
            MNN_ERROR("resizeTensor: negative dimension %d\n", d);
            return;
        }
    }
    // An unchanged shape returns here, so no session is flagged for resize.
    if (tensor->shape() == dims) return;
    TensorUtils::setShape(tensor, dims);
    std::lock_guard<std::mutex> lock(mNet->lock);
    // Each session that holds this tensor is flagged through setNeedResize, and sessions that do
    // not hold it are left alone.
    for (auto& s : mNet->sessions) {
        if (s->hasTensor(tensor)) {
            s->setNeedResize();
        }
    }
}

void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
    if (tensor == nullptr) return;
    // Example: batch 1, channel 3 and 224 by 224 give {1, 224, 224, 3} for a TENSORFLOW tensor and
    // {1, 3, 224, 224} otherwise.
    if (tensor->getDimensionType() == Tensor::TENSORFLOW) {
        resizeTensor(tensor, {batch, height, width, channel});
    } else {
        resizeTensor(tensor, {batch, channel, height, width});
    }
}

const Backend* Interpreter::getBackend(const Session* session, const Tensor* tensor) const {
    if (session == nullptr) return nullptr;
    return session->getBackend(tensor);
}

const char* Interpreter::bizCode() const {
    return mNet->bizCode.c_str();
}

std::pair<const void*, size_t> Interpreter::getModelBuffer() const {
    // After releaseModel the pair is null and zero.
    if (mNet->buffer == nullptr) return std::make_pair(nullptr, 0);
    return std::make_pair((const void*)mNet->buffer->data(), mNet->buffer->size());
}

} // namespace MNN
