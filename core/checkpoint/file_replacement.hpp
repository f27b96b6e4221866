#pragma once

#include <string>
#include <string_view>

namespace lumivor {

// The messages a failed write reports; each has one "{}" for the path.
struct FileWriteMessages {
    const char* open_failed;
    const char* write_failed;
};

// Makes the file at `path` hold exactly `content`. A regular file (new or existing) is written
// to a temporary file beside it and renamed over it only once complete, so a failed write
// leaves the previous content in place; an existing non-regular file (a device, a pipe) is
// written in place. Throws std::runtime_error with one of `messages` on failure.
void replace_file_contents(const std::string& path, std::string_view content,
                           const FileWriteMessages& messages);

} // namespace lumivor
