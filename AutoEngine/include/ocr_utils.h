// Small helpers of the OCR engine: path parts, text files, line splitting,
// rectangles, punctuation cleaning and image normalisation. All work on bytes.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace autoengine {

// Splits a path into its folder (ending with the separator, or empty), its
// name without extension and its extension (with the dot, or empty).
void fileparts(const std::string& path, std::string& folder, std::string& name, std::string& ext);

// The name part of fileparts: no folder, no extension.
std::string getshortname(const std::string& path);

// The text up to its first zero byte without trailing blanks and tabs. A text
// made only of blanks and tabs comes back unchanged.
std::string strip(const std::string& text);

// Appends the non-empty lines of a text file (line ends and trailing blanks
// removed) to lines; stops after `limit` entries when limit > 0.
// Returns 1 when the file cannot be opened, else 0.
int txtread(const std::string& path, std::vector<std::string>& lines, int limit);

// The non-empty lines of a text file; throws std::invalid_argument when the
// file cannot be opened.
std::vector<std::string> txtread(const std::string& path);

// The non-empty pieces of text between delimiters.
std::vector<std::string> split(const std::string& text, char delimiter);
void split(const std::string& text, std::vector<std::string>& pieces, char delimiter);

// Bounding rectangle of the first four points. Fewer points use what is there;
// no points give an empty rectangle.
cv::Rect point2rect(const std::vector<cv::Point>& points);
// As point2rect over x0, y0, x1, y1, ... (the first eight numbers).
cv::Rect vector2rect(const std::vector<int>& numbers);

// Area of the intersection of two rectangles.
float calcOverlap(const cv::Rect& a, const cv::Rect& b);

// Removes every mark of the table PuncMarks (ocr_exports.h) from text, in table order. Returns 0.
int CleanPuncChar(std::string& text);

// A card or ID number with its digits and X in ASCII: full-width digits
// become '0'..'9'; '×', 'x', full-width 'Ｘ'/'ｘ' and Cyrillic 'Х'/'х' become 'X'.
// Every other byte stays as it is.
std::string NormalizeCardDigits(const std::string& text);

// Neighbour score of chars[index]: -1 per neighbouring ASCII letter, +1 per
// neighbouring digit (neighbours of other lengths count 0). Range -2 to 2.
int NeighbourScore(const std::vector<std::string>& chars, int& index);

// Contrast stretch of a one-channel 8-bit image in place (0.5 % cut at each end).
void StretchContrast(cv::Mat& image);

// Writes the image scaled so that its longer side is 1000 pixels. A failed
// write is not reported.
void imageSave(const std::string& path, const cv::Mat& image);

} // namespace autoengine
