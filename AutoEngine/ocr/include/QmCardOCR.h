// Bank-card and ID-card recognizers over the OCR engine facade.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "QmAutoEngineOCR.h"
#include "bank_postprocess.h"
#include "bank_table.h"
#include "idcard_postprocess.h"

class QmBANKOCR {
public:
    QmBANKOCR();
    ~QmBANKOCR();
    QmBANKOCR(const QmBANKOCR&) = delete;
    QmBANKOCR& operator=(const QmBANKOCR&) = delete;

    // 0, or the engine's load code; the bank table is read from "bank.txt"
    // beside the configuration.
    int LoadModel(const char* configPath, int threads, const char* text);
    int DoRecognize(unsigned char* pixels, int width, int height, int format,
                    std::map<std::string, QmBANKResult>& result, std::string text);
    int GetVersion(std::string& version);
    int ImageCapture(unsigned char* pixels, int width, int height, int format, float threshold, float* score,
                     unsigned char** out, int* outWidth, int* outHeight);

    const BankTable* table() const { return table_; }

private:
    QmAutoEngineOCR* engine_;
    BankTable* table_ = nullptr;
};

class QmIdcardOCR {
public:
    QmIdcardOCR();
    ~QmIdcardOCR();
    QmIdcardOCR(const QmIdcardOCR&) = delete;
    QmIdcardOCR& operator=(const QmIdcardOCR&) = delete;

    // 0, or the engine's load code (the engine is then gone: later calls answer 26210).
    int LoadModel(const char* configPath, int threads, const char* text);
    int DoRecognize(unsigned char* pixels, int width, int height, int format,
                    std::map<std::string, QmIdcardResult>& result, std::string text);
    int GetVersion(std::string& version);
    int ImageCapture(unsigned char* pixels, int width, int height, int format, float threshold, float* score,
                     unsigned char** out, int* outWidth, int* outHeight);

private:
    QmAutoEngineOCR* engine_;
};
