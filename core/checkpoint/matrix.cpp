#include "core/checkpoint/matrix.hpp"

#include "core/checkpoint/huge_pages.hpp"

#include <limits>
#include <stdexcept>

namespace lumivor {

template <typename T>
Matrix<T>::Matrix(std::size_t rows, std::size_t cols) : rows(rows), cols(cols) {
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
        throw std::overflow_error("Matrix size overflow: rows * cols exceeds size_t max");
    }
    // Reserved before it is filled, so that a large matrix can be backed by huge pages.
    data.reserve(rows * cols);
    prefer_huge_pages(data.data(), rows * cols * sizeof(T));
    data.resize(rows * cols);
}

template struct Matrix<float>;
template struct Matrix<double>;

} // namespace lumivor
