// Replacing a folder's files where the file system cannot exchange two names (renameat2 refuses
// RENAME_EXCHANGE below, as on FUSE file systems): each old file is linked aside before the new one
// is renamed over it. The time per file should not grow with the number of files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_files/files.h"

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    if ((flags & RENAME_EXCHANGE) != 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

// N files of 64 bytes replacing N earlier ones in one folder, per iteration; items are files.
void BM_ReplaceFolderNoExchange(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::string root = (std::filesystem::temp_directory_path() / "replace-bench-XXXXXX").string();
    if (::mkdtemp(&root[0]) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string out = root + "/out";
    platform_files::FolderFiles files;
    for (size_t i = 0; i < count; ++i)
        files.emplace_back("o" + std::to_string(i) + ".f32", std::vector<uint8_t>(64, 1));
    std::string error;
    if (!platform_files::ReplaceFolder(out, files, error)) state.SkipWithError(error.c_str());
    for (auto _ : state) {
        if (!platform_files::ReplaceFolder(out, files, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ReplaceFolderNoExchange)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
