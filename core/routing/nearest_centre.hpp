#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace lumivor {

// The running nearest centre of one embedding: its index (-1 while none) and squared distance.
template <typename T>
struct NearestCentre {
    std::int32_t index = -1;
    T squared = std::numeric_limits<T>::max();

    // Takes centre `candidate` when strictly nearer: ties keep the earlier centre, and a NaN
    // distance never wins.
    void offer(std::int32_t candidate, T candidate_squared) {
        if (candidate_squared < squared) {
            squared = candidate_squared;
            index = candidate;
        }
    }
};

// The tuned scan is x86-64 code; on other CPUs USearch's portable metric is the only scan.
#if defined(__x86_64__)
#define LUMIVOR_AVX2_SCAN 1
#else
#define LUMIVOR_AVX2_SCAN 0
#endif

#if LUMIVOR_AVX2_SCAN
// Whether this CPU runs the AVX2/FMA scan.
bool cpu_has_avx2_fma();

// Offers every centre, in index order, to the nearest-centre record of each embedding. The
// squared distance of a pair is the sum of squared differences accumulated in T, in a fixed
// order per pair whatever the number of embeddings, rounded to single precision. Only for
// CPUs where cpu_has_avx2_fma() holds.
void scan_centres_avx2(const float* embeddings, std::size_t n_embeddings, const float* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<float>* nearest);
void scan_centres_avx2(const double* embeddings, std::size_t n_embeddings, const double* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<double>* nearest);
#else
constexpr bool cpu_has_avx2_fma() {
    return false;
}
#endif

} // namespace lumivor
