/*
 * Wraps one POSIX descriptor opened for appending and keeps a running byte count that starts at
 * the file's size when it is opened.
 */
#include "common/diagnostics/tracing/trace_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common::diagnostics::tracing::details {

TraceFile::~TraceFile() {
    close();
}

bool TraceFile::open(const std::string& path) {
    close();
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link. Mode 0644, less
    // the umask, applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Anything but a regular file is closed again and refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_position = static_cast<std::uint64_t>(info.st_size);
    return true;
}

void TraceFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_position = 0;
}

bool TraceFile::write(const std::string& text) {
    if (m_fd < 0) {
        return false;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    // A partial write resumes at the next unwritten byte, and EINTR retries. On any other error,
    // the bytes already written stay counted in m_position.
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        m_position += static_cast<std::uint64_t>(written);
    }
    return true;
}

}  // namespace common::diagnostics::tracing::details
