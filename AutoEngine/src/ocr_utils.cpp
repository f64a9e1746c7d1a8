/*
 * Shared helpers for the OCR code: path splitting, text-file reading, string splitting and
 * trimming, rectangle building and intersection, card-number normalization, punctuation removal, a
 * digit-versus-letter neighbour score, contrast stretching for grayscale images, and scaled image
 * saving. The functions are independent of each other except that txtread builds on strip,
 * vector2rect on point2rect and getshortname on fileparts. PuncMarks is the table that
 * CleanPuncChar walks.
 */
#include "ocr_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr_exports.h"
#include "platform_files/files.h"
#include "platform_files/image_file.h"

// Every entry is a whole UTF-8 character, so in valid UTF-8 text erasing one never cuts another
// character in half.
const char* PuncMarks[kPuncMarkCount] = {"-",  "—",  "十", "+", "？", "?", "=", ";",  "：", ":", "！", "!",  ",",  "，",
                                         ".",  "。", "、", "(", ")",  "<", ">", "[",  "]",  "{", "}",  "《", "》", "【",
                                         "】", "（", "）", "/", "~",  "#", "$", "￥", "^",  "&", "*",  "\"", "“",  "”",
                                         "@",  "…",  "〉", "|", "°",  "’", "★", "\\", "●",  "·", "〈", "±",  "¥"};

namespace autoengine {

// The folder keeps its trailing separator, and either '/' or '\\' counts, whichever comes last.
// The extension keeps its dot and counts only after the separator: "a/b.c/d" gives "a/b.c/", "d"
// and "", and "x/y.tar.gz" gives name "y.tar" and ".gz".
void fileparts(const std::string& path, std::string& folder, std::string& name, std::string& ext) {
    const size_t slash = path.rfind('/');
    const size_t back = path.rfind('\\');
    long sep = -1;
    if (slash != std::string::npos) sep = static_cast<long>(slash);
    if (back != std::string::npos) sep = std::max(sep, static_cast<long>(back));
    folder = path.substr(0, static_cast<size_t>(sep + 1));
    const size_t dotPos = path.rfind('.');
    const long dot = dotPos == std::string::npos ? -1 : static_cast<long>(dotPos);
    if (dot > sep) {
        name = path.substr(static_cast<size_t>(sep + 1), static_cast<size_t>(dot - sep - 1));
        ext = path.substr(static_cast<size_t>(dot));
    } else {
        name = path.substr(static_cast<size_t>(sep + 1));
        ext.clear();
    }
}

std::string getshortname(const std::string& path) {
    std::string folder, name, ext;
    fileparts(path, folder, name, ext);
    return name;
}

// Cuts at the first NUL byte, then trims trailing blanks and tabs; leading whitespace is kept.
std::string strip(const std::string& text) {
    const std::string s = text.substr(0, std::min(text.size(), std::strlen(text.c_str())));
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    if (end == 0) return s; // only blanks and tabs: unchanged
    return s.substr(0, end);
}

// Appends non-blank lines to lines and returns 0, or 1 if the file can't be read; a positive limit
// stops once lines holds that many entries in total.
int txtread(const std::string& path, std::vector<std::string>& lines, int limit) {
    std::string text, error;
    if (!platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes)) return 1;
    // Pieces as fgets with a 2047-byte buffer gives them: up to a newline, at most 2046 bytes.
    char buf[2048];
    size_t at = 0;
    while (at < text.size()) {
        size_t n = 0;
        // A line longer than 2046 bytes is split into several entries.
        while (n < 2046 && at < text.size()) {
            const char c = text[at++];
            buf[n++] = c;
            if (c == '\n') break;
        }
        buf[n] = '\0';
        // strlen ends the piece at any embedded NUL byte.
        n = std::strlen(buf);
        // A carriage return just before the last byte drops both final bytes (the CRLF case);
        // otherwise only a final newline is removed.
        if (n >= 2 && buf[n - 2] == '\r') {
            buf[n - 2] = '\0';
        } else if (n >= 1 && buf[n - 1] == '\n') {
            buf[n - 1] = '\0';
        }
        std::string line = strip(buf);
        // Lines that are empty after trimming are skipped and do not count toward limit.
        if (line.empty()) continue;
        lines.push_back(line);
        if (limit > 0 && static_cast<long>(lines.size()) >= limit) break;
    }
    return 0;
}

std::vector<std::string> txtread(const std::string& path) {
    std::vector<std::string> lines;
    if (txtread(path, lines, 0) != 0) {
        throw std::invalid_argument("ERROR in FUNCTION: txtread,  txt file: " + path + "is not EXIST!");
    }
    return lines;
}

// Empty pieces are dropped, so "a,,b," split on ',' gives {"a","b"}.
std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == delimiter) {
            if (!current.empty()) pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(current);
    return pieces;
}

// Replaces whatever pieces held before.
void split(const std::string& text, std::vector<std::string>& pieces, char delimiter) {
    pieces = split(text, delimiter);
}

// Uses at most the first four points; width and height are max minus min, so a single point gives
// a zero-size rect at that point.
cv::Rect point2rect(const std::vector<cv::Point>& points) {
    if (points.empty()) return cv::Rect();
    int left = 9999, top = 9999, right = 0, bottom = 0;
    const size_t n = std::min<size_t>(points.size(), 4);
    for (size_t i = 0; i < n; ++i) {
        left = std::min(left, points[i].x);
        top = std::min(top, points[i].y);
        right = std::max(right, points[i].x);
        bottom = std::max(bottom, points[i].y);
    }
    return cv::Rect(left, top, right - left, bottom - top);
}

