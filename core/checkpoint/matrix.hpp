#pragma once

#include <cstddef>
#include <vector>

namespace lumivor {

// Dense row-major matrix: element (r, c) is data[r * cols + c].
template <typename T>
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> data;

    Matrix() = default;

    // Zero-filled rows x cols matrix; throws std::overflow_error when rows * cols exceeds size_t.
    Matrix(std::size_t rows, std::size_t cols);
};

extern template struct Matrix<float>;
extern template struct Matrix<double>;

} // namespace lumivor
