/*
 * Checks Matrix<T> for float and double. Construction zero-fills rows * cols values in one
 * row-major vector, an empty shape keeps both of its dimensions, and a rows * cols product that
 * does not fit size_t throws std::overflow_error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "core/checkpoint/matrix.hpp"

namespace lumivor {
namespace {

template <typename T>
class MatrixTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixTest, Precisions);

TYPED_TEST(MatrixTest, IsZeroFilledRowMajor) {
    const Matrix<TypeParam> matrix(3, 4);
    EXPECT_EQ(matrix.rows, 3u);
    EXPECT_EQ(matrix.cols, 4u);
    ASSERT_EQ(matrix.data.size(), 12u);
    for (const TypeParam value : matrix.data) {
        EXPECT_EQ(value, TypeParam(0));
    }
}

TYPED_TEST(MatrixTest, EmptyShapesKeepTheirDimensions) {
    const Matrix<TypeParam> no_rows(0, 7);
    const Matrix<TypeParam> no_cols(5, 0);
    EXPECT_EQ(no_rows.cols, 7u);
    EXPECT_TRUE(no_rows.data.empty());
    EXPECT_EQ(no_cols.rows, 5u);
    EXPECT_TRUE(no_cols.data.empty());
}

TYPED_TEST(MatrixTest, RejectsElementCountsBeyondSizeT) {
    // Where size_t has 64 bits, 2^32 * 2^32 = 2^64 is one past its maximum, the smallest square
    // shape that overflows.
    constexpr std::size_t big = std::size_t{1} << 32;
    try {
        Matrix<TypeParam>(big, big);
        FAIL() << "expected std::overflow_error";
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(), "Matrix size overflow: rows * cols exceeds size_t max");
    }
    // Zero columns never overflow, however many rows.
    EXPECT_NO_THROW(Matrix<TypeParam>(SIZE_MAX, 0));
}

} // namespace
} // namespace lumivor
