/*
 * Builds local timestamps and writes log lines to an optional file and a console stream.
 * TimeDataAt breaks a time point into local fields, and FormatStamp renders them in one of two
 * layouts. LogSink keeps a FILE* it owns (file_) and a FILE* it does not own (out_, stdout by
 * default). An optional clock, when set, replaces the system clock for every stamp, which keeps
 * output repeatable. Each line carries an error marker, the stamp and the text.
 */
#include "faceanalyze/faceanalyze_log.h"

#include <cstdarg>
#include <ctime>
#include <utility>
#include <vector>

#include "platform_files/files.h"

namespace qmFaceAnalyze {

// The shift flag is ignored. If localtime_r fails, the default-constructed TimeData is returned.
TimeData TimeDataAt(std::chrono::system_clock::time_point when, bool /*shift*/) {
    TimeData t;
    const std::time_t secs = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) return t;
    // For times before the epoch the remainder is negative, so it is moved back into 0..999.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(ms);
    return t;
}

// Form 0 gives "YYYY/MM/DD hh:mm:ss" and form 1 gives the same fields as bare digits. tail appends
// milliseconds. Any other form returns an empty string.
std::string FormatStamp(const TimeData& t, int form, bool tail) {
    char buf[1024] = {0};
    if (form == 0) {
        if (tail)
            std::snprintf(buf, sizeof(buf), "%4d/%02d/%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second, t.millisecond);
        else
            std::snprintf(buf, sizeof(buf), "%4d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    } else if (form == 1) {
        if (tail)
            std::snprintf(buf, sizeof(buf), "%4d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second, t.millisecond);
        else
            std::snprintf(buf, sizeof(buf), "%4d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    }
    return buf;
}

TimeData gettime(bool shift) {
    return TimeDataAt(std::chrono::system_clock::now(), shift);
}

std::string gettime(int form, bool tail, bool shift) {
    return FormatStamp(gettime(shift), form, tail);
}

LogSink::LogSink() : out_(stdout) {}

LogSink::~LogSink() {
    Close();
}

// Any file already open is closed first, so a failed Open leaves no file attached and later writes
// go only to the console.
bool LogSink::Open(const std::string& path) {
    Close();
    std::string error;
    file_ = platform_files::OpenRegularStreamForWriting(path, false, error, 0666, true);
    return file_ != nullptr;
}

// Safe to call repeatedly: file_ is reset to null after closing.
void LogSink::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void LogSink::SetClock(LogClock clock) {
    clock_ = std::move(clock);
}

void LogSink::SetOutput(FILE* out) {
    out_ = out;
}

std::string LogSink::Stamp() const {
    // Uses the injected clock when one is set, otherwise the current time, and always renders the
    // slash layout with milliseconds.
    return FormatStamp(TimeDataAt(clock_ ? clock_() : std::chrono::system_clock::now(), true), 0, true);
}

// Returns true only when the file line was written and flushed, so a console-only write returns
// false. File lines use "o"/"x" markers and CRLF endings, while console lines use "-"/"x" and LF.
// quiet suppresses only the console.
bool LogSink::Write(bool error, bool quiet, const std::string& text) {
    // Nothing to write to: no file, and the console is either silenced or missing.
    if (file_ == nullptr && (quiet || out_ == nullptr)) return false;
    const std::string stamp = Stamp();
    bool written = false;
    if (file_ != nullptr) {
        const int put = std::fprintf(file_, "%s %s | %s\r\n", error ? "x" : "o", stamp.c_str(), text.c_str());
        written = std::fflush(file_) == 0 && put >= 0;
    }
    if (!quiet && out_ != nullptr) std::fprintf(out_, "%s %s | %s\n", error ? "x" : "-", stamp.c_str(), text.c_str());
    return written;
}

bool LogSink::FileLine(bool error, const std::string& text) {
    if (file_ == nullptr) return false;
    const int put = std::fprintf(file_, "%s %s | %s\r\n", error ? "x" : "o", Stamp().c_str(), text.c_str());
    return std::fflush(file_) == 0 && put >= 0;
}

void LogSink::OutLine(bool error, const std::string& text) {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s %s | %s\n", error ? "x" : "-", Stamp().c_str(), text.c_str());
}

// Formats printf-style into a string of exact size and passes it to Write. If formatting yields no
// characters or fails, an empty line is still written.
void LogSink::Line(bool error, bool quiet, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The sizing pass consumes its va_list, so it runs on a copy, and args stays usable for the
    // real formatting pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        text.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    Write(error, quiet, text);
}

} // namespace qmFaceAnalyze
