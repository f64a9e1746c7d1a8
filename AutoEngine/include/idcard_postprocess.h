// Post-processing of the fields recognized on an ID card: best lines, address
// merge and split into province and city, name, gender, ethnicity and
// validity-period cleaning.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "field_result.h"

using IdcardResultMap = std::map<std::string, QmIdcardResult>;
using FieldResultMap = std::map<std::string, FieldResult>;

namespace autoengine {

// Splits UTF-8 text into characters by their lead bytes (stray bytes count as
// one character). Appends to chars and returns its size afterwards.
int utf8_to_charset(const std::string& text, std::vector<std::string>& chars);

// Splits the first line of source into two lines appended to first and second.
// Position -1 splits a date from what follows it; any other position splits
// around the byte at that position (which is dropped).
void SplitFieldRes1(const FieldResult& source, FieldResult& first, FieldResult& second, int position);

// Region names that are provinces without "省": 广西, 内蒙古, 宁夏, 新疆, 西藏,
// 内蒙古自治区, each as a list of characters.
const std::set<std::vector<std::string>>& RegionNameTable();

// Joins the lines of an address that lie close to its best line, top to
// bottom. No line with a score above -1 gives an empty record.
QmIdcardResult MergeAddressLines(const FieldResult& field);

// Province and city of an address text.
void SplitAddress(const std::string& address, std::string& province, std::string& city);

std::string CleanIdName(const std::string& text);
// Gender text, or from the 17th character of the ID number when the text
// names none (idNumber may be null).
std::string CleanIdGender(const std::string& text, const std::string* idNumber);
std::string CleanIdRace(const std::string& text);
std::string CleanIdValidDate(const std::string& text);

// Best lines with the address merge and split.
void SelectIdcardBestLines(const FieldResultMap& fields, IdcardResultMap& result);
// Cleans "name", "gender", "race" and "date" of the result map.
void CleanIdcardFields(IdcardResultMap& result);
// The whole post-processing of one recognition.
void IdcardRecognizePostProcess(const FieldResultMap& fields, IdcardResultMap& result);

} // namespace autoengine
