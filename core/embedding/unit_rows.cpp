/*
 * Scales float32 rows to unit Euclidean length. The squares are summed in double by splitting the
 * row in halves at multiples of eight down to blocks of at most 128 values, so the norm's rounding
 * follows that fixed order of additions.
 */
#include "core/embedding/unit_rows.hpp"

#include <cmath>
#include <limits>

namespace lumivor {

namespace {

// NumPy's constants: below kUnroll values one running sum, up to kBlock eight of them.
constexpr std::size_t kUnroll = 8;
constexpr std::size_t kBlock = 128;

// Widening before multiplying makes each square exact, since 24-bit mantissas give at most 48
// bits.
double square(float value) {
    const double wide = value;
    return wide * wide;
}

} // namespace

double pairwise_sum_of_squares(const float* values, std::size_t count) {
    if (count < kUnroll) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += square(values[i]);
        }
        return sum;
    }
    if (count <= kBlock) {
        double partial[kUnroll];
        for (std::size_t j = 0; j < kUnroll; ++j) {
            partial[j] = square(values[j]);
        }
        std::size_t i = kUnroll;
        // Stops at the last multiple of 8; for count 20, partial covers values 0 to 15 and values
        // 16 to 19 are added to sum after the pairing.
        for (; i < count - count % kUnroll; i += kUnroll) {
            for (std::size_t j = 0; j < kUnroll; ++j) {
                partial[j] += square(values[i + j]);
            }
        }
        double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                     ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (; i < count; ++i) {
            sum += square(values[i]);
        }
        return sum;
    }
    std::size_t half = count / 2;
    // For count 300 the split is 144 + 156, then 72 + 72 and 72 + 84.
    half -= half % kUnroll;
    return pairwise_sum_of_squares(values, half) +
           pairwise_sum_of_squares(values + half, count - half);
}

template <typename T>
bool unit_row(const float* row, std::size_t count, T* out) {
    const double norm = std::sqrt(pairwise_sum_of_squares(row, count));
    // Also false for NaN, and out is then left unwritten.
    if (!(norm > 0.0 && norm < std::numeric_limits<double>::infinity())) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<T>(static_cast<double>(row[i]) / norm);
    }
    return true;
}

template bool unit_row<float>(const float*, std::size_t, float*);
template bool unit_row<double>(const float*, std::size_t, double*);

} // namespace lumivor
