/*
 * Turns per-field OCR lines of an identity card into one result per field, then normalizes a few
 * field texts. SelectIdcardBestLines picks one line for most fields. It merges address lines into
 * a single box and text, and derives province and city entries from the lowercase "address" field.
 * CleanIdcardFields then rewrites the name, gender, race and date texts, and reads the normalized
 * id number to infer gender. IdcardRecognizePostProcess runs the two steps in that order; address
 * splitting works on vectors holding one string per UTF-8 character.
 */
#include "idcard_postprocess.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "ocr_utils.h"

namespace autoengine {

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Searches from the start after every erase, so occurrences that a removal brings together are
// removed too: removing "ab" from "aabb" leaves empty text.
void removeAll(std::string& text, const std::string& part) {
    // An empty part would be found at position 0 forever, so the loop could not end.
    if (part.empty()) return;
    size_t pos;
    while ((pos = text.find(part)) != std::string::npos) text.erase(pos, part.size());
}

// Resumes the search after the inserted text, so a replacement that contains from is not replaced
// again; from must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// One string per UTF-8 character, so Chinese text can be matched and cut character by character
// instead of byte by byte.
std::vector<std::string> chars(const std::string& text) {
    std::vector<std::string> out;
    utf8_to_charset(text, out);
    return out;
}

std::string join(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string out;
    for (; first != last; ++first) out += *first;
    return out;
}

// Index of the first occurrence of the character sequence seq in list at or
// after `from`, or -1.
long findSeq(const std::vector<std::string>& list, const std::vector<std::string>& seq, size_t from) {
    // An empty sequence never matches, and a from too close to the end fails the loop test and
    // yields -1.
    if (seq.empty() || list.size() < seq.size()) return -1;
    for (size_t i = from; i + seq.size() <= list.size(); ++i) {
        if (std::equal(seq.begin(), seq.end(), list.begin() + static_cast<long>(i))) return static_cast<long>(i);
    }
    return -1;
}

} // namespace

// Cuts text at UTF-8 lead bytes: the byte value picks a length of 1 to 6, and any other byte
// (ASCII or a stray continuation byte) becomes a one-byte piece. Pieces are appended to out
// without clearing it, and the return value is out's total size afterwards.
int utf8_to_charset(const std::string& text, std::vector<std::string>& out) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        if (b >= 0xFC)
            len = 6;
        else if (b >= 0xF8)
            len = 5;
        else if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        // A truncated sequence at the end is clamped to the bytes left, so substr never reads past
        // the text.
        len = std::min(len, text.size() - i);
        out.push_back(text.substr(i, len));
        i += len;
    }
    return static_cast<int>(out.size());
}

// Splits the first line of source into two texts and appends one line to each of first and second,
// both carrying the first line's corner points and score. Other lines are ignored, the outputs are
// appended to rather than cleared, and lengths and positions are byte counts.
void SplitFieldRes1(const FieldResult& source, FieldResult& first, FieldResult& second, int position) {
    if (fieldLineCount(source) == 0) return;
    std::string t = source.texts[0];
    std::string a, b;
    // -1 strips the date and gender marks and splits off 8 bytes: "汉19900102" (11 bytes, not
    // starting with 19 or 20) gives "汉" and "19900102", "1990010212" gives "19900102" and "12",
    // and text of 8 bytes or fewer all goes to first.
    if (position == -1) {
        for (const char* mark : {"年", "月", "日", "男", "女"}) removeAll(t, mark);
        const size_t n = t.size();
        if (n > 16 || (n >= 9 && !(t.compare(0, 2, "19") == 0 || t.compare(0, 2, "20") == 0))) {
            a = t.substr(0, n - 8);
            b = t.substr(n - 8);
        } else if (n >= 9) {
            a = t.substr(0, 8);
            b = t.substr(8);
        } else {
            a = t;
        }
    } else if (position < 0) {
        // Any other negative position gives the whole text to second and leaves first empty.
        b = t;
    } else {
        // A position p keeps the bytes before p in first and the bytes after p in second; the byte
        // at p itself is dropped.
        const size_t p = static_cast<size_t>(position);
        a = t.substr(0, std::min(p, t.size()));
        if (p + 1 < t.size()) b = t.substr(p + 1);
    }
    for (FieldResult* part : {&first, &second}) {
        part->pts1.push_back(source.pts1[0]);
        part->pts2.push_back(source.pts2[0]);
        part->pts3.push_back(source.pts3[0]);
        part->pts4.push_back(source.pts4[0]);
        part->texts.push_back(part == &first ? a : b);
        part->scores.push_back(source.scores[0]);
    }
}

