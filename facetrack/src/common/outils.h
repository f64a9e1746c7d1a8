// Time, text, file-system helpers of the face tracking driver.
#pragma once

#include <string>
#include <vector>

namespace qmFaceDetTrack {
namespace quillmore_frontend_detect_liveness_module {

namespace time {

struct TimeData {
    int year = 0;  // four digits
    int month = 0; // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0; // printed after the seconds by the long formats
};

// The current local time.
TimeData gettime(bool unused = true);
// style 0: "YYYY/MM/DD hh:mm:ss[:mmm]", any other style: "YYYYMMDDhhmmss[mmm]".
std::string gettime(int style, bool withMilli, bool unused);
void sleep(int ms);

} // namespace time

namespace text {

// A copy without leading and trailing blanks, "\r", "\n" and "\t"; a text made only of these
// comes back unchanged.
std::string removeEscCharacter(const std::string& str);
// True when suffix is strictly shorter than str and ends it; false for a null argument.
bool endwith(const char* str, const char* suffix);
bool endwith(const std::string& str, const std::string& suffix);
bool endwith(const std::string& str, const char* suffix);

} // namespace text

namespace os {

bool exists(const std::string& path);
// Creates one folder (mode 0775, parents not created); true on success.
bool makedir(const std::string& path, bool unused = false);
// Every backslash turned into a slash.
std::string ChangeFileSep(const std::string& path);
bool isdir(const std::string& path);
// The parts joined with "/"; empty for no parts.
std::string join(const std::vector<std::string>& parts);

} // namespace os

} // namespace quillmore_frontend_detect_liveness_module
} // namespace qmFaceDetTrack
