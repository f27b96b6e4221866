/*
 * Finds the nearest centre on the CPU. load_centroids copies the centres, binds USearch's squared
 * Euclidean metric at the matching precision and, when cpu_has_avx2_fma() reports true, prepares
 * the product centres that the tuned batch path needs. assign and assign_batch both run the
 * private scan, which fills one NearestCentre per row, and then turn each winner into an index and
 * a distance. load_centroids must run first, because scan reads only the centres, sizes and paths
 * it stored.
 */
#include "core/routing/cpu_cluster_backend.hpp"

#include <cmath>
#include <type_traits>

namespace lumivor {

namespace usearch = unum::usearch;

namespace {

// A negative index means no centre won and gives (-1, 0). Otherwise the squared distance becomes a
// distance, so a winner at squared distance 9 is reported at 3.
template <typename T>
std::pair<std::int32_t, T> assignment_of(const NearestCentre<T>& nearest) {
    if (nearest.index < 0) {
        return {-1, T(0)};
    }
    // The square root is taken once, for the winner only.
    return {nearest.index, std::sqrt(nearest.squared)};
}

} // namespace

template <typename T>
void CpuClusterBackendT<T>::load_centroids(const T* data, std::int32_t n_clusters,
                                           std::int32_t dim) {
    constexpr auto scalar_kind =
        std::is_same_v<T, float> ? usearch::scalar_kind_t::f32_k : usearch::scalar_kind_t::f64_k;
    // Multiplied in size_t so that a large load cannot overflow int32: 3,000,000 centres of 1024
    // values is past 2^31 values.
    const auto count = static_cast<std::size_t>(n_clusters) * static_cast<std::size_t>(dim);
    centroids_.assign(data, data + count);
    metric_ = usearch::metric_punned_t::builtin(static_cast<std::size_t>(dim),
                                                usearch::metric_kind_t::l2sq_k, scalar_kind);
    n_clusters_ = n_clusters;
    dim_ = dim;
    // Set again on every load, so a reload undoes an earlier use_portable_scan().
    tuned_ = cpu_has_avx2_fma();
#if LUMIVOR_AVX2_SCAN
    if (tuned_) {
        // A reload picks the fastest product kernel for this width again, dropping any
        // use_product_kernel() choice, and rebuilds the product centres from the new data.
        product_kernel_ = best_product_kernel(static_cast<std::size_t>(dim));
        product_ =
            product_centres(data, n_clusters, static_cast<std::size_t>(dim), product_kernel_);
    } else {
        product_ = ProductCentres{};
    }
#endif
}

#if LUMIVOR_AVX2_SCAN
template <typename T>
void CpuClusterBackendT<T>::use_product_kernel(ProductKernel kernel) {
    // Rebuilt only when the kernel changes, and from the stored centroids_, so it always matches
    // the latest load_centroids().
    if (kernel != product_kernel_) {
        product_kernel_ = kernel;
        product_ =
            product_centres(centroids_.data(), n_clusters_, static_cast<std::size_t>(dim_), kernel);
    }
}
#endif

template <typename T>
const char* CpuClusterBackendT<T>::kernel_name() const {
    return tuned_ ? "avx2-fma" : metric_.isa_name();
}

template <typename T>
void CpuClusterBackendT<T>::scan(const T* embeddings, std::size_t rows,
                                 NearestCentre<T>* nearest) const {
    const auto dim = static_cast<std::size_t>(dim_);
#if LUMIVOR_AVX2_SCAN
    // The tuned paths are tried in order, and the first that applies fills `nearest` and returns.
    // When tuned_ is false, or the tuned paths are not compiled in, the portable loop below runs.
    if constexpr (std::is_same_v<T, double>) {
        if (tuned_ && rows == 1 && single_double_uses_float(n_clusters_, dim)) {
            scan_single_double_through_float_avx2(embeddings, centroids_.data(), n_clusters_, dim,
                                                  product_, nearest);
            return;
        }
    }
    if (tuned_ && batch_uses_product(rows, n_clusters_, dim)) {
        scan_centres_by_product_avx2(embeddings, rows, centroids_.data(), n_clusters_, dim,
                                     product_, product_kernel_, nearest);
        return;
    }
    if (tuned_) {
        scan_centres_avx2(embeddings, rows, centroids_.data(), n_clusters_, dim, nearest);
        return;
    }
#endif
    // Portable path: every row is offered every centre in index order, and NearestCentre decides
    // which offer stays.
    for (std::size_t row = 0; row < rows; ++row) {
        const auto* query = reinterpret_cast<const usearch::byte_t*>(embeddings + row * dim);
        for (std::int32_t index = 0; index < n_clusters_; ++index) {
            const T* centre = centroids_.data() + static_cast<std::size_t>(index) * dim;
            // The metric hands back single precision; the double backend widens it.
            nearest[row].offer(
                index,
                static_cast<T>(metric_(query, reinterpret_cast<const usearch::byte_t*>(centre))));
        }
    }
}

template <typename T>
std::pair<std::int32_t, T> CpuClusterBackendT<T>::assign(const T* embedding) const {
    NearestCentre<T> nearest;
    scan(embedding, 1, &nearest);
    return assignment_of(nearest);
}

template <typename T>
void CpuClusterBackendT<T>::assign_batch(const T* embeddings, std::size_t rows,
                                         std::pair<std::int32_t, T>* assignments) const {
    // One NearestCentre per row, so the whole batch goes through a single scan call.
    std::vector<NearestCentre<T>> nearest(rows);
    scan(embeddings, rows, nearest.data());
    for (std::size_t row = 0; row < rows; ++row) {
        assignments[row] = assignment_of(nearest[row]);
    }
}

template class CpuClusterBackendT<float>;
template class CpuClusterBackendT<double>;

} // namespace lumivor
