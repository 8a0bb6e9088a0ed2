#pragma once

// A folder in which nobody, an administrator included, may create a file, while the files in it
// stay writable: what a folder without write rights is to an ordinary user, for tests that run as
// the administrator, who passes every permission test.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace qv::test {

/// Makes a folder immutable while it lives. Where the file system or the process's
/// capabilities refuse the flag, Made() is false.
class TImmutableFolder final {
public:
    explicit TImmutableFolder(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &m_flags) != 0) return;
        int flags = m_flags | FS_IMMUTABLE_FL;
        m_made = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~TImmutableFolder() {
        if (m_made) ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
        if (m_fd >= 0) ::close(m_fd);
    }
    TImmutableFolder(const TImmutableFolder&) = delete;
    TImmutableFolder& operator=(const TImmutableFolder&) = delete;
    bool Made() const { return m_made; }

private:
    int m_fd;
    int m_flags = 0;
    bool m_made = false;
};

}  // namespace qv::test
