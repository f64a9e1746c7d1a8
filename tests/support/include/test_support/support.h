// Helpers every test program shares: temporary folders, fixture files, captured output.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/paths.h"

namespace test_support {

// A folder under $TMPDIR that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string base = std::filesystem::temp_directory_path().string() + "/qmtest-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        const char* made = ::mkdtemp(buf.data());
        if (made == nullptr) return;
        // As the kernel names it (no link on the way), so paths the tests build match those of
        // descriptors.
        char* real = ::realpath(made, nullptr);
        path_ = real != nullptr ? real : made;
        std::free(real);
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The shared fixture folder (FIXTURES_DIR overrides the built-in location).
inline std::string fixturesDir() {
    const char* env = std::getenv("FIXTURES_DIR");
    if (env != nullptr && *env != '\0') return env;
    return builtFixturesDir();
}

inline std::string fixturePath(const std::string& relative) {
    return fixturesDir() + "/" + relative;
}

inline bool fixtureExists(const std::string& relative) {
    return std::filesystem::exists(fixturePath(relative));
}

inline std::string sourceRoot() {
    return builtSourceRoot();
}
inline std::string binaryRoot() {
    return builtBinaryRoot();
}

// A program of the build (project_add_tool puts them all in <build>/bin).
inline std::string toolPath(const std::string& name) {
    return binaryRoot() + "/bin/" + name;
}

// Shell words that start a program built here: empty on the host, the emulator and a space in a
// cross build.
inline std::string toolLauncher() {
    const std::string launcher = builtToolLauncher();
    return launcher.empty() ? launcher : launcher + " ";
}

// True in a cross build whose tests run under user-mode emulation (tens of times slower).
inline bool emulated() {
    return builtToolLauncher()[0] != '\0';
}

// Runs body in a child process whose descriptor limit lets it open exactly spare more descriptors:
// body's result as the child's exit status, or -1 when the child did not exit.
inline int inChildWithDescriptorsToSpare(int spare, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int free = ::dup(0);
        ::close(free);
        const rlimit limit{static_cast<rlim_t>(free + spare), static_cast<rlim_t>(free + spare)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        _exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline int inChildWithOneDescriptorToSpare(const std::function<int()>& body) {
    return inChildWithDescriptorsToSpare(1, body);
}

inline std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string readText(const std::string& path) {
    // Read in blocks: a byte-wise iterator is slow in the sanitizer trees.
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char block[1 << 16];
    while (in.read(block, sizeof(block)) || in.gcount() > 0) text.append(block, static_cast<size_t>(in.gcount()));
    return text;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline bool writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

inline bool writeText(const std::string& path, const std::string& text) {
    return writeFile(path, text.data(), text.size());
}

// Raw little-endian float32 tensor file.
inline std::vector<float> readFloats(const std::string& path) {
    std::vector<unsigned char> bytes = readFile(path);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Runs fn with the given descriptor (1 or 2) sent to a file, and returns what it wrote.
inline std::string captureFd(int fd, const std::function<void()>& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/qmcapture-XXXXXX";
    int tmp = ::mkstemp(name);
    if (tmp < 0) {
        fn();
        return std::string();
    }
    int saved = ::dup(fd);
    ::dup2(tmp, fd);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(tmp);
    std::string text = readText(name);
    ::unlink(name);
    return text;
}

inline std::string captureStdout(const std::function<void()>& fn) {
    return captureFd(STDOUT_FILENO, fn);
}
inline std::string captureStderr(const std::function<void()>& fn) {
    return captureFd(STDERR_FILENO, fn);
}

// Whether a product that is denormal in exact arithmetic comes out as zero on this thread.
inline bool denormalFlushes() {
    volatile float tiny = 1e-38f;
    volatile float half = 0.01f;
    volatile float q = tiny * half; // 1e-40: denormal unless flushed
    return q == 0.0f;
}

} // namespace test_support

// Skips the current test when a fixture file or folder is absent.
#define REQUIRE_FIXTURE(relative)                                                          \
    do {                                                                                   \
        if (!::test_support::fixtureExists(relative)) {                                    \
            GTEST_SKIP() << "fixture not found: " << ::test_support::fixturePath(relative) \
                         << " (set FIXTURES_DIR to the shared fixtures folder)";           \
        }                                                                                  \
    } while (0)
