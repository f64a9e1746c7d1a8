#include "card_folder.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cardfront/CardAlignment.h"
#include "cardrender.h"
#include "mtcnn_fixup.h"
#include "yolo_model.h"

namespace cardfolder {

namespace {

// One box of cls over `where` on a card of `card` size.
bool WriteModel(const std::string& path, cv::Size card, cv::Rect where, int cls, bool byDarkness, std::string& error) {
    yolomodel::Spec spec;
    spec.input = 416;
    spec.imageWidth = card.width;
    spec.imageHeight = card.height;
    spec.boxes.push_back(yolomodel::MakeBox(cls, static_cast<float>(where.x), static_cast<float>(where.y),
                                            static_cast<float>(where.width), static_cast<float>(where.height)));
    if (byDarkness) {
        spec.byDarkness = true;
        spec.darkClass = 1;
        spec.lightClass = 2;
    }
    return yolomodel::BuildFile(spec, path, error);
}

} // namespace

bool WriteCardKindModel(const std::string& path, std::string& error) {
    const cv::Size card(cardfront::kIdCardWidth, cardfront::kIdCardHeight);
    return WriteModel(path, card, cardrender::photoBlock(card), 1, true, error);
}

bool WriteCardNumberModel(const std::string& path, std::string& error) {
    const cv::Size card(632, 400);
    return WriteModel(path, card, cardrender::bankNumberBox(card), 0, false, error);
}

std::string FixturesFolder(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("FIXTURES_DIR");
    if (env != nullptr && *env != '\0') return env;
    return "../shared/fixtures";
}

bool WriteCardFolder(const std::string& dir, const std::string& fixtures, std::string& error) {
    const std::string weights = fixtures + "/mnn/mtcnn";
    std::error_code ec;
    if (!std::filesystem::is_directory(weights, ec)) {
        error = "no cascade weights at '" + weights + "' (give --fixtures or set FIXTURES_DIR)";
        return false;
    }
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        error = "cannot make folder '" + dir + "'";
        return false;
    }
    if (!mtcnnfixup::FixFolder(weights, dir + "/" + cardfront::kFaceDetectorName, error)) return false;
    if (!WriteCardKindModel(dir + "/" + cardfront::kCardKindModelName, error)) return false;
    return WriteCardNumberModel(dir + "/" + cardfront::kCardNumberModelName, error);
}

} // namespace cardfolder
