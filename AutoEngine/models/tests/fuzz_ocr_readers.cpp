// The readers of outside files: decoder configuration, field dictionary,
// recognizer configuration and character dictionary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PixelEastDetector.h"
#include "TextLineRecogDL.h"
#include "ocr_utils.h"

// Drives the outside-file readers with one fuzz input. The text is split at its first newline, and
// the whole text and both halves go to ParseDecoderConfig in two pairings. The whole text is also
// parsed as recognizer JSON, and its lines are added to an emptied dictionary. Each byte then
// becomes a label (byte 0 gives -100, byte 255 gives 17750), decoded with the first line as field
// when it is under 16 characters, else "name".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string first = text.substr(0, cut), rest = cut == std::string::npos ? "" : text.substr(cut + 1);
    const Config config = PixelEastDetector::ParseDecoderConfig(text, rest);
    (void)config;
    PixelEastDetector::ParseDecoderConfig(first, text);
    TextLineRecogDL recognizer;
    recognizer.ParseConfig(text);
    recognizer.loaddict("");
    recognizer.AddDictLines(autoengine::split(text, '\n'));
    std::vector<int> labels;
    for (unsigned char c : text) labels.push_back(static_cast<int>(c) * 70 - 100);
    std::string out, field = first.size() < 16 ? first : "name";
    recognizer.GetLabelseqs(labels, out, field);
    return 0;
}
