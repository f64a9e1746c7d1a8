/*
 * Formats printf-style log records into single lines on standard error, filtered by a level read
 * once from HILOG_LEVEL. OH_LOG_Print strips privacy marks with plainFormat, formats into a buffer
 * that grows once if needed, turns line breaks into spaces and prefixes a level letter, hex domain
 * and tag. Under one mutex it hands the bare message to the test hook, if set, and writes the
 * whole line, so lines from different threads never interleave.
 */
#include "hilog/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards g_hook and g_hookCtx together and serialises every write, so a hook is never swapped
// halfway through a call.
std::mutex g_mutex;
OH_LOG_TestHook g_hook = nullptr;
void* g_hookCtx = nullptr;

int lowestLevel() {
    // Computed once on first use; a later change to HILOG_LEVEL is not seen. The first letter
    // decides ("warn" or "W" gives WARN); otherwise a leading number is used ("6" gives ERROR, and
    // "10" silences every level), and anything else, such as "x", falls back to DEBUG.
    static const int level = [] {
        const char* env = std::getenv("HILOG_LEVEL");
        if (env == nullptr || *env == '\0') return static_cast<int>(LOG_DEBUG);
        switch (env[0]) {
            case 'D':
            case 'd':
                return static_cast<int>(LOG_DEBUG);
            case 'I':
            case 'i':
                return static_cast<int>(LOG_INFO);
            case 'W':
            case 'w':
                return static_cast<int>(LOG_WARN);
            case 'E':
            case 'e':
                return static_cast<int>(LOG_ERROR);
            case 'F':
            case 'f':
                return static_cast<int>(LOG_FATAL);
            default:
                break;
        }
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        return (end != env) ? static_cast<int>(v) : static_cast<int>(LOG_DEBUG);
    }();
    return level;
}

char levelLetter(LogLevel level) {
    switch (level) {
        case LOG_DEBUG:
            return 'D';
        case LOG_INFO:
            return 'I';
        case LOG_WARN:
            return 'W';
        case LOG_ERROR:
            return 'E';
        case LOG_FATAL:
            return 'F';
    }
    // Reached only for values outside the enum.
    return '?';
}

// Drops the "{public}" / "{private}" privacy marks that follow a '%'.
std::string plainFormat(const char* fmt) {
    // Example: "%{public}5.2f" pushes '%', jumps p to the '}', then the loop resumes at '5',
    // giving "%5.2f". A '{' with no later '}' is kept as it stands.
    std::string out;
    out.reserve(std::strlen(fmt));
    for (const char* p = fmt; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p != '%') continue;
        // Copying "%%" whole and skipping it keeps "%%{x}" as a literal percent followed by "{x}".
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        if (p[1] == '{') {
            const char* close = std::strchr(p + 1, '}');
            if (close != nullptr) p = close;
        }
    }
    return out;
}

// Loops until every byte is written, retrying on EINTR; any other error drops the rest of the line
// without reporting it.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

// Domain and tag play no part; only the level is compared with lowestLevel.
extern "C" bool OH_LOG_IsLoggable(unsigned int, const char*, LogLevel level) {
    return static_cast<int>(level) >= lowestLevel();
}

extern "C" void OH_LOG_SetTestHook(OH_LOG_TestHook hook, void* ctx) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = hook;
    g_hookCtx = ctx;
}

extern "C" int OH_LOG_Print(LogType, LogLevel level, unsigned int domain, const char* tag, const char* fmt, ...) {
    if (fmt == nullptr) return -1;
    const std::string format = plainFormat(fmt);

    // First try with 256 bytes; args is spent by that vsnprintf, so the va_copy in again is what
    // the second attempt needs.
    std::string msg(256, '\0');
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(&msg[0], msg.size(), format.c_str(), args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    // Example: a 5004-character result gives n = 5004, so the buffer becomes 5005 bytes and the
    // copy is formatted again.
    if (static_cast<size_t>(n) >= msg.size()) {
        msg.assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&msg[0], msg.size(), format.c_str(), again);
    }
    va_end(again);
    // Drops the terminator so msg holds exactly n characters; the return value is this length.
    msg.resize(static_cast<size_t>(n));
    // One record is one line.
    for (char& c : msg) {
        if (c == '\n' || c == '\r') c = ' ';
    }

    const char* tagText = (tag != nullptr) ? tag : "";
    char head[64];
    // %04X prints the domain as at least four uppercase hex digits, so 0xF103 at ERROR starts the
    // line with "E F103/".
    std::snprintf(head, sizeof(head), "%c %04X/", levelLetter(level), domain);
    std::string line = head;
    line += tagText;
    line += ": ";
    line += msg;
    line += '\n';

    // The hook runs with the lock held, so a hook that logs or sets a hook would block on this
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_mutex);
    // The hook gets the message without its head, and at every level, even those filtered out
    // below.
    if (g_hook != nullptr) g_hook(level, domain, tagText, msg.c_str(), g_hookCtx);
    if (static_cast<int>(level) >= lowestLevel()) writeAll(STDERR_FILENO, line.data(), line.size());
    return n;
}
