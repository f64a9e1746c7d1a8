// Arbitrary small frames, regions and face boxes through the card alignment (no card models: the
// ID road stops at the card-kind check, the bank road at the number box).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/CardAlignment.h"
#include "fuzz_bytes.h"

using cardfront_fuzz::takeInt;

namespace {

// Answers every detection with the boxes it was given.
struct BoxFinder : cardfront::FaceFinder {
    std::vector<cv::Rect> faces;
    int LoadModel(const std::string&, const char*) override { return 0; }
    int SetDefaultParam() override { return 0; }
    int DoDetection(const cv::Mat&, cv::Rect* rects, int& count) override {
        const int n = count < static_cast<int>(faces.size()) ? count : static_cast<int>(faces.size());
        for (int i = 0; i < n; ++i) rects[i] = faces[static_cast<size_t>(i)];
        count = n;
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int cols = takeInt(data, size, 160);
    const int rows = takeInt(data, size, 120);
    const int cardType = takeInt(data, size, 5) - 1;
    const int l = takeInt(data, size, 200) - 20, t = takeInt(data, size, 160) - 20;
    const int r = takeInt(data, size, 200) - 20, b = takeInt(data, size, 160) - 20;
    std::unique_ptr<BoxFinder> finder(new BoxFinder());
    for (int k = takeInt(data, size, 3); k > 0; --k) {
        const int x = takeInt(data, size, 256) - 64, y = takeInt(data, size, 256) - 64;
        finder->faces.emplace_back(x, y, takeInt(data, size, 256) - 8, takeInt(data, size, 256) - 8);
    }

    cv::Mat img(rows, cols, CV_8UC3, cv::Scalar::all(0));
    const size_t bytes = img.total() * img.elemSize();
    for (size_t i = 0; size > 0 && i < bytes; ++i) img.data[i] = data[i % size];

    cardfront::CardAlignment align(std::move(finder));
    if (cardType >= 0) align.setCardType(cardType);
    cv::Mat card, portrait;
    align.detectCard(img, card, l, t, r, b);
    align.detectIdFace(img, portrait);
    align.setAlignSize(l, t, r, b);
    return 0;
}
