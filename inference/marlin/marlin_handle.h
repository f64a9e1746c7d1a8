// Steps behind the marlin_* functions: handle state, input feeding, captures and loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "marlin_content.h"

namespace marlin {

// A handle with thread count max(1, threads) and the first min(threads, core_count) entries of
// cores as its core list (none when cores is null). Sets flush-to-zero on the calling thread.
marlin_content* NewHandle(DeviceType device, int threads, const int* cores, size_t core_count);

bool hasSession(const marlin_content* h);
// hasSession, with the report when the handle is not ready.
bool requireSession(const marlin_content* h);
// Elements of a shape, or -1 when an extent is below 1 or the product is too large.
int64_t elementCount(const int* dims, size_t n);
int64_t elementCount(const std::vector<int>& dims);
bool isTensorflow(const MNN::Tensor* t);
// A host tensor in t's own dimension order (NCHW for Caffe layouts, NHWC for TensorFlow).
std::shared_ptr<MNN::Tensor> hostCopy(const MNN::Tensor* t);
int bytesPerPixel(int colour);
void freeImages(marlin_content* h);
// Drops the interpreter (and with it the session) of a handle; the handle becomes unloaded.
void releaseEngine(marlin_content* h);
MNN::Tensor* defaultInput(marlin_content* h);
// The host tensor (TensorFlow order) that fills the default input in; made again only when the
// input's shape changed since the last run.
MNN::Tensor* inputHost(marlin_content* h, MNN::Tensor* in);
// Resizes the default input to shape and plans the session again; false when the engine did not
// take the new shape.
bool resizeInput(marlin_content* h, MNN::Tensor* in, const std::vector<int>& shape);
// Batch dimension of the default input; 0 when nothing was to be done or the resize worked.
int setBatch(marlin_content* h, int n);
// Converts every queued image into the default input (batch = queue length) and empties the queue.
// Returns the image count, or -1 (the queue is kept only when the batch step failed).
int feedQueue(marlin_content* h);
// Runs with the capture of named tensors into the handle's intermediate slots.
MNN::ErrorCode captureRun(marlin_content* h, int n_names, char** names);
bool checkNames(int n_names, char** names);
void handOutCapture(marlin_content* h, int** dims_out, int*** shapes_out, float*** data_out);
// Feeds the named inputs of a multi-input run; 0, or -1 at the first input that cannot be fed.
int feedInputs(marlin_content* h, int n, char** names, int* dims, int** shapes, float** data);
// Loads a Marlin model file of at most available bytes; the bytes it occupies, or -1.
int loadFromMemory(marlin_content* h, const char* data, size_t available);

} // namespace marlin
