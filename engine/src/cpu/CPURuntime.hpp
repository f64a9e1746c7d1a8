// Processor facts read from /proc/cpuinfo: the per-processor type table and the processor count.
#ifndef MNN_CPU_CPURUNTIME_HPP
#define MNN_CPU_CPURUNTIME_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace MNN {

struct CPUPartEntry {
    int32_t index;
    int32_t type;
};

// Processor type codes.
enum : int32_t {
    MNN_CPU_TYPE_UNKNOWN = 0,
    MNN_CPU_TYPE_CORTEX_A17 = 0x300217,
    MNN_CPU_TYPE_CORTEX_A53 = 0x300353,
    MNN_CPU_TYPE_CORTEX_A72 = 0x300372,
};

// The file read for processor facts ("/proc/cpuinfo"); tests point it elsewhere. Null restores it.
void MNNSetCpuInfoPath(const char* path);
const std::string& MNNGetCpuInfoPath();

// Reads the "CPU part" table from a cpuinfo file (messages go to standard output).
std::vector<CPUPartEntry> MNNReadCpuParts(const char* path);
// The process-wide table, read at load time.
const std::vector<CPUPartEntry>& MNNCpuPartTable();
// Re-reads the process-wide table from the current cpuinfo path (for tests; not thread-safe).
void MNNReloadCpuPartTable();

// Lines of the cpuinfo file that begin with "processor"; at least 1.
int MNNCountProcessors();

// The processor type for a core list: with an empty list the type shared by every entry (else 0);
// otherwise the type of the entry at the first core id (0 when out of the table).
int32_t MNNProcessorType(const std::vector<int>& cpuIds);
} // namespace MNN

#endif
