/*
 * Wraps QmAutoEngineOCR in two card recognizers. Each owns one engine, forwards loading,
 * recognition and capture to it, and turns the engine's per-field boxes and texts into card
 * results through the autoengine post-process functions. The bank recognizer also loads a bank
 * table from bank.txt beside the config file and hands it to its post-process. The ID recognizer
 * drops its engine after a failed load, so later recognize calls answer kLoadError. Both
 * ImageCapture wrappers fix the engine's first threshold at 0.2 and always return 0.
 */
#include "QmCardOCR.h"

#include <cstdio>

#include "ocr_utils.h"

QmBANKOCR::QmBANKOCR() : engine_(new QmAutoEngineOCR()) {}

QmBANKOCR::~QmBANKOCR() {
    delete engine_;
    delete table_;
}

int QmBANKOCR::LoadModel(const char* configPath, int threads, const char* text) {
    const int code = engine_->LoadModel(configPath, threads, text);
    if (code != 0) return code;
    std::string folder, name, ext;
    // A null config path becomes an empty string, and bank.txt is found by appending its name
    // directly to the folder part that fileparts returns.
    autoengine::fileparts(configPath != nullptr ? configPath : "", folder, name, ext);
    // A reload replaces any earlier table before the new file is read.
    delete table_;
    table_ = new BankTable();
    // If initMap fails, for instance on a missing or empty file, an otherwise good engine load
    // becomes kLoadError. The new table stays allocated until the next load or destruction.
    if (!table_->initMap((folder + "bank.txt").c_str())) {
        std::fputs("[Error]: bank.txt is missing or holds no row\n", stderr);
        return QmAutoEngineOCR::kLoadError;
    }
    return 0;
}

int QmBANKOCR::DoRecognize(unsigned char* pixels, int width, int height, int format,
                           std::map<std::string, QmBANKResult>& result, std::string text) {
    std::map<std::string, FieldResult> fields;
    std::vector<std::pair<int, int>> frame;
    const int code = engine_->DoRecognize(pixels, width, height, format, fields, frame, text);
    if (code != 0) return code;
    autoengine::BankRecognizePostProcess(fields, result, table_);
    return 0;
}

int QmBANKOCR::GetVersion(std::string& version) {
    version = "1.0.2.20240325.mobile.bank";
    return 0;
}

int QmBANKOCR::ImageCapture(unsigned char* pixels, int width, int height, int format, float threshold, float* score,
                            unsigned char** out, int* outWidth, int* outHeight) {
    engine_->ImageCapture(pixels, width, height, format, 0.2f, threshold, score, out, outWidth, outHeight);
    return 0;
}

QmIdcardOCR::QmIdcardOCR() : engine_(new QmAutoEngineOCR()) {}

QmIdcardOCR::~QmIdcardOCR() {
    delete engine_;
}

int QmIdcardOCR::LoadModel(const char* configPath, int threads, const char* text) {
    if (engine_ == nullptr) return QmAutoEngineOCR::kLoadError;
    const int code = engine_->LoadModel(configPath, threads, text);
    // Deleting the engine on failure means later LoadModel and DoRecognize calls answer
    // kLoadError, and ImageCapture does nothing.
    if (code != 0) {
        delete engine_;
        engine_ = nullptr;
    }
    return code;
}

int QmIdcardOCR::DoRecognize(unsigned char* pixels, int width, int height, int format,
                             std::map<std::string, QmIdcardResult>& result, std::string text) {
    if (engine_ == nullptr) return QmAutoEngineOCR::kLoadError;
    std::map<std::string, FieldResult> fields;
    std::vector<std::pair<int, int>> frame;
    const int code = engine_->DoRecognize(pixels, width, height, format, fields, frame, text);
    if (code != 0) return code;
    autoengine::IdcardRecognizePostProcess(fields, result);
    return 0;
}

int QmIdcardOCR::GetVersion(std::string& version) {
    version = "1.0.2.20250714.mobile.Idcard";
    return 0;
}

int QmIdcardOCR::ImageCapture(unsigned char* pixels, int width, int height, int format, float threshold, float* score,
                              unsigned char** out, int* outWidth, int* outHeight) {
    if (engine_ != nullptr)
        engine_->ImageCapture(pixels, width, height, format, 0.2f, threshold, score, out, outWidth, outHeight);
    return 0;
}
