// Post-processing of the fields recognized on a bank card: best line per
// field, card number scan with the bank table and the Luhn check, names from
// the number, expiry date repair.
#pragma once

#include <map>
#include <string>

#include "bank_table.h"
#include "field_result.h"

using BankResultMap = std::map<std::string, QmBANKResult>;
using FieldResultMap = std::map<std::string, FieldResult>;

namespace autoengine {

// Luhn check over decimal digits; an empty or non-digit text fails.
bool LuhnCheck(const std::string& number);

// A card number candidate is accepted when it is at least 11 bytes long and
// ends in "88888888", or when it passes the Luhn check.
bool IsAcceptedCardNumber(const std::string& candidate);

// Looks for a card number inside text: every 14-byte window that names a bank
// gives a candidate of the table's length from there (the rest of the text
// when the table has no length); the first accepted one is returned in
// number. Returns false when the text holds none.
bool ScanCardNumber(const std::string& text, const BankTable& table, std::string& number);

// Repairs a recognized validity date ("1225" -> "12/25", "12725" -> "12/25").
std::string RepairValidDate(const std::string& text);

// Keeps the highest-scoring line of every field that has lines, except
// "marriage_hkb".
void SelectBankBestLines(const FieldResultMap& fields, BankResultMap& result);

// Rewrites "num", "VALIDTHRU" and "VALIDFROM" and adds "BankName", "CardName"
// and "CardType" from the number. A null table answers like an empty one.
void PostProcessBankFields(BankResultMap& result, const BankTable* table);

// Removes every field without text or with an empty first text.
void DropEmptyBankFields(BankResultMap& result);

// The whole post-processing of one recognition: best lines, fields, dropping.
void BankRecognizePostProcess(const FieldResultMap& fields, BankResultMap& result, const BankTable* table);

} // namespace autoengine
