/*
 * Writes fixture model folders for the card pipeline from yolomodel specs, each model holding one
 * box at a fixed card region: a card-kind model over the ID card's photo block and a card-number
 * model over the bank card's number strip. The public writers either save one model or assemble a
 * folder that adds both models beside a cascade face detector fixed up from the fixtures' weights.
 * Every file is built in memory before anything is written.
 */
#include "card_folder.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cardfront/CardAlignment.h"
#include "cardrender.h"
#include "mtcnn_fixup.h"
#include "platform_files/files.h"
#include "yolo_model.h"

namespace cardfolder {

namespace {

// One box of cls over `where` on a card of `card` size.
bool ModelBytes(cv::Size card, cv::Rect where, int cls, bool byDarkness, std::vector<uint8_t>& model,
                std::string& error) {
    yolomodel::Spec spec;
    spec.input = 416;
    spec.imageWidth = card.width;
    spec.imageHeight = card.height;
    spec.boxes.push_back(yolomodel::MakeBox(cls, static_cast<float>(where.x), static_cast<float>(where.y),
                                            static_cast<float>(where.width), static_cast<float>(where.height)));
    // With byDarkness the box's class follows its cell's mean gray level: 1 when darker than
    // darkBelow, else 2.
    if (byDarkness) {
        spec.byDarkness = true;
        spec.darkClass = 1;
        spec.lightClass = 2;
    }
    return yolomodel::Build(spec, model, error);
}

bool CardKindBytes(std::vector<uint8_t>& model, std::string& error) {
    const cv::Size card(cardfront::kIdCardWidth, cardfront::kIdCardHeight);
    return ModelBytes(card, cardrender::photoBlock(card), 1, true, model, error);
}

bool CardNumberBytes(std::vector<uint8_t>& model, std::string& error) {
    // bankNumberBox on 632x400 gives x 50, y 192, width 530, height 64.
    const cv::Size card(632, 400);
    return ModelBytes(card, cardrender::bankNumberBox(card), 0, false, model, error);
}

bool WriteModel(const std::string& path, bool (*build)(std::vector<uint8_t>&, std::string&), std::string& error) {
    std::vector<uint8_t> model;
    // Short-circuit: nothing is written unless the build succeeded, and error holds whichever step
    // failed.
    return build(model, error) && platform_files::ReplaceFile(path, model, error);
}

} // namespace

bool WriteCardKindModel(const std::string& path, std::string& error) {
    return WriteModel(path, CardKindBytes, error);
}

bool WriteCardNumberModel(const std::string& path, std::string& error) {
    return WriteModel(path, CardNumberBytes, error);
}

// Order: the given folder, then a non-empty FIXTURES_DIR, then a path relative to the working
// directory.
std::string FixturesFolder(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = std::getenv("FIXTURES_DIR");
    if (env != nullptr && *env != '\0') return env;
    return "../shared/fixtures";
}

bool WriteCardFolder(const std::string& dir, const std::string& fixtures, std::string& error) {
    const std::string weights = fixtures + "/mnn/mtcnn";
    std::error_code ec;
    // The error_code overload turns an unreadable path into false instead of an exception.
    if (!std::filesystem::is_directory(weights, ec)) {
        error = "no cascade weights at '" + weights + "' (give --fixtures or set FIXTURES_DIR)";
        return false;
    }
    // Every model built in memory first, then the folder written whole or not at all.
    cascadefolder::Folder detector;
    platform_files::FolderFiles files;
    if (!mtcnnfixup::FixedFolder(weights, detector, error) ||
        !cascadefolder::FolderFilesOf(detector, std::string(cardfront::kFaceDetectorName) + "/", files, error))
        return false;
    std::vector<uint8_t> kind, number;
    if (!CardKindBytes(kind, error) || !CardNumberBytes(number, error)) return false;
    // Both detector models sit beside the face detector's files, whose names carry the
    // kFaceDetectorName prefix.
    files.emplace_back(cardfront::kCardKindModelName, std::move(kind));
    files.emplace_back(cardfront::kCardNumberModelName, std::move(number));
    return platform_files::ReplaceFolder(dir, files, error);
}

} // namespace cardfolder
