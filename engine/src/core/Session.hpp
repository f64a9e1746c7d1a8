// Session: the tensors, executions and memory plan of one scheduled network.
#ifndef MNN_CORE_SESSION_HPP
#define MNN_CORE_SESSION_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "MNN_generated.h"
#include "core/Backend.hpp"
#include "core/Execution.hpp"

namespace MNN {
namespace compute {
struct Epilogue;
} // namespace compute

class Session {
public:
    // Schedules the network; check valid() afterwards (a message says why it is not).
    Session(std::shared_ptr<std::vector<uint8_t>> model, const Net* net, const ScheduleConfig& config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool valid() const { return mValid; }

    // Infers shapes, creates executions and plans memory.
    ErrorCode resize();
    ErrorCode run() const;
    ErrorCode runWithCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& end, bool sync) const;

    void setNeedResize() { mNeedResize = true; }
    bool getNeedResize() const { return mNeedResize; }

    Tensor* getInput(const char* name) const;
    Tensor* getOutput(const char* name) const;
    const std::map<std::string, Tensor*>& getInputAll() const { return mInputs; }
    const std::map<std::string, Tensor*>& getOutputAll() const { return mOutputs; }
    // Whether the tensor is one of this session's.
    bool hasTensor(const Tensor* tensor) const;
    const Backend* getBackend(const Tensor* tensor) const;
    Backend* backend() const { return mBackend.get(); }
    // Tensor i of the network (null when out of range).
    Tensor* tensor(int index) const;
    // Executions in run order (tests).
    std::vector<const Execution*> executions() const;

    // Time of each execution of the runs without callbacks (benchmarks): unit index in run order,
    // the units after it that it ran fused, milliseconds.
    struct UnitTime {
        size_t unit;
        size_t fused;
        double ms;
    };
    // Runs without callbacks append their times to `sink` (null: no timing).
    void setUnitTimes(std::vector<UnitTime>* sink) { mUnitTimes = sink; }
    // Name and type of unit `unit` (null when out of range).
    const OperatorInfo* unitInfo(size_t unit) const;

private:
    struct Unit;
    struct Wiring;
    struct ResizePlan;

    // Scheduling (Schedule.cpp): build() and the steps it takes.
    bool build(const ScheduleConfig& config);
    bool checkIndexes(int64_t* count) const;
    void createTensors(int64_t count);
    bool createBackend(const ScheduleConfig& config);
    bool wireOps(Wiring& wiring);
    bool collectTensors(const Op* op, Wiring& wiring, int opIndex, std::vector<Tensor*>& inputs,
                        std::vector<Tensor*>& outputs);
    bool setupInput(const Op* op, Tensor* output, Wiring& wiring);
    bool setupConst(const Op* op, Tensor* output);
    bool markOutputs(const ScheduleConfig& config, const Wiring& wiring);
    void markResizeTimeUnits();
    // Resizing (Session.cpp): resize() and its steps.
    ErrorCode acquireInputs();
    bool computeSize(size_t k, ResizePlan& plan) const;
    bool acquireOutput(Tensor* out, ResizePlan& plan);
    ErrorCode resizeUnit(size_t u, ResizePlan& plan);
    void dropPlan();
    static bool withinLimit(const Tensor* t);
    // Names the op whose run failed.
    static void sayRunError(const Unit& unit, ErrorCode code);
    // Fusion of element-wise chains into the op before them (SessionFusion.cpp).
    size_t chainLength(size_t u, const std::function<bool(size_t)>& computeSize) const;
    bool buildEpilogue(size_t u, size_t length, compute::Epilogue* post, std::vector<const Tensor*>* tensors) const;
    size_t padRoundTrip(size_t u, const std::function<bool(size_t)>& computeSize) const;
    void planPackedPad(size_t u);
    void fuseChains(const std::vector<size_t>& chains);

    std::shared_ptr<std::vector<uint8_t>> mModel;
    const Net* mNet;
    std::vector<std::shared_ptr<Tensor>> mTensors;
    std::vector<std::unique_ptr<Unit>> mUnits;
    std::unique_ptr<Backend> mBackend;
    std::map<std::string, Tensor*> mInputs;
    std::map<std::string, Tensor*> mOutputs;
    std::vector<Tensor*> mInputList;
    std::vector<bool> mKeep;
    bool mValid = false;
    bool mNeedResize = true;
    ErrorCode mResizeCode = NO_EXECUTION;
    std::vector<UnitTime>* mUnitTimes = nullptr;
};
} // namespace MNN

#endif
