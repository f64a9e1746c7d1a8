// The "param" file of a detector model folder: whitespace-separated key/value tokens.
#pragma once

#include <map>
#include <string>

namespace mtcnn {

// Reads dir + "/param" into pairs (first occurrence of a key wins; a key without a value is
// not stored). Returns 0, or -1 after printing "can not open info file: <path>" on stdout.
int read_info_file(const std::string& dir, std::map<std::string, std::string>& pairs);
// Same, from text.
void parse_info_text(const std::string& text, std::map<std::string, std::string>& pairs);

// Number parsing of values: a leading number, trailing text ignored. False when there is no
// number, it is out of range, or (for floats) not finite.
bool ParseIntValue(const std::string& text, int& out);
bool ParseFloatValue(const std::string& text, float& out);

} // namespace mtcnn
