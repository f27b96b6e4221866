#pragma once

#include <string>
#include <string_view>

namespace lumivor {

// The messages a failed write reports; each has one "{}" for the path.
struct FileWriteMessages {
    const char* open_failed;
    const char* write_failed;
};

// Makes the file at `path` hold exactly `content`, never doing worse than opening it for
// writing would. The content goes to a temporary file in the folder of the file that `path`
// reaches through symbolic links, which is renamed over that file once complete, so a failed
// write leaves the previous content in place. Where a rename would change what the file is to
// its users (a device or pipe, a second hard link, an owner or group this process cannot give
// the new file) or the folder takes no new file, the file is written in place instead.
// Throws std::runtime_error with one of `messages` on failure.
void replace_file_contents(const std::string& path, std::string_view content,
                           const FileWriteMessages& messages);

} // namespace lumivor
