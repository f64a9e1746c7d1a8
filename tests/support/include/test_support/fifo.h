// A FIFO in place of a file, and a call that must not wait on it, bounded so a wait fails the test
// instead of hanging it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "test_support/support.h"

namespace test_support {

// Makes a FIFO at path (no writer ever opens it); false when it cannot be made.
inline bool makeFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

// How long a call that should refuse a FIFO at once may run before it counts as waiting on it.
constexpr std::chrono::seconds kFifoDeadline{30};

// The result of call(), or nothing when the call still runs at the deadline: it waits on the FIFO
// at fifo, and writers then open and close the FIFO until it returns.
template <typename Call>
auto callWithoutWaiting(const std::string& fifo, Call call) -> std::optional<decltype(call())> {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(kFifoDeadline) == std::future_status::ready) return result.get();
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    result.get();
    return std::nullopt;
}

// A call that reads the FIFO, and the code it answers for a file that does not open.
struct FifoCase {
    const char* name;
    std::function<int()> read;
    int code;
};

// Each case answers its code at once (its standard output captured), never waiting on fifo.
inline void expectCodesWithoutWaiting(const std::string& fifo, const std::vector<FifoCase>& cases) {
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<int> code;
        captureStdout([&] { code = callWithoutWaiting(fifo, c.read); });
        ASSERT_TRUE(code.has_value()) << "waited on the FIFO";
        EXPECT_EQ(*code, c.code);
    }
}

} // namespace test_support