// Built once on first use, holding region names as character vectors so SplitAddress can look up
// an address prefix; the six-character entry lets the full name match before its three-character
// prefix.
const std::set<std::vector<std::string>>& RegionNameTable() {
    static const std::set<std::vector<std::string>> table = [] {
        std::set<std::vector<std::string>> t;
        for (const char* name : {"广西", "内蒙古", "宁夏", "新疆", "西藏", "内蒙古自治区"}) t.insert(chars(name));
        return t;
    }();
    return table;
}

// Takes the line with the highest score above -1 as anchor (a NaN score is skipped), gathers every
// line whose first corner lies near the anchor's, and returns them as one line in top-to-bottom
// order with a box around all of them. Without an anchor the result is empty, and the merged
// result carries no score.
QmIdcardResult MergeAddressLines(const FieldResult& field) {
    QmIdcardResult merged;
    const size_t n = fieldLineCount(field);
    long best = -1;
    for (size_t i = 0; i < n; ++i) {
        if (!(field.scores[i] > -1.0f)) continue;
        if (best < 0 || field.scores[i] > field.scores[static_cast<size_t>(best)]) best = static_cast<long>(i);
    }
    if (best < 0) return merged;
    const size_t b = static_cast<size_t>(best);
    const long long x1 = field.pts1[b].first, y1 = field.pts1[b].second;
    const long long x2 = field.pts2[b].first, y2 = field.pts2[b].second;
    const long long x3 = field.pts3[b].first, y3 = field.pts3[b].second;
    const long long x4 = field.pts4[b].first, y4 = field.pts4[b].second;
    // half estimates text height as the mean of the smaller extent of the two diagonals: a box
    // from (0,0) to (200,30) gives 30, so T is 90 pixels in both x and y.
    const double half =
        (std::min(std::llabs(x3 - x1), std::llabs(y3 - y1)) + std::min(std::llabs(x4 - x2), std::llabs(y4 - y2))) * 0.5;
    const long long T = 3 * static_cast<long long>(half + 0.5);

    std::vector<size_t> selected;
    for (size_t i = 0; i < n; ++i) {
        const long long dy = std::llabs(static_cast<long long>(field.pts1[i].second) - y1);
        const long long dx = std::llabs(static_cast<long long>(field.pts1[i].first) - x1);
        // The anchor is kept even if T rounds to zero.
        if (i == b || (dy < T && dx < T)) selected.push_back(i);
    }
    // Stable, so lines with the same top y keep their input order.
    std::stable_sort(selected.begin(), selected.end(),
                     [&](size_t a, size_t c) { return field.pts1[a].second < field.pts1[c].second; });

    std::string text;
    // Each corner takes the extreme in its own direction, so the merged quad bounds all selected
    // quads.
    int minX1 = 9999, minY1 = 9999, maxX2 = 0, minY2 = 9999, maxX3 = 0, maxY3 = 0, minX4 = 9999, maxY4 = 0;
    for (size_t i : selected) {
        text += field.texts[i];
        minX1 = std::min(minX1, field.pts1[i].first);
        minY1 = std::min(minY1, field.pts1[i].second);
        maxX2 = std::max(maxX2, field.pts2[i].first);
        minY2 = std::min(minY2, field.pts2[i].second);
        maxX3 = std::max(maxX3, field.pts3[i].first);
        maxY3 = std::max(maxY3, field.pts3[i].second);
        minX4 = std::min(minX4, field.pts4[i].first);
        maxY4 = std::max(maxY4, field.pts4[i].second);
    }
    merged.pts1.emplace_back(minX1, minY1);
    merged.pts2.emplace_back(maxX2, minY2);
    merged.pts3.emplace_back(maxX3, maxY3);
    merged.pts4.emplace_back(minX4, maxY4);
    merged.texts.push_back(text);
    return merged;
}

