// Time stamps and the log lines of the face-analysis engine.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace qmFaceAnalyze {

struct TimeData {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Local time of a moment; a zeroed record when the conversion fails. The shift flag is kept for
// callers and changes nothing.
TimeData TimeDataAt(std::chrono::system_clock::time_point when, bool shift);
// Stamp text: form 0 "YYYY/MM/DD hh:mm:ss[:mmm]", form 1 "YYYYMMDDhhmmss[mmm]", others "".
std::string FormatStamp(const TimeData& t, int form, bool tail);

TimeData gettime(bool shift);
std::string gettime(int form, bool tail, bool shift);

// Where the lines of a manager and its modules go: an optional log file (flushed per line) and an
// output stream for the progress lines (standard output unless replaced). The quiet flag belongs
// to each writer and is passed per line.
class LogSink {
public:
    LogSink();
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Opens path for appending, closing any file open before; false when it cannot be opened.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    void SetClock(LogClock clock);
    void SetOutput(FILE* out);

    // One event: "o"/"x" line to the file, "-"/"x" line to the output unless quiet. Write and
    // FileLine tell whether the line reached the log file (false without one).
    void Line(bool error, bool quiet, const char* format, ...) __attribute__((format(printf, 4, 5)));
    bool Write(bool error, bool quiet, const std::string& text);
    // The file line alone; the output line alone.
    bool FileLine(bool error, const std::string& text);
    void OutLine(bool error, const std::string& text);

    std::string Stamp() const;

private:
    FILE* file_ = nullptr;
    FILE* out_ = nullptr;
    LogClock clock_;
};

} // namespace qmFaceAnalyze
