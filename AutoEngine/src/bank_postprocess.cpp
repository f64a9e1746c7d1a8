/*
 * Cleans up bank-card OCR fields in three steps run by BankRecognizePostProcess: one line is kept
 * per field, the card number and validity dates are rewritten, and blank fields are dropped. The
 * number is found by sliding a window over each text, asking the BankTable for the expected length
 * and accepting the first candidate that passes IsAcceptedCardNumber. The table then supplies
 * three derived fields for that number.
 */
#include "bank_postprocess.h"

#include <vector>

#include "ocr_utils.h"

namespace autoengine {

namespace {

// Slice width looked up in the table at each start; text shorter than this is never scanned.
constexpr size_t kWindow = 14;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// The rightmost digit is position 1 and every even position is doubled, with 9 taken off a product
// above 9. For example, "79927398713" sums to 70 and passes. Empty text or any non-digit fails.
bool LuhnCheck(const std::string& number) {
    if (number.empty()) return false;
    int sum = 0;
    int position = 1;
    for (auto it = number.rbegin(); it != number.rend(); ++it, ++position) {
        if (!isDigit(*it)) return false;
        int d = *it - '0';
        if (position % 2 == 0) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

bool IsAcceptedCardNumber(const std::string& candidate) {
    // Text of 11 or more characters ending in eight '8's is accepted without the Luhn check;
    // everything else must pass it.
    if (candidate.size() >= 11 && candidate.compare(candidate.size() - 8, 8, "88888888") == 0) return true;
    return LuhnCheck(candidate);
}

bool ScanCardNumber(const std::string& text, const BankTable& table, std::string& number) {
    if (text.size() < kWindow) return false;
    for (size_t s = 0; s + kWindow <= text.size(); ++s) {
        const std::string window = text.substr(s, kWindow);
        // Windows the table cannot name are skipped, and the leftmost accepted candidate wins. A
        // known length that runs past the end of the text rules its start out.
        if (table.getBankName(window) == "unknown") continue;
        const int len = table.getCardLen(window);
        std::string candidate;
        if (len < 0) {
            // No length known (a fixed bank without a row, or a negative
            // length in the file): the candidate is the rest of the text.
            candidate = text.substr(s);
        } else {
            if (s + static_cast<size_t>(len) > text.size()) continue;
            candidate = text.substr(s, static_cast<size_t>(len));
        }
        if (IsAcceptedCardNumber(candidate)) {
            number = candidate;
            return true;
        }
    }
    return false;
}

// Keeps only digits and '/', then applies fixed rewrites; R is the filtered length and is not
// updated by the first step. Traces: "12725" turns its '7' into a slash, "1225" gets one inserted,
// "012/25" (slash at 3) loses its first digit and "12/250" its last, all giving "12/25". Letters
// alone give "".
std::string RepairValidDate(const std::string& text) {
    std::string t;
    for (char c : text) {
        if (isDigit(c) || c == '/') t.push_back(c);
    }
    const long R = static_cast<long>(t.size());

    if (R == 5) {
        if (t[2] == '7' || t[2] == '1') t[2] = '/';
    } else if (R == 4) {
        if (t.find('/') == std::string::npos) t.insert(2, "/");
    } else if (R == 7) {
        if (t[2] == '7') t[2] = '/';
    }

    if (!t.empty() && t[0] == '6') t[0] = '0';
    if (!t.empty() && t[0] == '9') t[0] = '0';

    const size_t slash = t.find('/');
    const bool hasSlash = slash != std::string::npos;
    const long c = hasSlash ? static_cast<long>(slash) : -1;
    const bool doubled = t.find("//") != std::string::npos;
    if (c == 3) {
        t.erase(0, 1);
    } else if (hasSlash && R - c == 4 && !doubled) {
        t = t.substr(0, static_cast<size_t>(R - 1));
    } else if (R == 5 && !hasSlash) {
        t[2] = '/';
    } else if (hasSlash && R - c == 7 && !doubled) {
        t = t.substr(0, static_cast<size_t>(c + 5));
    } else if (R == 7 && !hasSlash && t[4] != '0') {
        t[4] = '/';
    }

    if (t.size() == 6 && t.find("//") == 2) t = t.substr(0, 2) + "/" + t.substr(4);

    // Leading slashes are filled in: "///25" gives "11/25", "/1/25" gives "11/25" and "/12/25"
    // gives "12/25".
    if (t.compare(0, 3, "///") == 0) {
        t = "11/" + t.substr(3);
    } else if (!t.empty() && t[0] == '/' && t.rfind('/') == 2) {
        t = "1" + t.substr(1);
    } else if (!t.empty() && t[0] == '/' && t.rfind('/') == 3) {
        t.erase(0, 1);
    }
    return t;
}

// Fields other than "marriage_hkb" keep only the line bestLineIndex picks; a negative index leaves
// the field out of result.
void SelectBankBestLines(const FieldResultMap& fields, BankResultMap& result) {
    for (const auto& kv : fields) {
        if (kv.first == "marriage_hkb") continue;
        const long best = bestLineIndex(kv.second);
        if (best < 0) continue;
        result[kv.first] = singleLine<QmBANKResult>(kv.second, static_cast<size_t>(best));
    }
}

namespace {

// Writes into result["num"] while reading field, an earlier copy, so the texts it scans stay
// unmodified. number ends as the last scanned number found, or else the first text. If it is
// longer than 9 characters, it adds BankName, CardName and CardType, each holding one table text
// and the field's four points.
void processNumber(BankResultMap& result, const QmBANKResult& field, const BankTable& table) {
    if (field.texts.empty()) return;
    QmBANKResult& out = result["num"];
    // Full-width digits count as ASCII ones for the scan and the Luhn check.
    std::string number = NormalizeCardDigits(field.texts[0]);
    for (size_t i = 0; i < field.texts.size(); ++i) {
        std::string text = NormalizeCardDigits(field.texts[i]);
        std::string found;
        if (ScanCardNumber(text, table, found)) {
            text = found;
            number = found;
        }
        if (i < out.texts.size()) out.texts[i] = text;
    }
    if (number.size() <= 9) return;
    const std::string names[3] = {table.getBankName(number), table.getCardName(number), table.getCardType(number)};
    const char* keys[3] = {"BankName", "CardName", "CardType"};
    for (int k = 0; k < 3; ++k) {
        QmBANKResult derived;
        derived.pts1 = field.pts1;
        derived.pts2 = field.pts2;
        derived.pts3 = field.pts3;
        derived.pts4 = field.pts4;
        derived.texts.push_back(names[k]);
        result[keys[k]] = derived;
    }
}

void processDate(BankResultMap& result, const std::string& name, const QmBANKResult& field) {
    QmBANKResult& out = result[name];
    for (size_t i = 0; i < field.texts.size() && i < out.texts.size(); ++i) {
        out.texts[i] = RepairValidDate(field.texts[i]);
    }
}

} // namespace

// Names are gathered first because processNumber inserts entries while the loop runs. A null table
// becomes an empty one, so no row matches.
void PostProcessBankFields(BankResultMap& result, const BankTable* table) {
    static const BankTable kEmpty;
    const BankTable& t = table != nullptr ? *table : kEmpty;
    std::vector<std::string> names;
    for (const auto& kv : result) names.push_back(kv.first);
    for (const std::string& name : names) {
        const QmBANKResult field = result[name]; // copy taken when visited
        if (name == "num") {
            processNumber(result, field, t);
        } else if (name == "VALIDTHRU" || name == "VALIDFROM") {
            processDate(result, name, field);
        }
    }
}

void DropEmptyBankFields(BankResultMap& result) {
    for (auto it = result.begin(); it != result.end();) {
        if (it->second.texts.empty() || it->second.texts[0].empty()) {
            it = result.erase(it);
        } else {
            ++it;
        }
    }
}

// Dropping runs last, so a date that the repair left empty is removed too.
void BankRecognizePostProcess(const FieldResultMap& fields, BankResultMap& result, const BankTable* table) {
    SelectBankBestLines(fields, result);
    PostProcessBankFields(result, table);
    DropEmptyBankFields(result);
}

} // namespace autoengine