// Province is first a listed region name at the start (tried at 6, 3, then 2 characters), else the
// text up to the first 省 or, failing that, the first 市; city is then cut from what remains. Either
// output stays empty when nothing matches.
void SplitAddress(const std::string& address, std::string& province, std::string& city) {
    std::vector<std::string> list = chars(address);
    province.clear();
    city.clear();
    const auto& regions = RegionNameTable();
    bool found = false;
    for (size_t n : {6u, 3u, 2u}) {
        if (list.size() < n) continue;
        const std::vector<std::string> head(list.begin(), list.begin() + static_cast<long>(n));
        if (regions.count(head) == 0) continue;
        province = join(head.begin(), head.end());
        list.erase(list.begin(), list.begin() + static_cast<long>(n));
        found = true;
        // A short region name is followed by the rest of the autonomous
        // region's name (壮族自治区, 维吾尔自治区, ...): skip it.
        if (n < 6) {
            // Example: "广西壮族自治区南宁市" matches "广西", finds 自治区 at index 2, and leaves "南宁市" for the
            // city.
            static const std::vector<std::string> kSuffix = chars("自治区");
            const long at = findSeq(list, kSuffix, 0);
            // Only a suffix starting within four characters after the region name is skipped.
            if (at >= 0 && at <= 3) list.erase(list.begin(), list.begin() + at + static_cast<long>(kSuffix.size()));
        }
        break;
    }
    if (!found) {
        // 省 is tried before 市, so "河北省石家庄市" gives the province "河北省", and "北京市朝阳区" gives "北京市"
        // with city "朝阳区".
        for (const char* mark : {"省", "市"}) {
            auto it = std::find(list.begin(), list.end(), std::string(mark));
            if (it == list.end()) continue;
            province = join(list.begin(), it + 1);
            list.erase(list.begin(), it + 1);
            break;
        }
    }
    // The city ends at the first "市", "区" or "县", or earlier at a
    // prefecture-level "盟" or "自治州" ("地区" already ends at its "区").
    static const std::vector<std::string> kPrefecture = chars("自治州");
    // If no end marker appears, city stays empty.
    for (size_t i = 0; i < list.size(); ++i) {
        size_t end = 0;
        if (list[i] == "市" || list[i] == "区" || list[i] == "县" || list[i] == "盟") {
            end = i + 1;
        } else if (findSeq(list, kPrefecture, i) == static_cast<long>(i)) {
            end = i + kPrefecture.size();
        }
        if (end > 0) {
            city = join(list.begin(), list.begin() + static_cast<long>(end));
            break;
        }
    }
}

// Drops full-width and ASCII colons, then rewrites separator-like marks as "·". A mark whose first
// occurrence lies in the last six bytes of a text of six or more bytes is left alone; once a mark
// qualifies, every occurrence of it is replaced.
std::string CleanIdName(const std::string& text) {
    std::string t = text;
    removeAll(t, "：");
    removeAll(t, ":");
    for (const char* mark : {"“", "，", "-", ",", ".", "。", "、"}) {
        const size_t pos = t.find(mark);
        if (pos == std::string::npos) continue;
        if (t.size() < 6 || pos < t.size() - 6) replaceAll(t, mark, "·");
    }
    return t;
}

