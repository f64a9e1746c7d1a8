/*
 * Holds small helpers grouped by namespace. The time group reads the local clock into fields or a
 * formatted text and sleeps for a number of milliseconds. The text group trims blanks and tests
 * suffixes. The os group checks, creates and joins paths with slash separators.
 */
#include "common/outils.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace qmFaceDetTrack {
namespace quillmore_frontend_detect_liveness_module {

namespace time {

TimeData gettime(bool) {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    std::time_t now = tv.tv_sec;
    struct tm lt {};
    ::localtime_r(&now, &lt);
    TimeData t;
    t.year = lt.tm_year + 1900;
    t.month = lt.tm_mon + 1;
    t.day = lt.tm_mday;
    t.hour = lt.tm_hour;
    t.minute = lt.tm_min;
    t.second = lt.tm_sec;
    // Truncates the microseconds, so 123999 becomes 123.
    t.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return t;
}

std::string gettime(int style, bool withMilli, bool) {
    TimeData t = gettime(true);
    char buf[96];
    // For example, at 12:30:05.042 on 9 March of year 2031, style 0 with milliseconds gives
    // "2031/03/09 12:30:05:042" and style 1 gives "20310309123005042".
    if (style == 0) {
        if (withMilli) {
            std::snprintf(buf, sizeof(buf), "%4d/%02d/%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second, t.millisecond);
        } else {
            std::snprintf(buf, sizeof(buf), "%4d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
        }
    } else {
        if (withMilli) {
            std::snprintf(buf, sizeof(buf), "%4d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second, t.millisecond);
        } else {
            std::snprintf(buf, sizeof(buf), "%4d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
        }
    }
    return buf;
}

void sleep(int ms) {
    // A zero or negative count returns at once without calling usleep.
    if (ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000u);
}

} // namespace time

namespace text {

std::string removeEscCharacter(const std::string& str) {
    const char* blanks = " \r\n\t";
    size_t b = str.find_first_not_of(blanks);
    // An all-blank text is returned as it is instead of as an empty string.
    if (b == std::string::npos) return str;
    size_t e = str.find_last_not_of(blanks);
    return str.substr(b, e - b + 1);
}

bool endwith(const char* str, const char* suffix) {
    if (str == nullptr || suffix == nullptr) return false;
    size_t n = std::strlen(str);
    size_t m = std::strlen(suffix);
    // The strict length check means that a string equal to the suffix does not count, so
    // endwith(".txt", ".txt") is false.
    return m < n && std::memcmp(str + n - m, suffix, m) == 0;
}

bool endwith(const std::string& str, const std::string& suffix) {
    return suffix.size() < str.size() && str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endwith(const std::string& str, const char* suffix) {
    if (suffix == nullptr) return false;
    return endwith(str, std::string(suffix));
}

} // namespace text

namespace os {

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool makedir(const std::string& path, bool) {
    // Separators are converted before mkdir, so "a\\b" creates "a/b". It fails when the folder
    // already exists or its parent does not.
    return ::mkdir(ChangeFileSep(path).c_str(), 0775) == 0;
}

std::string ChangeFileSep(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

bool isdir(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
    // read gives false.
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "/";
        out += parts[i];
    }
    // Backslashes inside the parts are converted too, so {"a", "b\\c"} gives "a/b/c".
    return ChangeFileSep(out);
}

} // namespace os

} // namespace quillmore_frontend_detect_liveness_module
} // namespace qmFaceDetTrack
