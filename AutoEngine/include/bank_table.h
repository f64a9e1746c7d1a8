// Issuer-prefix table of bank cards, read from "bank.txt".
#pragma once

#include <map>
#include <string>

struct bank_info_t {
    std::string bankName;
    std::string cardName;
    std::string cardType;
    int cardLen = 0;
};

class BankTable {
public:
    // Adds one row per line of a tab-separated file: prefix, number length,
    // bank name, card name, card type. The first row of a prefix counts.
    // A path that cannot be opened adds nothing.
    // Adds the rows of a "bank.txt" file; false when it is not a readable regular file or holds no
    // row whose prefix is 2 to 12 digits.
    bool initMap(const char* path);
    // The same from the text of such a file.
    bool initText(const std::string& text);

    // Row of the shortest prefix (2 to 12 bytes) of number found in the table.
    // 0 when found (row copied out), -1 when not.
    int mapToBank(const std::string& number, bank_info_t& row) const;

    std::string getBankName(const std::string& number) const;
    std::string getCardName(const std::string& number) const;
    std::string getCardType(const std::string& number) const;
    // The row's card-number length, or -1 without a row.
    int getCardLen(const std::string& number) const;
    // 1 when no matching prefix disagrees with the number's length, else 0.
    int isValidCardNumLen(const std::string& number) const;

    size_t size() const { return map_.size(); }

private:
    void addLine(const std::string& line);

    std::map<std::string, bank_info_t> map_;
};
