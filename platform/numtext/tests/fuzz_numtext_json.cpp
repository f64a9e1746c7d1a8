// ParseJson under comma global locales against jsoncpp itself under the classic one: the same texts
// taken, the same values, offsets and comments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_compare.h"
#include "platform_numtext/json.h"

namespace {

// Classic comes first, then each comma locale the system has. A missing one makes std::locale
// throw runtime_error and is left out.
std::vector<std::locale> CommaLocales() {
    std::vector<std::locale> locales{std::locale::classic()};
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        try {
            locales.emplace_back(name);
        } catch (const std::runtime_error&) {}
    }
    return locales;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once per process, on the first input.
    static const std::vector<std::locale> locales = CommaLocales();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The reference answer is jsoncpp's own, taken under the classic global locale before any
    // comma locale is set.
    std::locale::global(std::locale::classic());
    Json::Value want;
    const bool taken = platform_numtext::jsoncheck::JsoncppParse(text, want);
    for (const std::locale& locale : locales) {
        std::locale::global(locale);
        Json::Value got;
        const bool ok = platform_numtext::ParseJson(text, got);
        // Values are compared only when both sides took the text. Disagreeing on whether to take
        // it is itself a failure, and abort lets the fuzzer keep the input.
        const std::string difference = ok && taken ? platform_numtext::jsoncheck::Difference(got, want, "root") : "";
        if (ok != taken || !difference.empty()) {
            std::fprintf(stderr, "under %s: %s %s\n", locale.name().c_str(), ok ? "taken" : "refused",
                         difference.c_str());
            std::abort();
        }
    }
    // Classic again, so the next input starts from the same global locale.
    std::locale::global(std::locale::classic());
    return 0;
}
