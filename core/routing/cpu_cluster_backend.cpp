#include "core/routing/cpu_cluster_backend.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace lumivor {

namespace usearch = unum::usearch;

template <typename T>
void CpuClusterBackendT<T>::load_centroids(const T* data, std::int32_t n_clusters,
                                           std::int32_t dim) {
    constexpr auto scalar_kind =
        std::is_same_v<T, float> ? usearch::scalar_kind_t::f32_k : usearch::scalar_kind_t::f64_k;
    const auto count = static_cast<std::size_t>(n_clusters) * static_cast<std::size_t>(dim);
    centroids_.assign(data, data + count);
    metric_ = usearch::metric_punned_t::builtin(static_cast<std::size_t>(dim),
                                                usearch::metric_kind_t::l2sq_k, scalar_kind);
    n_clusters_ = n_clusters;
    dim_ = dim;
}

template <typename T>
std::pair<std::int32_t, T> CpuClusterBackendT<T>::assign(const T* embedding) const {
    if (n_clusters_ == 0) {
        return {-1, T(0)};
    }
    const auto* query = reinterpret_cast<const usearch::byte_t*>(embedding);
    const auto stride = static_cast<std::size_t>(dim_);
    std::int32_t best_index = -1;
    T best_squared = std::numeric_limits<T>::max();
    for (std::int32_t index = 0; index < n_clusters_; ++index) {
        const T* centre = centroids_.data() + static_cast<std::size_t>(index) * stride;
        // The metric hands back single precision; the double backend widens before comparing.
        const T squared =
            static_cast<T>(metric_(query, reinterpret_cast<const usearch::byte_t*>(centre)));
        // Strictly smaller: ties keep the lower index, and NaN never wins.
        if (squared < best_squared) {
            best_squared = squared;
            best_index = index;
        }
    }
    if (best_index < 0) {
        return {-1, T(0)};
    }
    return {best_index, std::sqrt(best_squared)};
}

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;

} // namespace lumivor
