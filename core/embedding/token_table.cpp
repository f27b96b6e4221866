/*
 * Reads a 2-D tensor of a safetensors file as a table of float32 rows. find_safetensor reads the
 * 8-byte little-endian header length and the JSON header after it, checks the named entry's dtype,
 * shape and offsets against the file's size, and returns absolute byte offsets. from_safetensors
 * maps the file, asks find_safetensor for the entry, then either points the table straight into
 * the mapping or converts the values into owned_ and unmaps the file. Only a table whose mapping_
 * is non-null unmaps anything, and moves and release() keep it that way.
 */
#include "core/embedding/token_table.hpp"

#include <bit>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/checkpoint/huge_pages.hpp"
#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

using nlohmann::json;

// Reads `count` bytes, at most 8, as an unsigned little-endian number, starting from the last
// byte: the bytes 0x34, 0x12 give 0x1234.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Returns 0 for a name not listed, which find_safetensor rejects as an unknown dtype.
std::size_t item_size(const std::string& dtype) {
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") {
        return 8;
    }
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") {
        return 4;
    }
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") {
        return 2;
    }
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" ||
        dtype == "F8_E5M2") {
        return 1;
    }
    return 0;
}

// Closes a file descriptor on scope exit.
struct Descriptor {
    int fd;
    // Skips the -1 that a failed open() returns. Closing the descriptor after mmap leaves the
    // mapping valid.
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

// Widens by moving bit fields. The 5-bit exponent is rebased from bias 15 to bias 127 by adding
// 112, and the 10-bit mantissa is shifted up 13 places. For example, 0x3C00 has exponent 15 and
// mantissa 0, so it becomes float exponent 127, which is 1.0F.
float half_to_float(std::uint16_t bits) {
    const std::uint32_t sign = std::uint32_t{bits & 0x8000U} << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1FU;
    const std::uint32_t mantissa = bits & 0x3FFU;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in single precision.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24F;
        return sign != 0 ? -magnitude : magnitude;
    }
    // Infinity or NaN: sets the all-ones float exponent and keeps the mantissa, so a NaN stays a
    // NaN.
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7F800000U | mantissa << 13);
    }
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

SafetensorsEntry find_safetensor(std::string_view file, const std::string& tensor) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 8) {
        reject("not a safetensors file: {} bytes, shorter than its header's length", file.size());
    }
    const std::uint64_t header_size = little_endian(bytes, 8);
    // Compares against the bytes after the length field, so even a huge header_size cannot
    // overflow a sum.
    if (header_size > file.size() - 8) {
        reject("not a safetensors file: a header of {} bytes in a file of {}", header_size,
               file.size());
    }
    json header;
    try {
        header = json::parse(file.substr(8, header_size));
    } catch (const json::exception& error) {
        reject("not a safetensors file: its header is not JSON ({})", error.what());
    }
    if (!header.is_object()) {
        reject("not a safetensors file: its header is not a JSON object");
    }
    const auto found = header.find(tensor);
    // __metadata__ is the header's metadata and not a tensor, so it is never returned.
    if (found == header.end() || tensor == "__metadata__") {
        reject("the safetensors file holds no tensor '{}'", tensor);
    }
    const json& entry = *found;
    const auto dtype = entry.is_object() ? entry.find("dtype") : entry.end();
    const auto shape = entry.is_object() ? entry.find("shape") : entry.end();
    const auto offsets = entry.is_object() ? entry.find("data_offsets") : entry.end();
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
        reject("the safetensors entry of '{}' lacks a dtype, shape or data offsets", tensor);
    }
    SafetensorsEntry result;
    result.dtype = dtype->get<std::string>();
    const std::size_t size = item_size(result.dtype);
    if (size == 0) {
        reject("the safetensors tensor '{}' has an unknown dtype {}", tensor, result.dtype);
    }
    // Starts from the item size and multiplies in each extent, checking before each product that
    // it stays within 64 bits. An F16 tensor of shape [3, 4] needs 2 x 3 x 4 = 24 bytes. An extent
    // of 0 makes the total 0.
    std::uint64_t bytes_needed = size;
    for (const json& extent : *shape) {
        if (!extent.is_number_unsigned()) {
            reject("the safetensors tensor '{}' has a shape that is not a list of sizes", tensor);
        }
        const auto value = extent.get<std::uint64_t>();
        if (value != 0 && bytes_needed > std::numeric_limits<std::uint64_t>::max() / value) {
            reject("the safetensors tensor '{}' is too large", tensor);
        }
        bytes_needed *= value;
        result.shape.push_back(value);
    }
    const auto begin = (*offsets)[0].get<std::uint64_t>();
    const auto end = (*offsets)[1].get<std::uint64_t>();
    // The header's offsets count from the start of the data that follows it, and the tensor must
    // fill exactly [begin, end) of that data.
    const std::uint64_t data_size = file.size() - 8 - header_size;
    if (begin > end || end > data_size || end - begin != bytes_needed) {
        reject("the safetensors tensor '{}' lies at bytes [{}, {}), which its {} bytes of data "
               "or its {} bytes of {} values do not fit",
               tensor, begin, end, data_size, bytes_needed, result.dtype);
    }
    // Converts to file offsets: with a 100-byte header, data offsets [0, 24) become [108, 132).
    result.begin = 8 + header_size + begin;
    result.end = 8 + header_size + end;
    return result;
}

