// /proc/cpuinfo reading: the processor-type table (filled at load) and the processor count.
#include "cpu/CPURuntime.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <MNN/MNNDefine.h>

namespace MNN {

namespace {
const char* kDefaultCpuInfo = "/proc/cpuinfo";
constexpr size_t kBufferSize = 1024;

std::string& cpuInfoPath() {
    // The function-local static is built on first use. Both MNNCountProcessors and
    // MNNReloadCpuPartTable read it, and MNNSetCpuInfoPath changes it.
    static std::string gPath = kDefaultCpuInfo;
    return gPath;
}

// gTableInit owns this table. It is null before that object is constructed and after it is
// destroyed, and MNNCpuPartTable then falls back to an empty table.
std::vector<CPUPartEntry>* gTable = nullptr;

// Maps a parsed part number to a type code; for example, 0xD03 gives MNN_CPU_TYPE_CORTEX_A53, and
// any part not listed gives MNN_CPU_TYPE_UNKNOWN.
int32_t typeOfPart(uint32_t part) {
    switch (part) {
        case 0xC0E:
            return MNN_CPU_TYPE_CORTEX_A17;
        case 0xD03:
            return MNN_CPU_TYPE_CORTEX_A53;
        case 0xD08:
            return MNN_CPU_TYPE_CORTEX_A72;
        default:
            return MNN_CPU_TYPE_UNKNOWN;
    }
}

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

// Handles one line; appends an entry for every "CPU part" line.
void parseLine(const char* line, size_t length, std::vector<CPUPartEntry>& table) {
    // Blank lines are skipped silently.
    if (length == 0) return;
    const char* end = line + length;
    // The line splits at its first ':', so a colon inside the value stays part of the value.
    const char* separator = (const char*)memchr(line, ':', length);
    if (separator == nullptr) {
        MNN_PRINT("Line %.*s in /proc/cpuinfo is ignored: key/value separator ':' not found", (int)length, line);
        return;
    }
    const char* keyEnd = separator;
    while (keyEnd > line && isSpace(keyEnd[-1])) --keyEnd;
    if (keyEnd == line) {
        MNN_PRINT("Line %.*s in /proc/cpuinfo is ignored: key contains only spaces", (int)length, line);
        return;
    }
    const char* valueStart = separator + 1;
    while (valueStart < end && isSpace(*valueStart)) ++valueStart;
    const char* valueEnd = end;
    while (valueEnd > valueStart && isSpace(valueEnd[-1])) --valueEnd;
    if (valueStart == valueEnd) {
        MNN_PRINT("Line %.*s in /proc/cpuinfo is ignored: value contains only spaces", (int)length, line);
        return;
    }
    const size_t keyLength = (size_t)(keyEnd - line);
    // Only the exact key "CPU part" adds an entry; every other key is ignored.
    if (keyLength != 8 || memcmp(line, "CPU part", 8) != 0) return;

    // An entry's index equals its position in the table. Malformed values below still append an
    // UNKNOWN entry, which keeps later entries at their positions.
    CPUPartEntry entry{(int32_t)table.size(), MNN_CPU_TYPE_UNKNOWN};
    const size_t valueLength = (size_t)(valueEnd - valueStart);
    const int vl = (int)valueLength;
    // The value must be 3 to 5 characters including "0x", that is, 1 to 3 hex digits; "0xd03" has
    // 5.
    if (valueLength < 3 || valueLength > 5) {
        MNN_PRINT("CPU part %.*s in /proc/cpuinfo is ignored due to unexpected length (%zu)", vl, valueStart,
                  valueLength);
        table.push_back(entry);
        return;
    }
    if (valueStart[0] != '0' || valueStart[1] != 'x') {
        MNN_PRINT("CPU part %.*s in /proc/cpuinfo is ignored due to lack of 0x prefix", vl, valueStart);
        table.push_back(entry);
        return;
    }
    uint32_t part = 0;
    for (size_t i = 2; i < valueLength; ++i) {
        const char c = valueStart[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = (uint32_t)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = (uint32_t)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = (uint32_t)(c - 'A' + 10);
        } else {
            MNN_PRINT("CPU part %.*s in /proc/cpuinfo is ignored due to unexpected non-hex character %c at offset %zu",
                      vl, valueStart, c, i);
            table.push_back(entry);
            return;
        }
        // Digits accumulate from left to right; "0xd03" gives 13·256 + 0·16 + 3 = 0xD03.
        part = part * 16 + digit;
    }
    entry.type = typeOfPart(part);
    table.push_back(entry);
}

// Splits the file into lines through a 1024-byte buffer and hands each to `onLine`; false stops.
template <typename F>
void readLines(const char* path, F onLine) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        MNN_PRINT("failed to open %s: %s", path, strerror(errno));
        return;
    }
    char buffer[kBufferSize];
    size_t used = 0;
    size_t position = 0;
    while (true) {
        // Each read fills the free space that follows any partial line carried over from the
        // previous read.
        ssize_t got = read(fd, buffer + used, kBufferSize - used);
        if (got < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            MNN_PRINT("failed to read file %s at position %zu: %s", path, position, strerror(errno));
            break;
        }
        if (got == 0) {
            // At end of file, a final line without a newline is still delivered.
            if (used > 0) onLine(buffer, used);
            break;
        }
        position += (size_t)got;
        used += (size_t)got;
        size_t start = 0;
        // The scan restarts at 0, but carried-over bytes contain no newline, so rescanning them
        // finds nothing new.
        for (size_t i = 0; i < used; ++i) {
            if (buffer[i] == '\n') {
                if (!onLine(buffer + start, i - start)) {
                    close(fd);
                    return;
                }
                start = i + 1;
            }
        }
        if (start == 0 && used == kBufferSize) {
            // A line longer than the buffer: taken as one line, then reading stops.
            onLine(buffer, used);
            break;
        }
        // The unfinished tail moves to the front of the buffer so that the next read can complete
        // it.
        memmove(buffer, buffer + start, used - start);
        used -= start;
    }
    close(fd);
}

