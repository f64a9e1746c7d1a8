// Records in which recognized card fields travel from the OCR engine to the card recognizers and on.
// The names in this header are part of the library's interface: do not rename them.
// The recognizers hand them on to the script module.
#pragma once

#include <string>
#include <utility>
#include <vector>

using CornerList = std::vector<std::pair<int, int>>;

// The lines the engine found for one field class; all six lists have one entry
// per line, in the same order.
struct FieldResult {
    CornerList pts1; // first corner of each line's quadrilateral
    CornerList pts2;
    CornerList pts3;
    CornerList pts4;
    std::vector<std::string> texts;
    std::vector<float> scores; // higher is better
};

// One card field as the script module receives it.
struct QmBANKResult {
    CornerList pts1;
    CornerList pts2;
    CornerList pts3;
    CornerList pts4;
    std::vector<std::string> texts;
};

struct QmIdcardResult {
    CornerList pts1;
    CornerList pts2;
    CornerList pts3;
    CornerList pts4;
    std::vector<std::string> texts;
};

namespace autoengine {

// Number of complete lines of a field (the shortest of its lists).
inline size_t fieldLineCount(const FieldResult& f) {
    size_t n = f.texts.size();
    for (size_t s : {f.pts1.size(), f.pts2.size(), f.pts3.size(), f.pts4.size(), f.scores.size()}) {
        if (s < n) n = s;
    }
    return n;
}

template <class R>
size_t resultLineCount(const R& f) {
    size_t n = f.texts.size();
    for (size_t s : {f.pts1.size(), f.pts2.size(), f.pts3.size(), f.pts4.size()}) {
        if (s < n) n = s;
    }
    return n;
}

// Index of the line with the highest score (the first of equal ones), or -1.
inline long bestLineIndex(const FieldResult& f) {
    const size_t n = fieldLineCount(f);
    long best = -1;
    for (size_t i = 0; i < n; ++i) {
        if (best < 0 || f.scores[i] > f.scores[static_cast<size_t>(best)]) best = static_cast<long>(i);
    }
    return best;
}

// A result record holding line i of a field.
template <class R>
R singleLine(const FieldResult& f, size_t i) {
    R r;
    r.pts1.push_back(f.pts1[i]);
    r.pts2.push_back(f.pts2[i]);
    r.pts3.push_back(f.pts3[i]);
    r.pts4.push_back(f.pts4[i]);
    r.texts.push_back(f.texts[i]);
    return r;
}

} // namespace autoengine
