#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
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

// A vector whose storage starts on a cache line: the kernels read and write whole lines (a tile
// row, a 512-bit vector), and one that straddles two costs twice as much. The centres are kept
// in one too: at a base 16 bytes off a 32-byte boundary, as the heap hands out as often as not,
// half the 256-bit loads of a scan straddle two lines, and a single route over 20 centres of
// 384 dimensions took 30 % longer from one process to the next.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* pointer, std::size_t) noexcept { ::operator delete(pointer, alignment); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};
template <typename T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

// The tuned scan is x86-64 code; on other CPUs USearch's portable metric is the only scan.
#if defined(__x86_64__)
#define LUMIVOR_AVX2_SCAN 1
#else
#define LUMIVOR_AVX2_SCAN 0
#endif

#if LUMIVOR_AVX2_SCAN
// Whether this CPU runs the AVX2/FMA scan.
bool cpu_has_avx2_fma();
// Whether this CPU runs the batch's 512-bit product kernel (AVX-512F).
bool cpu_has_avx512f();

// Offers every centre, in index order, to the nearest-centre record of each embedding. The
// squared distance of a pair is the sum of squared differences accumulated in T, in a fixed
// order per pair whatever the number of embeddings, rounded to single precision. Only for
// CPUs where cpu_has_avx2_fma() holds.
void scan_centres_avx2(const float* embeddings, std::size_t n_embeddings, const float* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<float>* nearest);
void scan_centres_avx2(const double* embeddings, std::size_t n_embeddings, const double* centres,
                       std::int32_t n_centres, std::size_t dim, NearestCentre<double>* nearest);

// How the batch's product pass multiplies: single precision on 256- or 512-bit vectors,
// bfloat16 on AMX tiles, or 16-bit integers (each row and centre scaled by a power of two) on
// 256-bit vectors, which multiply-add twice as many pairs per instruction as single precision.
enum class ProductKernel { avx2, avx512, amx_bf16, avx2_int16 };

// Whether this CPU has AMX with bfloat16 tiles and AVX-512 bfloat16 conversions, and Linux
// lets this process use the tiles (asked once per process).
bool cpu_has_amx_bf16();
// The fastest product kernel this CPU runs for rows of `dim` dimensions (only where
// cpu_has_avx2_fma() holds). The bounds of the bfloat16 and 16-bit integer products hold up to
// `amx_bfloat16_max_dim` dimensions.
inline constexpr std::size_t amx_bfloat16_max_dim = std::size_t{1} << 15;
ProductKernel best_product_kernel(std::size_t dim);

// Copies of the centres laid out for the batch's product pass, made once at load time, in
// groups of `product_group` centres (zeros past the last centre):
// - `groups`, in single precision: each group dimension by dimension with its centres side by
//   side; for the vector kernels, and for single double routes;
// - `tiles`, in bfloat16 (see bfloat16_of()): each group two dimensions at a time, the two
//   values of each centre side by side, so that 32 dimensions of a group are one tile of 16
//   rows by 64 bytes; `tile_width` (the dimensions rounded up to whole tiles) deep; for the
//   AMX kernel only;
// - `integers`, for the 16-bit integer kernel: each centre c' scaled by a power of two 2^k
//   (see integer_scale()) and rounded to integers q, laid out as `tiles` (two dimensions at a
//   time) but `integer_width` (the dimensions rounded up to even) deep, with 2^-k in
//   `integer_units`; c^ = 2^-k q is the centre it stands for;
// and each centre's squared norm and norm in single precision, computed in double precision
// and rounded; with `tiles` or `integers`, also the norms of each centre's rounding c^ and of
// its difference from the single-precision c', |c^| and |c' - c^|, rounded up.
inline constexpr std::size_t product_group = 16;
inline constexpr std::size_t bfloat16_tile_width = 32; // dimensions per AMX tile
inline constexpr std::size_t bfloat16_tile_rows = 32;  // rows per AMX pass: two tiles
struct ProductCentres {
    CacheLineVector<float> groups;
    CacheLineVector<std::uint16_t> tiles;
    std::size_t tile_width = 0;
    std::vector<float> squared_norms;
    std::vector<float> norms;
    CacheLineVector<std::int16_t> integers;
    std::size_t integer_width = 0;
    std::vector<float> integer_units;
    std::vector<float> tile_norms;
    std::vector<float> tile_errors;
};
template <typename T>
ProductCentres product_centres(const T* centres, std::int32_t n_centres, std::size_t dim,
                               ProductKernel kernel);

