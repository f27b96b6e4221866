#pragma once

#include <cstddef>

namespace lumivor {

// The sum of the squares of `count` values, each widened to double and squared in double,
// added in NumPy's pairwise order (eight running sums over blocks of at most 128 values,
// halves above that). The result equals NumPy's np.add.reduce(x * x) of the row in float64 bit
// for bit, which is what the package's vectors and every checkpoint's centres were normalised
// with: another order would change the last bit of some vectors.
double pairwise_sum_of_squares(const float* values, std::size_t count);

// `row` scaled to unit length in double precision, each quotient rounded to T, into
// out[0, count): the bits NumPy gives for (row.astype(float64) / norm).astype(T). False, with
// `out` unspecified, when the norm is zero or not finite (a value is NaN or infinite).
template <typename T>
bool unit_row(const float* row, std::size_t count, T* out);

extern template bool unit_row<float>(const float*, std::size_t, float*);
extern template bool unit_row<double>(const float*, std::size_t, double*);

} // namespace lumivor