// A gender already read is kept. Otherwise the 17th character of the id number decides: an even
// digit gives 女 and anything else 男. 男 is also the fallback when no id of that length exists.
std::string CleanIdGender(const std::string& text, const std::string* idNumber) {
    if (contains(text, "男") || contains(text, "女")) return text;
    if (idNumber != nullptr && idNumber->size() > 16) {
        const char c = (*idNumber)[16];
        return (c == '0' || c == '2' || c == '4' || c == '6' || c == '8') ? "女" : "男";
    }
    return "男";
}

// Strips 民族 before 族 so both forms reduce to the bare name; empty text, or text holding any of the
// listed characters, becomes 汉.
std::string CleanIdRace(const std::string& text) {
    std::string t = text;
    removeAll(t, "民族");
    removeAll(t, "族");
    if (t.empty()) return "汉";
    for (const char* misread : {"汊", "液", "又", "涼"}) {
        if (contains(t, misread)) return "汉";
    }
    return t;
}

namespace {
// Only a part with exactly 8 digits is reformatted, "20200101" becoming "2020.01.01"; any other
// part comes back unchanged, not digit-only.
std::string formatDatePart(const std::string& part) {
    std::string digits;
    for (char c : part) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() != 8) return part;
    return digits.substr(0, 4) + "." + digits.substr(4, 2) + "." + digits.substr(6, 2);
}
} // namespace

// Reformats both sides of the first dash. No dash, or a dash before byte 9, leaves the text as is,
// and a side without 8 digits, such as a word, stays unchanged.
std::string CleanIdValidDate(const std::string& text) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash < 9) return text;
    return formatDatePart(text.substr(0, dash)) + "-" + formatDatePart(text.substr(dash + 1));
}

// Adds one entry per field that has lines; field entries overwrite existing keys in result, but
// the derived province and city use emplace and do not.
void SelectIdcardBestLines(const FieldResultMap& fields, IdcardResultMap& result) {
    for (const auto& kv : fields) {
        const std::string& name = kv.first;
        const FieldResult& field = kv.second;
        if (fieldLineCount(field) == 0) continue;
        // Both spellings are merged, but only "address" is split into province and city, each
        // copying the merged geometry with its own text.
        if (name == "Address" || name == "address") {
            QmIdcardResult merged = MergeAddressLines(field);
            const bool hasLine = !merged.texts.empty();
            result[name] = merged;
            if (name == "address" && hasLine) {
                std::string province, city;
                SplitAddress(merged.texts[0], province, city);
                QmIdcardResult p = merged, c = merged;
                p.texts[0] = province;
                c.texts[0] = city;
                result.emplace("province", p);
                result.emplace("city", c);
            }
            continue;
        }
        const long best = bestLineIndex(field);
        result[name] = singleLine<QmIdcardResult>(field, static_cast<size_t>(best));
    }
}

// Only the first text of each entry is cleaned, and only id, name, gender, race and date are
// changed.
void CleanIdcardFields(IdcardResultMap& result) {
    const std::string* id = nullptr;
    auto idIt = result.find("id");
    if (idIt != result.end() && !idIt->second.texts.empty()) {
        // ASCII digits and X before the gender is taken from it.
        idIt->second.texts[0] = NormalizeCardDigits(idIt->second.texts[0]);
        id = &idIt->second.texts[0];
    }
    for (auto& kv : result) {
        if (kv.second.texts.empty()) continue;
        std::string& text = kv.second.texts[0];
        if (kv.first == "name") {
            text = CleanIdName(text);
        } else if (kv.first == "gender") {
            text = CleanIdGender(text, id);
        } else if (kv.first == "race") {
            text = CleanIdRace(text);
        } else if (kv.first == "date") {
            text = CleanIdValidDate(text);
        }
    }
}

// Selection must run first, since cleaning works on the entries it creates.
void IdcardRecognizePostProcess(const FieldResultMap& fields, IdcardResultMap& result) {
    SelectIdcardBestLines(fields, result);
    CleanIdcardFields(result);
}

} // namespace autoengine
