// Arbitrary small images and regions through the edge search, text and clarity checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "cardfront/CardEdgeAlign.h"
#include "cardfront/IdTextQuality.h"
#include "cardfront/card_quality.h"
#include "fuzz_bytes.h"

using cardfront_fuzz::takeInt;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(0); // one thread: the inputs are small
    return 0;
}

// Bytes are taken in a fixed order: 1 to 160 columns, 1 to 120 rows, 1 to 4 channels, a card type
// from -1 to 2, then region corners starting at -20. So the leading bytes of a corpus entry choose
// the shape, and the corners may lie off the image or be inverted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int cols = 1 + takeInt(data, size, 160);
    const int rows = 1 + takeInt(data, size, 120);
    const int channels = 1 + takeInt(data, size, 4);
    const int cardType = takeInt(data, size, 4) - 1;
    const int l = takeInt(data, size, 200) - 20, t = takeInt(data, size, 160) - 20;
    const int r = takeInt(data, size, 200) - 20, b = takeInt(data, size, 160) - 20;

    cv::Mat img(rows, cols, CV_MAKETYPE(CV_8U, channels), cv::Scalar::all(0));
    const size_t bytes = img.total() * img.elemSize();
    // Repeat the input over the image so short inputs still draw shapes.
    for (size_t i = 0; size > 0 && i < bytes; ++i) img.data[i] = data[i % size];

    // No result is checked. A run passes as long as nothing crashes or trips a sanitizer.
    // Alignment, crop and corners all read the state left by the edge search just before.
    cardfront::CardEdgeAlign align;
    align.setCardType(cardType);
    bool fl, fr, ft, fb;
    align.detectCardEdges(img, {l, t}, {r, b}, fl, fr, ft, fb);
    cv::Mat out;
    align.alignImage(out);
    cv::Rect crop;
    align.GetCropRect(crop, 0.1f);
    std::vector<float> corners;
    align.getCorners(corners);

    // The text check gets the same card type, -1 included.
    IdTextQuality quality;
    quality.checkIdCardTextQuality(img, cardType);

    // Each clarity and light check sees the same image, whatever its channel count.
    cardfront::GetBankCardClarity(img);
    cardfront::GetIdCardFrontClarity(img);
    cardfront::GetIdCardBackClarity(img);
    cardfront::CheckLightCondition(img);
    cardfront::CheckIdCardFrontLight(img);
    cardfront::CheckIdCardBackLight(img);
    return 0;
}
