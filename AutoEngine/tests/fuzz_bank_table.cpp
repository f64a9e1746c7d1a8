// Feeds arbitrary bytes to the bank table reader (as a file) and to the card
// number scan and the validity-date repair.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bank_postprocess.h"
#include "bank_table.h"

namespace {

const std::string& tablePath() {
    static const std::string path = [] {
        const int fd = memfd_create("bank_fuzz", 0);
        return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The first half becomes the table file, the second the recognized text.
    const size_t cut = size / 2;
    BankTable table;
    const std::string& path = tablePath();
    if (!path.empty()) {
        const int fd = std::stoi(path.substr(path.rfind('/') + 1));
        if (ftruncate(fd, 0) == 0 && pwrite(fd, data, cut, 0) == static_cast<ssize_t>(cut)) {
            table.initMap(path.c_str());
        }
    }
    const std::string text = input.substr(cut);

    std::string number;
    autoengine::ScanCardNumber(text, table, number);
    table.getBankName(text);
    table.getCardName(text);
    table.getCardType(text);
    table.getCardLen(text);
    table.isValidCardNumLen(text);

    const std::string repaired = autoengine::RepairValidDate(input);
    if (repaired.size() > input.size() + 1) __builtin_trap();

    BankResultMap result;
    FieldResultMap fields;
    FieldResult f;
    f.pts1 = f.pts2 = f.pts3 = f.pts4 = {{0, 0}};
    f.texts = {text};
    f.scores = {1.0f};
    fields["num"] = f;
    fields["VALIDTHRU"] = f;
    autoengine::BankRecognizePostProcess(fields, result, &table);
    return 0;
}