// `value` in bfloat16, rounded to nearest (ties to even), subnormal values flushed to zero,
// as the AVX-512 conversion does; and back.
std::uint16_t bfloat16_of(float value);
float float_of_bfloat16(std::uint16_t value);
// Rows [0, count) (`dim` values apart) in bfloat16 into `out`, `width` values each (zeros
// past `dim`, and whole rows of zeros up to a whole pass), packed for the tiles: each pass of
// 32 rows in two halves, each half its 16 rows slice by slice, each slice 32 values of each
// row. With e' a row's single-precision rounding and e^ its bfloat16 rounding, writes
// fl(|e'|^2) (summed in single precision in any order) to `squared` and fl(|e' - e^|) to
// `rounding`. Only where cpu_has_amx_bf16() holds.
void bfloat16_rows(const float* rows, std::size_t count, std::size_t dim, std::size_t width,
                   std::uint16_t* out, float* squared, float* rounding);
void bfloat16_rows(const double* rows, std::size_t count, std::size_t dim, std::size_t width,
                   std::uint16_t* out, float* squared, float* rounding);
// Dot products of packed bfloat16 rows [0, count) (count a whole number of passes) with
// `n_groups` groups of `tiles`, over `width` dimensions, into `products` (row stride `stride`),
// each a single-precision sum of exact products in some order. Only where cpu_has_amx_bf16()
// holds.
void block_products_amx(const std::uint16_t* rows, std::size_t count, const std::uint16_t* groups,
                        std::size_t n_groups, std::size_t width, float* products,
                        std::size_t stride);

// The power of two 2^k by which a vector of norm `norm` and largest magnitude `largest` is
// scaled before rounding to 16-bit integers: the largest k, at most 60, that keeps every value
// within 32000 and the norm within 40000, so that the rounded vectors' norms stay below 46340
// and a dot product of two, and every partial sum of it, fits in 32 bits (Cauchy-Schwarz).
// None (std::nullopt) for a vector that would need k < -60 or is not finite: it is rounded to
// zeros, and its pairs have no bound anyway, their scale overflowing.
std::optional<int> integer_scale(double norm, double largest);
// One row of `dim` single-precision values e' scaled by its integer_scale() 2^k and rounded to
// nearest into `out` (`width` values, even and >= dim, zeros past `dim`); its squared norm
// fl(|e'|^2) (summed in any order) to `squared`, 2^-k to `unit` and the norm of its rounding,
// fl(|e' - e^|) with e^ = 2^-k q, to `rounding` (+infinity for a row without a scale). Only
// where cpu_has_avx2_fma() holds.
void int16_row(const float* row, std::size_t dim, std::size_t width, std::int16_t* out,
               float* squared, float* unit, float* rounding);

// Whether a batch of this shape goes through the product pass: enough centres to fill its
// groups and enough rows to fill its tiles; below that the direct scan is as fast.
bool batch_uses_product(std::size_t n_embeddings, std::int32_t n_centres, std::size_t dim);

// The same nearest centres as scan_centres_avx2() gives, bit for bit, found by way of an
// approximate matrix product: see nearest_centre_avx2.cpp. `product` must have been made for
// `kernel`, which the CPU must run.
void scan_centres_by_product_avx2(const float* embeddings, std::size_t n_embeddings,
                                  const float* centres, std::int32_t n_centres, std::size_t dim,
                                  const ProductCentres& product, ProductKernel kernel,
                                  NearestCentre<float>* nearest);
void scan_centres_by_product_avx2(const double* embeddings, std::size_t n_embeddings,
                                  const double* centres, std::int32_t n_centres, std::size_t dim,
                                  const ProductCentres& product, ProductKernel kernel,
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
