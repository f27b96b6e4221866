#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <usearch/index_plugins.hpp>

#include "core/routing/cluster_backend.hpp"
#include "core/routing/nearest_centre.hpp"

namespace lumivor {

// Exhaustive scan over the centres. On CPUs with AVX2 and FMA it runs a tuned scan that
// handles several centres (and, in small batches, several embeddings) per pass; batches of
// six rows or more over 32 centres or more choose candidates by a matrix product (in bfloat16
// on AMX tiles, or on 512-bit vectors, where the CPU has them, else in 16-bit integers) and
// single double routes over as many centres choose them from the single-precision centres,
// both then scoring their candidates with the tuned scan itself, so every path gives bit for
// bit what the tuned scan gives. Elsewhere each distance comes from USearch's squared Euclidean
// metric.
template <typename T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
public:
    void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
    std::pair<std::int32_t, T> assign(const T* embedding) const override;
    void assign_batch(const T* embeddings, std::size_t rows,
                      std::pair<std::int32_t, T>* assignments) const override;
    std::int32_t n_clusters() const override { return n_clusters_; }
    std::int32_t dim() const override { return dim_; }
    bool is_accelerated() const override { return false; }

    // The scan in use: "avx2-fma" for the tuned one, else the instruction set USearch's
    // metric was bound to ("haswell", "serial", ...).
    const char* kernel_name() const;
    // Uses USearch's metric even where the tuned scan could run.
    void use_portable_scan() { tuned_ = false; }
#if LUMIVOR_AVX2_SCAN
    // Runs the batch's product pass with `kernel`, which the CPU must run, rather than the
    // fastest one.
    void use_product_kernel(ProductKernel kernel);
#endif

private:
    void scan(const T* embeddings, std::size_t rows, NearestCentre<T>* nearest) const;

    CacheLineVector<T> centroids_;
    unum::usearch::metric_punned_t metric_;
    std::int32_t n_clusters_ = 0;
    std::int32_t dim_ = 0;
    bool tuned_ = false;
#if LUMIVOR_AVX2_SCAN
    ProductKernel product_kernel_ = ProductKernel::avx2;
    ProductCentres product_;
#endif
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

} // namespace lumivor
