#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace lumivor {

// Nearest-centre search over a fixed set of cluster centres.
template <typename T>
class IClusterBackendT {
public:
    virtual ~IClusterBackendT() = default;

    // Copies n_clusters x dim row-major centres from `data`, replacing any earlier load.
    virtual void load_centroids(const T* data, std::int32_t n_clusters, std::int32_t dim) = 0;
    // Index of the centre nearest to the dim values at `embedding` and the Euclidean distance
    // to it; (-1, 0) when no centre is loaded or no distance compares.
    virtual std::pair<std::int32_t, T> assign(const T* embedding) const = 0;
    virtual std::int32_t n_clusters() const = 0;
    virtual std::int32_t dim() const = 0;
    // Whether the search runs on an accelerator device.
    virtual bool is_accelerated() const = 0;
    // assign() of each of `rows` consecutive embeddings, into `assignments`.
    virtual void assign_batch(const T* embeddings, std::size_t rows,
                              std::pair<std::int32_t, T>* assignments) const = 0;
};

} // namespace lumivor
