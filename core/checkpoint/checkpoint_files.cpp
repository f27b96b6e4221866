/*
 * Loads and saves checkpoints as whole files. Readers pull the entire file into memory and hand it
 * to the string or byte parsers. Writers serialise first and pass the result to
 * replace_file_contents. load_checkpoint picks the format from the path's ending, and open or read
 * faults are reported through fail with the path.
 */
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/file_replacement.hpp"
#include "core/checkpoint/huge_pages.hpp"
#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

// A directory opens as a stream on Linux but has no content to read (and reports an absurd
// size), so it counts as a file that cannot be opened.
bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

LumivorCheckpoint LumivorCheckpoint::from_json_file(const std::string& path) {
    std::ifstream file(path);
    // The directory check comes after the open, so a directory is reported as an open failure
    // instead of yielding empty text.
    if (!file.is_open() || is_directory(path)) {
        fail("Failed to open checkpoint file: {}", path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    return from_json_string(content.str());
}

void LumivorCheckpoint::to_json_file(const std::string& path) const {
    // Serialising before touching the file means a non-finite value throws while any existing file
    // is still intact.
    const std::string text = to_json_string();
    replace_file_contents(
        path, text,
        {"Failed to open checkpoint file for writing: {}", "Failed to write checkpoint file: {}"});
}

LumivorCheckpoint LumivorCheckpoint::from_msgpack_file(const std::string& path) {
    // Opening at the end lets tellg give the file size directly.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open() || is_directory(path)) {
        fail("Failed to open msgpack file: {}", path);
    }
    const std::streamoff size = file.tellg();
    // tellg gives -1 when the position cannot be found.
    if (size < 0) {
        fail("Failed to read msgpack file: {}", path);
    }
    file.seekg(0);
    // Left uninitialised: the read fills it, and a large file gets huge pages.
    const auto length = static_cast<std::size_t>(size);
    const auto bytes = std::make_unique_for_overwrite<char[]>(length);
    prefer_huge_pages(bytes.get(), length);
    file.read(bytes.get(), size);
    // A short read sets failbit, so a file that shrank after its size was taken is reported here.
    if (file.fail()) {
        fail("Failed to read msgpack file: {}", path);
    }
    return from_msgpack_bytes(std::string_view(bytes.get(), length));
}

void LumivorCheckpoint::to_msgpack_file(const std::string& path) const {
    const std::string bytes = to_msgpack_bytes();
    replace_file_contents(
        path, bytes,
        {"Failed to open msgpack file for writing: {}", "Failed to write msgpack file: {}"});
}

LumivorCheckpoint load_checkpoint(const std::string& path) {
    // The match is case-sensitive: ".BIN" is read as JSON.
    if (ends_with(path, ".msgpack") || ends_with(path, ".bin")) {
        return LumivorCheckpoint::from_msgpack_file(path);
    }
    return LumivorCheckpoint::from_json_file(path);
}

} // namespace lumivor
