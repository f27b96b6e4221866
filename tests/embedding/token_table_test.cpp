/*
 * Checks TokenTable. half_to_float is tested against the half-precision definition for all 65536
 * bit patterns. Float32 tables must be mapped in place, and F16 and F64 tables converted to float.
 * A moved table must keep its mapping. Malformed files must be refused with invalid_argument
 * messages that name the fault, and unreadable paths with runtime_error.
 */
#include "core/embedding/token_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/safetensors_files.hpp"
#include "support/temporary_directory.hpp"

namespace {

using lumivor::TokenTable;
using lumivor::testing::safetensors_file;
using lumivor::testing::TemporaryDirectory;
using lumivor::testing::write_file;
using nlohmann::json;

// What a half-precision value is, by its definition rather than by bit moves.
double half_value(std::uint16_t bits) {
    // Traced for 0x3C00: the exponent is 15 and the mantissa 0, so 1024 × 2^(15-25) = 1.0. A zero
    // exponent gives subnormals, mantissa × 2^-24.
    const int sign = bits >> 15 != 0 ? -1 : 1;
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    if (exponent == 0) {
        return sign * std::ldexp(mantissa, -24);
    }
    if (exponent == 31) {
        return mantissa == 0 ? sign * INFINITY : NAN;
    }
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(TokenTable, HalfPrecisionConvertsExactly) {
    // A 32-bit counter, so the loop can pass 0xFFFF without wrapping.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const float value = lumivor::half_to_float(static_cast<std::uint16_t>(bits));
        const double expected = half_value(static_cast<std::uint16_t>(bits));
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(value)) << bits;
        } else {
            ASSERT_EQ(static_cast<double>(value), expected) << bits;
            // The sign is checked apart from the value, since -0.0 compares equal to 0.0.
            ASSERT_EQ(std::signbit(value), (bits & 0x8000) != 0) << bits;
        }
    }
}

TEST(TokenTable, MapsFloat32AndConvertsOtherTypes) {
    TemporaryDirectory dir;
    // 0x1p-140F is a float32 subnormal and -0.0F tests the sign; both must survive each path.
    const std::vector<float> values = {1.5F, -2.0F, 0.1F, 0x1p-140F, 7.0F, -0.0F};
    std::string f32(values.size() * 4, '\0');
    std::memcpy(f32.data(), values.data(), f32.size());
    std::string f16;
    for (const std::uint16_t half : {0x3E00, 0xC000, 0x2E66, 0x0001, 0x4700, 0x8000}) {
        // Low byte first, as the file's data is little-endian.
        f16 += static_cast<char>(half & 0xFF);
        f16 += static_cast<char>(half >> 8);
    }
    std::string f64;
    for (const double value : {1.5, -2.0, 0.1, 0x1p-140, 7.0, -0.0}) {
        // Every value converts to float exactly as in values, so the F64 table can be compared
        // with them bit for bit.
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) {
            f64 += static_cast<char>((bits >> (8 * i)) & 0xFF);
        }
    }
    // A second tensor first in the data, so that the table's does not start at offset 0.
    write_file(dir.file("f32.safetensors"),
               safetensors_file({{"other", "F32", {1}, std::string(4, '\0')},
                                 {"embedding.weight", "F32", {3, 2}, f32}}));
    write_file(dir.file("f16.safetensors"),
               safetensors_file({{"embedding.weight", "F16", {3, 2}, f16}}));
    write_file(dir.file("f64.safetensors"),
               safetensors_file({{"embedding.weight", "F64", {2, 3}, f64}}));

    // The f32 file puts another tensor first, so a correct read must honour the table's data
    // offsets.
    const auto mapped =
        TokenTable::from_safetensors(dir.file("f32.safetensors"), "embedding.weight");
    EXPECT_TRUE(mapped.mapped());
    ASSERT_EQ(mapped.rows(), 3U);
    ASSERT_EQ(mapped.cols(), 2U);
    // row(0) plus six reads all three rows, so the rows are contiguous.
    EXPECT_EQ(std::vector<float>(mapped.row(0), mapped.row(0) + 6), values);

    const auto half = TokenTable::from_safetensors(dir.file("f16.safetensors"), "embedding.weight");
    EXPECT_FALSE(half.mapped());
    EXPECT_EQ(std::vector<float>(half.row(0), half.row(0) + 6),
              (std::vector<float>{1.5F, -2.0F, 0.0999755859375F, 0x1p-24F, 7.0F, -0.0F}));

    const auto wide = TokenTable::from_safetensors(dir.file("f64.safetensors"), "embedding.weight");
    EXPECT_FALSE(wide.mapped());
    ASSERT_EQ(wide.rows(), 2U);
    EXPECT_EQ(std::vector<float>(wide.row(0), wide.row(0) + 6), values);

    // A moved table keeps its rows.
    TokenTable moved =
        TokenTable::from_safetensors(dir.file("f32.safetensors"), "embedding.weight");
    TokenTable target = std::move(moved);
    // The moved-to table still reads the mapped data and still reports it as mapped.
    EXPECT_EQ(target.row(2)[1], -0.0F);
    EXPECT_TRUE(target.mapped());
}

