// The network an attribute module runs: a thin seam over the Marlin network so tests can put a
// scripted network in its place.
#pragma once

#include <marlin.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace qmFaceAnalyze {

class AnalyzeNet {
public:
    virtual ~AnalyzeNet() = default;
    // Bytes the model occupies, or -1.
    virtual int InitModelMem(const unsigned char* data, size_t size) = 0;
    virtual int InitModelMem(const unsigned char* data) = 0;
    // 0 or -1.
    virtual int InitModelFile(const char* path) = 0;
    // Number of queued images, 0 when refused.
    virtual int PushImg(unsigned char* data, int width, int height, ColorType colour) = 0;
    // Negative on failure.
    virtual int Forward() = 0;
    virtual int GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data) = 0;
    virtual int GetOutput(std::map<const char*, feature>& features) = 0;
    virtual int GetInputShape(std::vector<int>& shape) = 0;
};

// The Marlin network of the inference library.
class MarlinNet : public AnalyzeNet {
public:
    MarlinNet(DeviceType device, int threads, const std::vector<int>& cores);
    int InitModelMem(const unsigned char* data, size_t size) override;
    int InitModelMem(const unsigned char* data) override;
    int InitModelFile(const char* path) override;
    int PushImg(unsigned char* data, int width, int height, ColorType colour) override;
    int Forward() override;
    int GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data) override;
    int GetOutput(std::map<const char*, feature>& features) override;
    int GetInputShape(std::vector<int>& shape) override;

private:
    Marlin marlin_;
};

} // namespace qmFaceAnalyze
