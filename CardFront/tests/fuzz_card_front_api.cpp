// Arbitrary frames through the card-front intake: format, sizes, buffer length, rotation, region
// and card type, on an aligner without card models (its face finder answers with no face).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/CardAlignment.h"
#include "cardfront/card_front_api.h"
#include "fuzz_bytes.h"

using cardfront_fuzz::takeInt;

namespace {

struct NoFaceFinder : cardfront::FaceFinder {
    int LoadModel(const std::string&, const char*) override { return 0; }
    int SetDefaultParam() override { return 0; }
    int DoDetection(const cv::Mat&, cv::Rect*, int& count) override {
        count = 0;
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int format = takeInt(data, size, 8) - 1;
    const int width = takeInt(data, size, 96) - 2;
    const int height = takeInt(data, size, 96) - 2;
    const int rotation = takeInt(data, size, 6) - 1;
    const int cardType = takeInt(data, size, 8) - 1; // types above 2 skip the slow edge search
    const int l = takeInt(data, size, 120) - 10, t = takeInt(data, size, 120) - 10;
    const int r = takeInt(data, size, 120) - 10, b = takeInt(data, size, 120) - 10;
    // The rest is the frame, exactly as long as the input left: often shorter or longer than the
    // format needs. Its own allocation lets ASan see a read past its end.
    std::vector<char> frame(data, data + size);
    const char* pixels = frame.empty() ? nullptr : frame.data();

    // One aligner for every run (building its detectors is slow); only the type changes.
    static cardfront::CardAlignment align(std::unique_ptr<cardfront::FaceFinder>(new NoFaceFinder()));
    align.setCardType(cardType);
    unsigned char* card = nullptr;
    unsigned char* face = nullptr;
    int cw = 0, ch = 0, fw = 0, fh = 0;
    float quality = 0.f;
    const int code = cardfront::DetectCardInBuffer(&align, pixels, frame.size(), width, height, format, l, t, r, b,
                                                   &card, &cw, &ch, &quality, &face, &fw, &fh, rotation, nullptr);
    if (code != 0 && (card != nullptr || face != nullptr)) std::abort(); // a failure hands nothing out
    std::free(card);
    std::free(face);
    return 0;
}