TEST(TokenTable, RefusesWhatIsNotAMatrixOfASafetensorsFile) {
    TemporaryDirectory dir;
    const std::string eight(8 * 4, '\0');
    const auto header_of = [](const std::string& header) {
        std::string file(8, '\0');
        // Only the first byte of the eight-byte length is set, so these headers must stay under
        // 256 bytes.
        file[0] = static_cast<char>(header.size());
        return file + header;
    };
    // The {3, 4} shape needs 48 bytes but has 32, and the file cut at 100 bytes leaves the data
    // offsets past its end; both must give "do not fit".
    const std::vector<std::pair<std::string, const char*>> files = {
        {"", "not a safetensors file"},
        {std::string("\xFF\xFF\0\0\0\0\0\0{}", 10), "a header of 65535 bytes"},
        {header_of("{\"embedding.weight\": "), "its header is not JSON"},
        {header_of("[]"), "not a JSON object"},
        {safetensors_file({{"other", "F32", {2, 4}, eight}}), "holds no tensor 'embedding.weight'"},
        {safetensors_file({{"embedding.weight", "F32", {8}, eight}}), "not a matrix"},
        {safetensors_file({{"embedding.weight", "F32", {0, 4}, ""}}), "not a matrix"},
        {safetensors_file({{"embedding.weight", "BF16", {4, 4}, eight}}), "is BF16"},
        {safetensors_file({{"embedding.weight", "Q4", {2, 4}, eight}}), "unknown dtype Q4"},
        {safetensors_file({{"embedding.weight", "F32", {3, 4}, eight}}), "do not fit"},
        {safetensors_file({{"embedding.weight", "F32", {2, 4}, eight}}).substr(0, 100),
         "do not fit"},
        {header_of("{\"embedding.weight\": {\"dtype\": \"F32\", \"shape\": [1, 1]}}"),
         "lacks a dtype, shape or data offsets"},
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each case gets its own file, so one case's content cannot leak into the next.
        const auto path = dir.file("case" + std::to_string(i));
        write_file(path, files[i].first);
        try {
            TokenTable::from_safetensors(path, "embedding.weight");
            ADD_FAILURE() << files[i].second << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(files[i].second), std::string::npos)
                << error.what();
        }
    }
    // A missing file and a directory both fail as file errors rather than format errors.
    EXPECT_THROW(TokenTable::from_safetensors(dir.file("missing"), "embedding.weight"),
                 std::runtime_error);
    EXPECT_THROW(TokenTable::from_safetensors(dir.path().string(), "embedding.weight"),
                 std::runtime_error);
}

} // namespace
