// Replacing one file whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files_internal.h"
#include "platform_files/files.h"

namespace platform_files {

bool ReplaceFile(const std::string& path, const void* data, size_t size, std::string& error) {
    struct stat old {};
    bool replaces = false;
    if (!detail::LookAtTarget(path, old, replaces, error)) return false;
    std::string temp = detail::StagingTemplate(path);
    const int fd = detail::CreateFresh(temp, replaces ? (old.st_mode & 0777) : 0666);
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    if (replaces) detail::TakePermissions(fd, old);
    bool ok = detail::WriteAll(fd, data, size);
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = "cannot write " + path + (saved != 0 ? std::string(": ") + std::strerror(saved) : std::string());
    }
    return ok;
}

} // namespace platform_files
