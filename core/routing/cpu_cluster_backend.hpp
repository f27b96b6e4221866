#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <usearch/index_plugins.hpp>

#include "core/routing/cluster_backend.hpp"

namespace lumivor {

// Exhaustive scan with USearch's squared Euclidean metric, bound at run time to the best
// SimSIMD kernel the CPU supports.
template <typename T> class CpuClusterBackendT final : public IClusterBackendT<T> {
public:
    void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) override;
    std::pair<std::int32_t, T> assign(const T* embedding) const override;
    std::int32_t n_clusters() const override { return n_clusters_; }
    std::int32_t dim() const override { return dim_; }
    bool is_accelerated() const override { return false; }

    // Name of the instruction set the distance kernel was bound to ("haswell", "serial", ...).
    const char* kernel_name() const { return metric_.isa_name(); }

private:
    std::vector<T> centroids_;
    unum::usearch::metric_punned_t metric_;
    std::int32_t n_clusters_ = 0;
    std::int32_t dim_ = 0;
};

extern template class CpuClusterBackendT<float>;
extern template class CpuClusterBackendT<double>;

} // namespace lumivor
