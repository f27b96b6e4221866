#include "core/embedding/unit_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace {

using lumivor::pairwise_sum_of_squares;
using lumivor::unit_row;

// 1 then 15 values of 1e-8 and 150 of 3e-9: added one by one, every small square is lost
// against the first; NumPy's pairwise order keeps them. The expected sum is NumPy's
// np.add.reduce(x * x) of this row in float64.
std::vector<float> order_sensitive_row() {
    std::vector<float> row{1.0F};
    row.insert(row.end(), 15, 1e-8F);
    row.insert(row.end(), 150, 3e-9F);
    return row;
}

TEST(PairwiseSumOfSquares, AddsInNumpysOrder) {
    const std::vector<float> row = order_sensitive_row();
    EXPECT_EQ(pairwise_sum_of_squares(row.data(), row.size()), 0x1.000000000000bp+0);
    double one_by_one = 0.0;
    for (const float value : row) {
        one_by_one += static_cast<double>(value) * static_cast<double>(value);
    }
    EXPECT_NE(one_by_one, 0x1.000000000000bp+0); // the case tells the orders apart
}

TEST(PairwiseSumOfSquares, SumsShortAndEmptyRows) {
    const std::vector<float> row{3.0F, -4.0F, 12.0F};
    EXPECT_EQ(pairwise_sum_of_squares(row.data(), row.size()), 169.0);
    EXPECT_EQ(pairwise_sum_of_squares(row.data(), 0), 0.0);
}

template <typename T>
class UnitRowTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(UnitRowTest, Precisions);

TYPED_TEST(UnitRowTest, ScalesToUnitLengthInDoubleThenRounds) {
    const std::vector<float> row{3.0F, 0.0F, -4.0F};
    std::vector<TypeParam> out(row.size());
    ASSERT_TRUE(unit_row(row.data(), row.size(), out.data()));
    EXPECT_EQ(out, (std::vector<TypeParam>{TypeParam(0.6), TypeParam(0.0), TypeParam(-0.8)}));

    const std::vector<float> wide = order_sensitive_row();
    std::vector<TypeParam> scaled(wide.size());
    ASSERT_TRUE(unit_row(wide.data(), wide.size(), scaled.data()));
    const double norm = std::sqrt(0x1.000000000000bp+0);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        EXPECT_EQ(scaled[i], static_cast<TypeParam>(static_cast<double>(wide[i]) / norm)) << i;
    }
}

TYPED_TEST(UnitRowTest, RefusesRowsWithoutALength) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> refused{
        {0.0F, 0.0F, -0.0F},
        {1.0F, std::numeric_limits<float>::quiet_NaN(), 2.0F},
        {1.0F, kInf, 2.0F},
        {-kInf},
        {},
    };
    for (const std::vector<float>& row : refused) {
        std::vector<TypeParam> out(row.size());
        EXPECT_FALSE(unit_row(row.data(), row.size(), out.data())) << row.size();
    }
    // The largest floats square far below double's limit: a finite row always has a norm.
    const std::vector<float> large(300, std::numeric_limits<float>::max());
    std::vector<TypeParam> out(large.size());
    EXPECT_TRUE(unit_row(large.data(), large.size(), out.data()));
}

} // namespace
