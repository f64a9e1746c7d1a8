// What the text-line models share: a CPU network with its session and input,
// planar input filling, and whole files read as JSON objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <json/json.h>
#include <opencv2/core.hpp>

namespace ocrmodels {

// Loads the model file and makes a CPU session on `threads` threads with its
// default input; false (everything reset) when any of them cannot be made.
bool OpenNetwork(const char* path, int threads, std::unique_ptr<MNN::Interpreter>& interpreter, MNN::Session*& session,
                 MNN::Tensor*& input);

// Resizes the input to (1, planes, rows, columns), resizes the session, copies
// the float planes in, and runs it; false on any failure.
bool RunPlanes(MNN::Interpreter& interpreter, MNN::Session* session, MNN::Tensor* input,
               const std::vector<cv::Mat>& planes);

bool ReadWholeFile(const std::string& path, std::string& text);

// The text parsed as a JSON object; false when it is not one.
bool ParseJsonObject(const std::string& text, Json::Value& root);

} // namespace ocrmodels
