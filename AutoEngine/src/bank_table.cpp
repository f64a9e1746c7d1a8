/*
 * Holds card-number prefix rows read from tab-separated text and answers lookups on them. initText
 * or initMap adds one row per line through addLine. Every getter then goes through mapToBank,
 * which tries the number's first 2 to 12 characters, shortest first, and takes the first row
 * found. The name and type getters give fixed answers for a few six-digit prefixes, either on a
 * miss or over the row.
 */
#include "bank_table.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform_files/files.h"

namespace {

const char kUnknown[] = "unknown";

// atoi-like: leading white space, optional sign, digits; saturates instead of
// overflowing.
int parseLength(const std::string& s) {
    // The running value stops at INT_MAX + 1 so that negation can reach INT_MIN exactly. For
    // example, " -12x" gives -12, "99999999999" gives INT_MAX, and text without digits gives 0.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

// Shorter numbers give "", which matches none of the six-digit prefixes compared against.
std::string firstSix(const std::string& number) {
    return number.size() >= 6 ? number.substr(0, 6) : std::string();
}

} // namespace

// Columns are key, length, bank name, card name and card type, and the last one keeps any further
// tabs. For example, "1234\t16\tX" fills columns 2 to 4 with "X".
void BankTable::addLine(const std::string& line) {
    std::string cols[5];
    size_t pos = 0;
    for (int c = 0; c < 5; ++c) {
        const size_t tab = c < 4 ? line.find('\t', pos) : std::string::npos;
        if (tab == std::string::npos) {
            // No tab left: the rest serves as this and every following column.
            const std::string rest = line.substr(pos);
            for (int k = c; k < 5; ++k) cols[k] = rest;
            break;
        }
        cols[c] = line.substr(pos, tab - pos);
        pos = tab + 1;
    }
    bank_info_t row;
    row.cardLen = parseLength(cols[1]);
    row.bankName = cols[2];
    row.cardName = cols[3];
    row.cardType = cols[4];
    map_.emplace(cols[0], row);
}

bool BankTable::initMap(const char* path) {
    std::string text, error;
    if (path == nullptr || !platform_files::ReadRegularFile(path, text, error, platform_files::kMaxTextFileBytes))
        return false;
    return initText(text);
}

// Every line, even an empty or unusable one, is added as a row, and rows from earlier calls stay.
// The result only tells whether any key is 2 to 12 digits. One trailing '\r' is stripped per line,
// and a last line without '\n' still counts.
bool BankTable::initText(const std::string& text) {
    size_t usable = 0;
    // A row counts when its prefix is 2 to 12 digits (what a card number lookup can match).
    auto take = [&](const std::string& row) {
        const size_t end = std::min(row.find('\t'), row.size());
        if (end >= 2 && end <= 12 &&
            std::all_of(row.begin(), row.begin() + static_cast<long>(end), [](char c) { return c >= '0' && c <= '9'; }))
            ++usable;
        addLine(row);
    };
    std::string line;
    bool pending = false;
    for (const char ch : text) {
        if (ch == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            take(line);
            line.clear();
            pending = false;
        } else {
            line.push_back(static_cast<char>(ch));
            pending = true;
        }
    }
    if (pending) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take(line);
    }
    return usable > 0;
}

// Because the shortest prefix is tried first, a 4-character row shadows a longer one that starts
// with it. A number under 12 characters retries its whole self.
int BankTable::mapToBank(const std::string& number, bank_info_t& row) const {
    for (size_t i = 2; i <= 12; ++i) {
        auto it = map_.find(number.substr(0, i));
        if (it != map_.end()) {
            row = it->second;
            return 0;
        }
    }
    return -1;
}

// A miss gives "unknown" except for the prefix 628341; on a hit, four prefixes override the row's
// name.
std::string BankTable::getBankName(const std::string& number) const {
    bank_info_t row;
    const std::string six = firstSix(number);
    if (mapToBank(number, row) != 0) return six == "628341" ? "贵州农信" : kUnknown;
    if (six == "622338" || six == "940032" || six == "623205" || six == "623511") return "焦作中旅银行";
    return row.bankName;
}

std::string BankTable::getCardName(const std::string& number) const {
    bank_info_t row;
    const std::string six = firstSix(number);
    if (mapToBank(number, row) != 0) return six == "628341" ? "信合公务卡" : kUnknown;
    if (six == "621779") return "贵州通";
    return row.cardName;
}

std::string BankTable::getCardType(const std::string& number) const {
    bank_info_t row;
    if (mapToBank(number, row) == 0) return row.cardType;
    return firstSix(number) == "628341" ? "贷记卡" : kUnknown;
}

int BankTable::getCardLen(const std::string& number) const {
    bank_info_t row;
    // Gives -1 on a miss, including the 628341 prefix that getBankName still names.
    if (mapToBank(number, row) != 0) return -1;
    return row.cardLen;
}

// Unlike mapToBank, this checks every matching prefix. Any matched row whose length differs from
// the number's gives 0, and no match at all gives 1.
int BankTable::isValidCardNumLen(const std::string& number) const {
    for (size_t i = 2; i <= 12; ++i) {
        auto it = map_.find(number.substr(0, i));
        if (it != map_.end() && static_cast<long long>(it->second.cardLen) != static_cast<long long>(number.size())) {
            return 0;
        }
    }
    return 1;
}