// Built at load time. On ARM it always reads the default path, so a path set later takes effect
// only through MNNReloadCpuPartTable.
struct TableInit {
    TableInit() {
#if defined(__aarch64__) || defined(__arm__)
        gTable = new std::vector<CPUPartEntry>(MNNReadCpuParts(kDefaultCpuInfo));
#else
        // Other processors list no "CPU part" lines: the table stays empty.
        gTable = new std::vector<CPUPartEntry>();
#endif
    }
    ~TableInit() {
        // Nulling gTable after the delete makes later MNNCpuPartTable calls return the empty
        // table.
        delete gTable;
        gTable = nullptr;
    }
};
TableInit gTableInit;
} // namespace

void MNNSetCpuInfoPath(const char* path) {
    // A null path restores the default path.
    cpuInfoPath() = path != nullptr ? path : kDefaultCpuInfo;
}

const std::string& MNNGetCpuInfoPath() {
    return cpuInfoPath();
}

std::vector<CPUPartEntry> MNNReadCpuParts(const char* path) {
    std::vector<CPUPartEntry> table;
    // The callback always returns true, so the whole file is parsed.
    readLines(path, [&table](const char* line, size_t length) {
        parseLine(line, length, table);
        return true;
    });
    return table;
}

const std::vector<CPUPartEntry>& MNNCpuPartTable() {
    static const std::vector<CPUPartEntry> kEmpty;
    return gTable != nullptr ? *gTable : kEmpty;
}

void MNNReloadCpuPartTable() {
    auto table = MNNReadCpuParts(cpuInfoPath().c_str());
    // An existing vector is reassigned rather than replaced, so a reference from MNNCpuPartTable
    // sees the new contents.
    if (gTable == nullptr) {
        gTable = new std::vector<CPUPartEntry>(std::move(table));
    } else {
        *gTable = std::move(table);
    }
}

int MNNCountProcessors() {
    FILE* fp = fopen(cpuInfoPath().c_str(), "r");
    // When the file cannot be opened, the count is 1.
    if (fp == nullptr) return 1;
    char line[kBufferSize];
    int count = 0;
    // fgets reads at most 1023 characters per call; only lines that begin with "processor" are
    // counted, and a result of 0 becomes 1.
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, "processor", 9) == 0) ++count;
    }
    fclose(fp);
    return count < 1 ? 1 : count;
}

int32_t MNNProcessorType(const std::vector<int>& cpuIds) {
    const auto& table = MNNCpuPartTable();
    if (table.empty()) return MNN_CPU_TYPE_UNKNOWN;
    // With no ids, a type is returned only when every entry shares it; types [A53, A53, A72] give
    // UNKNOWN.
    if (cpuIds.empty()) {
        const int32_t first = table[0].type;
        for (auto& e : table) {
            if (e.type != first) return MNN_CPU_TYPE_UNKNOWN;
        }
        return first;
    }
    // Only the first id is used, and it is matched by position in the table.
    const int core = cpuIds[0];
    if (core < 0 || (size_t)core >= table.size()) return MNN_CPU_TYPE_UNKNOWN;
    return table[(size_t)core].type;
}

} // namespace MNN
