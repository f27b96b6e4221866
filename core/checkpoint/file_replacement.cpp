#include "core/checkpoint/file_replacement.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

// Closes the descriptor and, unless released, removes the temporary file it was opened for.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Closes the descriptor; false when the close reported a failed write.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    // Keeps the file: it has been renamed into place.
    void release() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Creates a new file beside `target` with the permissions a fresh file there would get.
TemporaryFile create_temporary_beside(const std::string& target) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = target;
        candidate += ".tmp-";
        candidate += std::to_string(::getpid());
        candidate += '-';
        candidate += std::to_string(entropy());
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return TemporaryFile(fd, std::move(candidate));
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return TemporaryFile(-1, {});
}

[[noreturn]] void fail(const char* pattern, const std::string& path) {
    throw std::runtime_error(format_message(pattern, path));
}

void write_in_place(const std::string& path, std::string_view content,
                    const FileWriteMessages& messages) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        fail(messages.open_failed, path);
    }
    const bool written = write_all(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        fail(messages.write_failed, path);
    }
}

} // namespace

void replace_file_contents(const std::string& path, std::string_view content,
                           const FileWriteMessages& messages) {
    // stat follows symbolic links, so a link to a checkpoint has its target replaced, as a
    // truncating write through the link would.
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        write_in_place(path, content, messages);
        return;
    }
    std::string target = path;
    if (exists) {
        // A file the caller may not write must not be replaced either.
        if (::access(path.c_str(), W_OK) != 0) {
            fail(messages.open_failed, path);
        }
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) {
            target = resolved;
        }
    }

    TemporaryFile temporary = create_temporary_beside(target);
    if (temporary.fd() < 0) {
        fail(messages.open_failed, path);
    }
    if (exists) {
        ::fchmod(temporary.fd(), existing.st_mode & 07777);
    }
    const bool written = write_all(temporary.fd(), content) && ::fsync(temporary.fd()) == 0;
    if (!temporary.close() || !written) {
        fail(messages.write_failed, path);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        fail(messages.write_failed, path);
    }
    temporary.release();
}

} // namespace lumivor
