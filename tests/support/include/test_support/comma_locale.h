// A locale whose decimal separator is the comma, set for the whole process while the object lives.
#pragma once

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

namespace test_support {

// Sets the first installed comma locale as the C locale (setlocale) and the C++ global locale
// (std::locale::global, which new streams take); both come back when the object goes. active() is
// false when none is installed (`locale -a`; Debian's locales-all has them).
class CommaLocale {
public:
    CommaLocale() {
        const char* now = std::setlocale(LC_ALL, nullptr);
        previousC_ = now != nullptr ? now : "C";
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8",
                                 "nl_NL.UTF-8", "de_DE", "fr_FR"}) {
            if (std::setlocale(LC_ALL, name) == nullptr) continue;
            if (std::localeconv()->decimal_point[0] == ',') {
                name_ = name;
                break;
            }
        }
        std::setlocale(LC_ALL, previousC_.c_str());
        if (name_.empty()) return;
        try {
            std::locale::global(std::locale(name_));
        } catch (const std::runtime_error&) {
            name_.clear();
            return;
        }
        std::setlocale(LC_ALL, name_.c_str());
    }
    ~CommaLocale() {
        if (name_.empty()) return;
        std::locale::global(previousCpp_);
        std::setlocale(LC_ALL, previousC_.c_str());
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::string previousC_;
    std::locale previousCpp_; // the global locale when made
    std::string name_;
};

} // namespace test_support
