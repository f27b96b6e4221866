#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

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
// Whether this CPU runs the batch's 512-bit product kernel (AVX-512F); without it the product
// runs on 256-bit vectors.
bool cpu_has_avx512f();

// Offers every centre, in index order, to the nearest-centre record of each embedding. The
// squared distance of a pair is the sum of squared differences accumulated in T, in a fixed
// order per pair whatever the number of embeddings, rounded to single precision. Only for
// CPUs where cpu_has_avx2_fma() holds.
void scan_centres_avx2(const float* embeddings, std::size_t n_embeddings, const float* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<float>* nearest);
void scan_centres_avx2(const double* embeddings, std::size_t n_embeddings, const double* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<double>* nearest);

// Single-precision copies of the centres laid out for the batch's product pass, made once at
// load time: the centres in groups of `product_group`, each group stored dimension by
// dimension with its centres side by side (zeros past the last centre), and each centre's
// squared norm and norm, computed in double precision and rounded.
inline constexpr std::size_t product_group = 16;
struct ProductCentres {
    std::vector<float> groups;
    std::vector<float> squared_norms;
    std::vector<float> norms;
};
template <typename T>
ProductCentres product_centres(const T* centres, std::int32_t n_centres, std::size_t dim);

// Whether a batch of this shape goes through the product pass: enough centres to fill its
// groups and enough rows to fill its tiles; below that the direct scan is as fast.
bool batch_uses_product(std::size_t n_embeddings, std::int32_t n_centres, std::size_t dim);

// The same nearest centres as scan_centres_avx2() gives, bit for bit, found by way of an
// approximate matrix product: see nearest_centre_avx2.cpp. `wide` picks the 512-bit product
// kernel (only where cpu_has_avx512f() holds).
void scan_centres_by_product_avx2(const float* embeddings, std::size_t n_embeddings,
                                  const float* centres, std::int32_t n_centres, std::size_t dim,
                                  const ProductCentres& product, bool wide,
                                  NearestCentre<float>* nearest);
void scan_centres_by_product_avx2(const double* embeddings, std::size_t n_embeddings,
                                  const double* centres, std::int32_t n_centres, std::size_t dim,
                                  const ProductCentres& product, bool wide,
                                  NearestCentre<double>* nearest);

// For one double embedding, the same nearest centre as scan_centres_avx2() gives, bit for bit,
// reading the single-precision copy of the centres for all but a few candidates: see
// nearest_centre_avx2.cpp. Only where single_double_uses_float() holds: enough centres for
// the memory it saves to matter.
bool single_double_uses_float(std::int32_t n_centres, std::size_t dim);
void scan_single_double_through_float_avx2(const double* embedding, const double* centres,
                                           std::int32_t n_centres, std::size_t dim,
                                           const ProductCentres& product,
                                           NearestCentre<double>* nearest);
#else
constexpr bool cpu_has_avx2_fma() {
    return false;
}
#endif

} // namespace lumivor
