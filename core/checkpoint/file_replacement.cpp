#include "core/checkpoint/file_replacement.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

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

// The folder part of `path` with its final slash, empty for a bare name.
std::string_view folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

// The file a write through `path` reaches: symbolic links at its end are followed, and the
// file need not exist (a dangling link names the file to create). Nothing for a link loop or
// a link that cannot be read; writing in place then fails as opening would.
std::optional<std::string> resolve_links(std::string path) {
    // The kernel's own limit on links followed in one lookup.
    constexpr int max_links = 40;
    for (int followed = 0; followed < max_links; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::array<char, PATH_MAX> link{};
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) == link.size()) {
            return std::nullopt;
        }
        const std::string_view next(link.data(), static_cast<std::size_t>(length));
        path =
            next.starts_with('/') ? std::string(next) : std::string(folder_of(path)).append(next);
    }
    return std::nullopt;
}

// A new file in a folder, removed again unless it has been renamed into place.
class TemporaryFile {
public:
    // Creates the file with the permissions any new file in `folder` gets. Its name is short,
    // so that it fits wherever the target's name does.
    explicit TemporaryFile(std::string_view folder) {
        std::random_device entropy;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof(name), ".lumivor-%08x.tmp", entropy());
            std::string candidate = std::string(folder).append(name);
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                return;
            }
            if (errno != EEXIST) {
                return;
            }
        }
    }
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

    bool created() const { return !path_.empty(); }

    // Gives the file the owner, group and mode of `original`; false where this process may not.
    bool take_attributes_of(const struct stat& original) {
        // The mode comes last: a change of owner may clear the set-user-ID and set-group-ID bits.
        return ::fchown(fd_, original.st_uid, original.st_gid) == 0 &&
               ::fchmod(fd_, original.st_mode & 07777) == 0;
    }

    // Writes `content` and closes the file; false when any of it failed, a full disk included.
    bool write(std::string_view content) {
        const bool written = write_all(fd_, content) && ::fsync(fd_) == 0;
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 && written;
    }

    bool rename_to(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// Makes a completed rename durable; a folder that cannot be opened only loses that.
void sync_folder(std::string_view folder) {
    const std::string name = folder.empty() ? std::string(".") : std::string(folder);
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

enum class Replacement { done, write_in_place };

Replacement replace_through_temporary(const std::string& path, std::string_view content,
                                      const FileWriteMessages& messages) {
    const std::optional<std::string> target = resolve_links(path);
    // A path without a file name (empty, or ending in a slash) has no folder to write beside.
    if (!target || target->empty() || target->ends_with('/')) {
        return Replacement::write_in_place;
    }
    struct stat existing {};
    const bool exists = ::lstat(target->c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        return Replacement::write_in_place;
    }
    if (exists) {
        // A rename cannot stand in for a device or a pipe, and would leave other hard links
        // with the old content.
        if (!S_ISREG(existing.st_mode) || existing.st_nlink > 1) {
            return Replacement::write_in_place;
        }
        // A rename needs no permission on the file itself, so opening it tells whether this
        // process may write it; where it may not, writing in place reports the refusal.
        const int probe = ::open(target->c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) {
            return Replacement::write_in_place;
        }
        ::close(probe);
    }

    const std::string_view folder = folder_of(*target);
    // A folder may refuse a new file where the file itself can still be written: no write
    // permission on the folder, a path too long for the temporary name, no inode left.
    TemporaryFile temporary(folder);
    if (!temporary.created()) {
        return Replacement::write_in_place;
    }
    if (exists && !temporary.take_attributes_of(existing)) {
        return Replacement::write_in_place;
    }
    if (!temporary.write(content)) {
        fail(messages.write_failed, path);
    }
    // A rename fails over a file that is a mount point or immutable, for example, where
    // opening it may still succeed.
    if (!temporary.rename_to(*target)) {
        return Replacement::write_in_place;
    }
    sync_folder(folder);
    return Replacement::done;
}

// What opening the file for writing does, with the failures of the write detected.
void write_in_place(const std::string& path, std::string_view content,
                    const FileWriteMessages& messages) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    // The temporary file is gone before any write in place begins.
    if (replace_through_temporary(path, content, messages) == Replacement::write_in_place) {
        write_in_place(path, content, messages);
    }
}

} // namespace lumivor
