#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivor {

// Where a tensor lies in a safetensors file, as its header says.
struct SafetensorsEntry {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    // Byte offsets from the start of the file.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The entry of `tensor` in the safetensors file whose bytes are `file`, checked against the
// file's size and the size its type and shape need. Throws std::invalid_argument when the
// bytes are not a safetensors file or hold no such tensor.
SafetensorsEntry find_safetensor(std::string_view file, const std::string& tensor);

// A matrix of float32 rows (token vectors) from a 2-D tensor of a safetensors file. A
// little-endian F32 tensor at an aligned offset is read in place from the file, mapped into
// memory and never copied; F16 and F64 tensors are converted once (exactly for F16, rounded to
// nearest for F64) into memory of the table's own.
class TokenTable {
public:
    // Throws std::runtime_error when the file cannot be read, std::invalid_argument when it is
    // not a safetensors file, lacks `tensor`, or holds it other than as a non-empty 2-D tensor
    // of type F32, F16 or F64.
    static TokenTable from_safetensors(const std::string& path, const std::string& tensor);

    TokenTable(TokenTable&& other) noexcept;
    TokenTable& operator=(TokenTable&& other) noexcept;
    TokenTable(const TokenTable&) = delete;
    TokenTable& operator=(const TokenTable&) = delete;
    ~TokenTable();

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    // Row r, of cols() values; r must be below rows().
    const float* row(std::size_t r) const { return data_ + r * cols_; }
    // Whether the rows are the file's own bytes, mapped.
    bool mapped() const { return mapping_ != nullptr; }

private:
    TokenTable() = default;
    void release() noexcept;

    void* mapping_ = nullptr;
    std::size_t mapping_bytes_ = 0;
    std::vector<float> owned_;
    const float* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// The float32 value of an IEEE 754 half-precision number, exactly.
float half_to_float(std::uint16_t bits);

} // namespace lumivor
