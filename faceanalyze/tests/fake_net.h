// A scripted network: every run answers the given outputs; the k-th push, run or read can fail.
#pragma once

#include "faceanalyze/AnalyzeNet.h"

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace qmFaceAnalyze {
namespace testing {

struct FakeScript {
    // Named outputs of every run (the first in name order is the one a plain read sees).
    std::map<std::string, std::vector<float>> outputs{{"out", {0.5f}}};
    int fail_push = 0; // 1-based: the push that fails; 0 none
    int fail_run = 0;
    int fail_read = 0;
    // What was pushed, as images of the pushed layout.
    std::vector<cv::Mat> pushed;
    std::vector<int> colours;
    int pushes = 0, runs = 0, reads = 0;
};

class FakeNet : public AnalyzeNet {
public:
    explicit FakeNet(FakeScript* script) : s_(script) {}
    int InitModelMem(const unsigned char*, size_t) override { return 1; }
    int InitModelMem(const unsigned char*) override { return 1; }
    int InitModelFile(const char*) override { return 0; }
    int PushImg(unsigned char* data, int width, int height, ColorType colour) override {
        if (++s_->pushes == s_->fail_push) return 0;
        const int type = colour == MARLIN_COLOR_GRAY ? CV_8UC1 : colour == MARLIN_COLOR_BGRA ? CV_8UC4 : CV_8UC3;
        s_->pushed.push_back(cv::Mat(height, width, type, data).clone());
        s_->colours.push_back(colour);
        return 1;
    }
    int Forward() override { return ++s_->runs == s_->fail_run ? -1 : 1; }
    int GetOutput(std::vector<std::vector<int>>& shapes, std::vector<float*>& data) override {
        if (++s_->reads == s_->fail_read) return -1;
        Materialise();
        shapes.clear();
        data.clear();
        for (auto& entry : store_) {
            shapes.push_back({1, static_cast<int>(entry.second.size()), 1, 1});
            data.push_back(entry.second.data());
        }
        return 0;
    }
    int GetOutput(std::map<const char*, feature>& features) override {
        if (++s_->reads == s_->fail_read) return -1;
        Materialise();
        features.clear();
        for (auto& entry : store_) {
            feature f;
            f.shape = {1, static_cast<int>(entry.second.size()), 1, 1};
            f.data = entry.second.data();
            features[entry.first.c_str()] = f;
        }
        return 0;
    }
    int GetInputShape(std::vector<int>& shape) override {
        shape = {1, 3, 64, 64};
        return 0;
    }

private:
    void Materialise() { store_ = s_->outputs; }
    FakeScript* s_;
    std::map<std::string, std::vector<float>> store_;
};

} // namespace testing
} // namespace qmFaceAnalyze
