/*
 * Parses numbers and formats printf text in the C locale, whatever locale the process or thread
 * has set. One C locale object is made on first use and shared by all threads. Parsing passes it
 * to strtod_l and strtof_l, while formatting switches only the calling thread to it with
 * uselocale, through CLocaleScope, for one vsnprintf or vfprintf call. If the C locale cannot be
 * made, every function falls back to the current locale.
 */
#include "platform_numtext/numtext.h"

#include <locale.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdlib>

namespace platform_numtext {

namespace {

const locale_t kNoLocale = static_cast<locale_t>(0);

// The C locale, made once for every thread; none only when the system cannot make it.
locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", kNoLocale);
    return c;
}

// The calling thread in the C locale while the object lives; its own locale after.
class CLocaleScope {
public:
    // uselocale returns the thread's previous locale, which the destructor puts back; with no C
    // locale nothing is switched or restored.
    CLocaleScope() : previous_(CLocale() != kNoLocale ? uselocale(CLocale()) : kNoLocale) {}
    ~CLocaleScope() {
        if (previous_ != kNoLocale) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

std::string FormatList(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for a second pass.
    va_copy(again, args);
    CLocaleScope c;
    char small[128];
    const int n = std::vsnprintf(small, sizeof(small), format, args);
    std::string out;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        std::vsnprintf(&out[0], out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

} // namespace

double ParseDouble(const char* text, char** end) {
    if (CLocale() == kNoLocale) return std::strtod(text, end);
    return strtod_l(text, end, CLocale());
}

float ParseFloat(const char* text, char** end) {
    if (CLocale() == kNoLocale) return std::strtof(text, end);
    return strtof_l(text, end, CLocale());
}

int FormatTo(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    {
        CLocaleScope c;
        n = std::vsnprintf(buffer, size, format, args);
    }
    va_end(args);
    return n;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatList(format, args);
    va_end(args);
    return out;
}

int PrintTo(std::FILE* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n;
    {
        CLocaleScope c;
        n = std::vfprintf(out, format, args);
    }
    va_end(args);
    return n;
}

std::string ToString(double value) {
    return Format("%f", value);
}

} // namespace platform_numtext
