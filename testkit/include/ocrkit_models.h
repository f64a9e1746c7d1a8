// Text-line models with known answers, for tests, benchmarks and model folders:
// a detector whose maps hold chosen boxes, and a recognizer that reads grey bands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform_files/files.h"

namespace ocrkit {

// One text line of the detector, corners in pixels of the square network input
// (top-left, top-right, bottom-right, bottom-left).
struct EastBox {
    std::string field;
    float points[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float score = 1.0f; // the decoder's score for the line
};

struct EastSpec {
    int side = 512; // network input S x S, a multiple of 16
    std::vector<std::string> fields;
    std::vector<EastBox> boxes;
    bool second = false; // true offsets in the second candidate
};

// The detector model; false with error set when the spec cannot be built (among
// others a box whose corners enclose no area).
bool BuildEast(const EastSpec& spec, std::vector<uint8_t>& model, std::string& error);
// The decoder configuration the detector model is made for.
std::string EastConfigJson();
// det.mnn, det.json and fields.txt, each name after prefix.
bool EastFolderFiles(const EastSpec& spec, const std::string& prefix, platform_files::FolderFiles& files,
                     std::string& error);
// det.mnn, det.json and fields.txt in dir (which must exist), all or none.
bool WriteEastFolder(const std::string& dir, const EastSpec& spec, std::string& error);

// Most labels a band recognizer tells apart.
constexpr int kMaxBandLabels = 12;
// Grey level of the band of label 1..kMaxBandLabels.
int BandGrey(int label);
// The texts of a labels file (non-empty lines, line ends removed); false when it
// cannot be read, is empty, has more than kMaxBandLabels texts or a text holds a
// space or a NUL byte.
bool ReadBandLabels(const std::string& path, std::vector<std::string>& texts, std::string& error);
// The band recognizer for `count` labels (gray input, [1, W/4, 1] float labels).
bool BuildBands(int count, std::vector<uint8_t>& model, std::string& error);
// rec.mnn, rec.json and dict.txt, each name after prefix.
bool BandsFolderFiles(const std::vector<std::string>& texts, const std::string& prefix,
                      platform_files::FolderFiles& files, std::string& error);
// rec.mnn, rec.json and dict.txt in dir (which must exist), all or none.
bool WriteBandsFolder(const std::string& dir, const std::vector<std::string>& texts, std::string& error);
// TEXT drawn as one band per dictionary entry (longest match first) on white,
// `height` rows; false when a part of TEXT is no entry or the line would be wider
// than platform_files::kMaxImageSide.
bool DrawBandLine(const std::vector<std::string>& texts, const std::string& text, int height, cv::Mat& image,
                  std::string& error);

// One text field of a card; the lines of a multi-line field are separated by '|'.
struct CardField {
    std::string name;
    std::string text;
};

// What a card folder holds and how its frame is drawn.
struct CardSpec {
    std::string kind = "bank"; // "bank" or "id"
    int width = 1024;          // frame size in pixels
    int height = 1024;
    std::vector<CardField> fields; // texts replacing the kind's defaults of the same name
    bool idFront = false;          // ID cards: the printed front's layout (no authority, no dates)
    int inset = 0;                 // the layout drawn inside a margin of this many pixels
    double angle = 0.0;            // the drawn lines turned by this many degrees (counter-clockwise)
    bool realText = false;         // text in a real font read by the fixture recognizer, else bands
    std::string fixtures;          // the shared fixture folder (real text)
    std::string font;              // the font file (real text)
};

// The parts of text between separators (one part when there is none).
std::vector<std::string> SplitText(const std::string& text, char separator);

// The kind's fields with their default texts, in drawing order; empty for an unknown kind.
std::vector<CardField> DefaultCardFields(const std::string& kind);
// The CJK font real text is drawn in.
std::string DefaultCardFont();

// The files of a complete card OCR folder that will stand at dir: ocr.json, the
// detector, the recognizers (one band recognizer per group of fields in bandsN/, or
// the fixture recognizer for real text), bank.txt for bank cards and expected.txt;
// frame is the card image and expected the lines a card recognizer prints after its
// first. The frame is not among the files.
bool CardFolderFiles(const std::string& dir, const CardSpec& spec, cv::Mat& frame, std::string& expected,
                     platform_files::FolderFiles& files, std::string& error);
// The card folder's files written into dir (which must exist), all or none.
bool WriteCard(const std::string& dir, const CardSpec& spec, cv::Mat& frame, std::string& expected, std::string& error);

// The default bank card (1024 x 1024, band text): a Luhn-valid number inside
// noise digits, the start date "0120" and the expiry "1225".
bool WriteBankCard(const std::string& dir, cv::Mat& frame, std::string& expected, std::string& error);

// A BGR image as a camera buffer of format code 0..5 (gray, BGR, BGRA, YUV,
// NV21, NV12); empty for NV21/NV12 of odd size.
std::vector<unsigned char> EncodeFrame(const cv::Mat& bgr, int format);

bool WriteFile(const std::string& path, const std::string& bytes);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace ocrkit
