/*
 * Implements the shared network helpers: opening a CPU interpreter and session with its default
 * input, and feeding float planes before running the session. It also reads size-limited files and
 * parses them as JSON objects.
 */
#include "model_support.h"

#include "platform_files/files.h"
#include "platform_numtext/json.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ocrmodels {

bool OpenNetwork(const char* path, int threads, std::unique_ptr<MNN::Interpreter>& interpreter, MNN::Session*& session,
                 MNN::Tensor*& input) {
    session = nullptr;
    input = nullptr;
    // A null path resets the interpreter. A failure at any later step clears all three outputs, so
    // callers may test any one of them.
    interpreter.reset(path != nullptr ? MNN::Interpreter::createFromFile(path) : nullptr);
    if (!interpreter) return false;
    MNN::ScheduleConfig schedule;
    schedule.type = MNN_FORWARD_CPU;
    schedule.numThread = threads;
    session = interpreter->createSession(schedule);
    if (session != nullptr) input = interpreter->getSessionInput(session, nullptr);
    if (session == nullptr || input == nullptr) {
        session = nullptr;
        input = nullptr;
        interpreter.reset();
        return false;
    }
    return true;
}

bool RunPlanes(MNN::Interpreter& interpreter, MNN::Session* session, MNN::Tensor* input,
               const std::vector<cv::Mat>& planes) {
    if (session == nullptr || input == nullptr || planes.empty()) return false;
    const int rows = planes[0].rows, cols = planes[0].cols;
    const int count = static_cast<int>(planes.size());
    // The input is resized on every run to one batch of the given planes, so crops of different
    // widths reuse one session.
    interpreter.resizeTensor(input, {1, count, rows, cols});
    interpreter.resizeSession(session);
    MNN::Tensor host(input, MNN::Tensor::CAFFE);
    // The CAFFE host tensor must match the requested shape exactly, so a model that cannot take
    // that shape fails here.
    if (host.shape() != std::vector<int>{1, count, rows, cols} || host.host<float>() == nullptr) return false;
    const size_t plane = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    for (size_t c = 0; c < planes.size(); ++c) {
        // Every plane must be single-channel float and match the first plane's size.
        // Non-continuous planes are cloned first so each copies as one block at offset c times the
        // plane size.
        if (planes[c].type() != CV_32FC1 || planes[c].rows != rows || planes[c].cols != cols) return false;
        const cv::Mat p = planes[c].isContinuous() ? planes[c] : planes[c].clone();
        std::copy_n(p.ptr<float>(0), plane, host.host<float>() + plane * c);
    }
    if (!input->copyFromHostTensor(&host)) return false;
    return interpreter.runSession(session) == MNN::NO_ERROR;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    std::string error;
    return platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes);
}

bool ParseJsonObject(const std::string& text, Json::Value& root) {
    return platform_numtext::ParseJson(text, root) && root.isObject();
}

} // namespace ocrmodels