TokenTable TokenTable::from_safetensors(const std::string& path, const std::string& tensor) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0) {
        fail("cannot open the safetensors file {}", path);
    }
    if (!S_ISREG(status.st_mode)) {
        fail("the safetensors file {} is not a regular file", path);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // Rejects a short file here as malformed, before it reaches mmap, which fails for a length of
    // 0.
    if (size < 8) {
        reject("{} is not a safetensors file: {} bytes", path, size);
    }
    TokenTable table;
    table.mapping_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (table.mapping_ == MAP_FAILED) {
        // Reset so that release(), which the destructor runs as the exception leaves, does not
        // unmap MAP_FAILED.
        table.mapping_ = nullptr;
        fail("cannot map the safetensors file {}", path);
    }
    table.mapping_bytes_ = size;
    const std::string_view bytes(static_cast<const char*>(table.mapping_), size);
    SafetensorsEntry entry;
    try {
        entry = find_safetensor(bytes, tensor);
    } catch (const std::invalid_argument& error) {
        reject("{}: {}", path, error.what());
    }
    if (entry.shape.size() != 2 || entry.shape[0] == 0 || entry.shape[1] == 0) {
        reject("{}: the tensor '{}' is not a matrix with rows and columns", path, tensor);
    }
    table.rows_ = static_cast<std::size_t>(entry.shape[0]);
    table.cols_ = static_cast<std::size_t>(entry.shape[1]);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + entry.begin);
    const std::size_t count = table.rows_ * table.cols_;
    // The mapping starts page-aligned, so this test comes down to whether 8 + header_size + begin
    // is a multiple of 4. On a big-endian host, or at an unaligned offset, the F32 values are
    // copied below instead.
    if (entry.dtype == "F32" && std::endian::native == std::endian::little &&
        reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        table.data_ = reinterpret_cast<const float*>(data);
#if defined(MADV_WILLNEED)
        // Read ahead now rather than at the first texts: only a hint.
        ::madvise(table.mapping_, size, MADV_WILLNEED);
#endif
        return table;
    }
    if (entry.dtype != "F32" && entry.dtype != "F16" && entry.dtype != "F64") {
        reject("{}: the tensor '{}' is {}; token vectors are read from F32, F16 or F64", path,
               tensor, entry.dtype);
    }
    // Reserved before it is filled, so that a large table can be backed by huge pages.
    table.owned_.reserve(count);
    prefer_huge_pages(table.owned_.data(), count * sizeof(float));
    table.owned_.resize(count);
    float* out = table.owned_.data();
    // Decodes each value byte by byte, so neither the host's byte order nor the data's alignment
    // matters.
    if (entry.dtype == "F16") {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = half_to_float(static_cast<std::uint16_t>(little_endian(data + 2 * i, 2)));
        }
    } else if (entry.dtype == "F32") {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] =
                std::bit_cast<float>(static_cast<std::uint32_t>(little_endian(data + 4 * i, 4)));
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<float>(std::bit_cast<double>(little_endian(data + 8 * i, 8)));
        }
    }
    // The values now live in owned_, so the mapping is unmapped and mapped() reports false.
    table.data_ = out;
    table.release();
    return table;
}

// Takes every member and leaves `other` empty, so its destructor unmaps nothing. Moving owned_
// keeps its buffer, so data_ still points at the same values.
TokenTable::TokenTable(TokenTable&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_bytes_(std::exchange(other.mapping_bytes_, 0)), owned_(std::move(other.owned_)),
      data_(std::exchange(other.data_, nullptr)), rows_(std::exchange(other.rows_, 0)),
      cols_(std::exchange(other.cols_, 0)) {}

TokenTable& TokenTable::operator=(TokenTable&& other) noexcept {
    // Without this check, release() would unmap the mapping that the object is about to take from
    // itself.
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
        owned_ = std::move(other.owned_);
        data_ = std::exchange(other.data_, nullptr);
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
    }
    return *this;
}

TokenTable::~TokenTable() {
    release();
}

// Clears both fields, so a later call, such as the destructor's after from_safetensors has
// released a converted table, does nothing.
void TokenTable::release() noexcept {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, mapping_bytes_);
        mapping_ = nullptr;
        mapping_bytes_ = 0;
    }
}

} // namespace lumivor