// Reads numbers as x,y pairs, up to four points; an odd last number is ignored.
cv::Rect vector2rect(const std::vector<int>& numbers) {
    std::vector<cv::Point> points;
    for (size_t i = 0; i + 1 < numbers.size() && points.size() < 4; i += 2) {
        points.emplace_back(numbers[i], numbers[i + 1]);
    }
    return point2rect(points);
}

// Returns the intersection area, computed in long long so that x plus width cannot overflow int;
// rectangles that only touch give 0.
float calcOverlap(const cv::Rect& a, const cv::Rect& b) {
    const long long left = std::max(a.x, b.x);
    const long long top = std::max(a.y, b.y);
    const long long right = std::min(static_cast<long long>(a.x) + a.width, static_cast<long long>(b.x) + b.width);
    const long long bottom = std::min(static_cast<long long>(a.y) + a.height, static_cast<long long>(b.y) + b.height);
    if (right > left && bottom > top) return static_cast<float>((right - left) * (bottom - top));
    return 0.0f;
}

// Rewrites full-width digits as ASCII, and lowercase x and the listed look-alikes as 'X'; every
// other byte is copied unchanged.
std::string NormalizeCardDigits(const std::string& text) {
    // clang-format off
    static const char* const kX[] = {"\xC3\x97" /* × */, "\xEF\xBC\xB8" /* Ｘ */, "\xEF\xBD\x98" /* ｘ */,
                                     "\xD0\xA5" /* Х */, "\xD1\x85" /* х */};
    // clang-format on
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b0 = static_cast<unsigned char>(text[i]);
        // Full-width digits are U+FF10..U+FF19: EF BC 90..99.
        if (b0 == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC) {
            const unsigned char b2 = static_cast<unsigned char>(text[i + 2]);
            if (b2 >= 0x90 && b2 <= 0x99) {
                out.push_back(static_cast<char>('0' + (b2 - 0x90)));
                i += 3;
                continue;
            }
        }
        if (text[i] == 'x') {
            out.push_back('X');
            ++i;
            continue;
        }
        bool replaced = false;
        for (const char* x : kX) {
            const size_t n = std::char_traits<char>::length(x);
            if (text.compare(i, n, x) == 0) {
                out.push_back('X');
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

// Erases every occurrence of each entry in table order and always returns 0.
int CleanPuncChar(std::string& text) {
    for (const char* mark : ::PuncMarks) {
        const size_t len = std::strlen(mark);
        size_t pos;
        while ((pos = text.find(mark)) != std::string::npos) text.erase(pos, len);
    }
    return 0;
}

namespace {
// Only single-byte strings score: a letter gives -1, a digit 1, and anything else 0.
int charScore(const std::string& s) {
    if (s.size() != 1) return 0;
    const char c = s[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return -1;
    if (c >= '0' && c <= '9') return 1;
    return 0;
}
} // namespace

// Sums the scores of the characters just before and after index, skipping any out of range, so the
// result lies between -2 and 2: {"1","O","2"} at index 1 gives 2.
int NeighbourScore(const std::vector<std::string>& chars, int& index) {
    const long n = static_cast<long>(chars.size());
    const long i = index;
    int score = 0;
    if (i > 0 && i - 1 < n) score += charScore(chars[static_cast<size_t>(i - 1)]);
    if (i + 1 >= 0 && i + 1 < n) score += charScore(chars[static_cast<size_t>(i + 1)]);
    return score;
}

// Linearly maps the range between two histogram bins onto 0..255. Only non-empty 8-bit
// single-channel images are changed; others are left untouched.
void StretchContrast(cv::Mat& image) {
    if (image.empty() || image.type() != CV_8UC1) return;
    double hist[256] = {0};
    for (int r = 0; r < image.rows; ++r) {
        const unsigned char* row = image.ptr<unsigned char>(r);
        for (int c = 0; c < image.cols; ++c) hist[row[c]] += 1.0;
    }
    // t is 0.5% of the pixels: 5000 for a 1000 by 1000 image.
    const double t = 0.005 * image.rows * image.cols;
    // Bin where the count, restarted after its first pass over t, passes t again; walking from `from`
    // by `step` up to `to`, else `to`.
    auto secondCrossing = [&](int from, int to, int step) {
        double sum = 0.0;
        int crossings = 0;
        for (int b = from; b != to + step; b += step) {
            sum += hist[b];
            if (sum > t) {
                if (++crossings == 2) return b;
                sum = 0.0;
            }
        }
        return to;
    };
    const int low = secondCrossing(0, 254, 1);
    // Keeping high above low makes range at least 1, so the division is never by zero.
    const int high = std::max(secondCrossing(255, 0, -1), low + 1);
    const double range = high - low;
    for (int r = 0; r < image.rows; ++r) {
        unsigned char* row = image.ptr<unsigned char>(r);
        for (int c = 0; c < image.cols; ++c) {
            // Values at or below low go to 0 and values at or above high go to 255 through
            // saturate_cast.
            row[c] = cv::saturate_cast<unsigned char>((row[c] - low) * 255.0 / range);
        }
    }
}

// Scales so the longer side becomes 1000 pixels, enlarging small images too, and writes through
// ReplaceImage. Write errors and OpenCV exceptions are dropped, and an empty image writes nothing.
void imageSave(const std::string& path, const cv::Mat& image) {
    if (image.empty()) return;
    const float scale = static_cast<float>(1000.0 / std::max(image.cols, image.rows));
    const int w = std::max(1, static_cast<int>(image.cols * scale));
    const int h = std::max(1, static_cast<int>(image.rows * scale));
    try {
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        std::string error;
        platform_files::ReplaceImage(path, scaled, error);
    } catch (const cv::Exception&) {
        // not reported
    }
}

} // namespace autoengine
