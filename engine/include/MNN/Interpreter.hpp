// Interpreter: one loaded model and the sessions that run it.
#ifndef MNN_INTERPRETER_HPP
#define MNN_INTERPRETER_HPP

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

namespace MNN {

// How a session is scheduled.
struct ScheduleConfig {
    // Intermediate tensors (by name) to keep after a run; they are also listed as outputs.
    std::vector<std::string> saveTensors;
    // Forward type; types the engine does not have fall back to the CPU.
    MNNForwardType type = MNN_FORWARD_CPU;
    // Threads of the CPU backend.
    int numThread = 4;
    // CPU core ids: sessions with the same core set share one worker pool.
    std::vector<int> cpuIds;
    // Type used when `type` is not available.
    MNNForwardType backupType = MNN_FORWARD_CPU;
    // Backend configuration (not owned); null for the defaults.
    BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;
class Tensor;
class Backend;

// Operator information handed to the callbacks of runSessionWithCallBackInfo.
class MNN_PUBLIC OperatorInfo {
    struct Info;

public:
    // Operator's name.
    const std::string& name() const;
    // Operator's type name.
    const std::string& type() const;
    // Operator's cost estimate in MFLOPs (0 when unknown).
    float flops() const;

protected:
    OperatorInfo();
    ~OperatorInfo();
    Info* mContent;
};

typedef std::function<bool(const std::vector<Tensor*>&, const std::string& /*opName*/)> TensorCallBack;
typedef std::function<bool(const std::vector<Tensor*>&, const OperatorInfo*)> TensorCallBackWithInfo;

class MNN_PUBLIC Interpreter {
public:
    // Loads a model file; null (with a message) when it cannot be read or is not a valid model.
    static Interpreter* createFromFile(const char* file);
    // Loads a model from memory (the interpreter keeps its own copy); null when it is not valid.
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    ~Interpreter();

    // Creates a session; null on failure. The interpreter owns it.
    Session* createSession(const ScheduleConfig& config);
    // Creates a session from the first configuration.
    Session* createMultiPathSession(const std::vector<ScheduleConfig>& configs);

    // Releases a session; false when it does not belong to this interpreter.
    bool releaseSession(Session* session);

    // Plans the session again after input shapes changed.
    void resizeSession(Session* session);

    // Frees the interpreter's reference to the model buffer; existing sessions keep working,
    // new sessions can no longer be created.
    void releaseModel();

    // Runs the session.
    ErrorCode runSession(Session* session) const;

    // Runs with callbacks before and after every operator. A `before` returning false skips the
    // operator; an `end` returning false stops the run (CALL_BACK_STOP).
    ErrorCode runSessionWithCallBack(const Session* session, const TensorCallBack& before, const TensorCallBack& end,
                                     bool sync = false) const;
    ErrorCode runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                         const TensorCallBackWithInfo& end, bool sync = false) const;

    // Session input of a name; the first input in name order for null; null for an unknown name.
    Tensor* getSessionInput(const Session* session, const char* name);
    // Session output of a name; the first output in name order for null; null for an unknown name.
    Tensor* getSessionOutput(const Session* session, const char* name);

    // All outputs / inputs, ordered by name.
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;

    // Changes an input's shape; resizeSession must follow before the next run.
    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
    void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);

    // Backend holding a tensor of the session, or null.
    const Backend* getBackend(const Session* session, const Tensor* tensor) const;

    // The model's bizCode text.
    const char* bizCode() const;

    // The model buffer (null and 0 after releaseModel).
    std::pair<const void*, size_t> getModelBuffer() const;

private:
    static Interpreter* createFromBufferInternal(Content* net);

    Content* mNet = nullptr;
    Interpreter(Content* net);

    Interpreter(const Interpreter&) = delete;
    Interpreter(const Interpreter&&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&&) = delete;
};
} // namespace MNN

#endif
