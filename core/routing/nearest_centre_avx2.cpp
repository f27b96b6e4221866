// The AVX2/FMA nearest-centre scan. Every function that uses AVX2 carries the target attribute
// instead of the whole file being built with -mavx2, so no shared inline code compiled for
// AVX2 can end up running on a CPU without it. Built for x86-64 only.
#include "core/routing/nearest_centre.hpp"

#if LUMIVOR_AVX2_SCAN

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <type_traits>
#include <vector>

#define LUMIVOR_AVX2 __attribute__((target("avx2,fma")))
#define LUMIVOR_AVX512 __attribute__((target("avx512f,avx2,fma")))

namespace lumivor {

namespace {

struct Float32Lanes {
    using Scalar = float;
    using Vector = __m256;
    static constexpr std::size_t width = 8;

    LUMIVOR_AVX2 static Vector zero() { return _mm256_setzero_ps(); }
    LUMIVOR_AVX2 static Vector load(const float* at) { return _mm256_loadu_ps(at); }
    LUMIVOR_AVX2 static __m256i tail_mask(std::size_t count) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    LUMIVOR_AVX2 static Vector load_tail(const float* at, __m256i mask) {
        return _mm256_maskload_ps(at, mask);
    }
    LUMIVOR_AVX2 static Vector add_square_of_difference(Vector sum, Vector a, Vector b) {
        const Vector difference = _mm256_sub_ps(a, b);
        return _mm256_fmadd_ps(difference, difference, sum);
    }
    // Lanes are added in a fixed order: halves, then pairs, then the last two.
    LUMIVOR_AVX2 static float total(Vector sum) {
        __m128 quarter = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
        quarter = _mm_add_ps(quarter, _mm_movehl_ps(quarter, quarter));
        quarter = _mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1));
        return _mm_cvtss_f32(quarter);
    }
};

struct Float64Lanes {
    using Scalar = double;
    using Vector = __m256d;
    static constexpr std::size_t width = 4;

    LUMIVOR_AVX2 static Vector zero() { return _mm256_setzero_pd(); }
    LUMIVOR_AVX2 static Vector load(const double* at) { return _mm256_loadu_pd(at); }
    LUMIVOR_AVX2 static __m256i tail_mask(std::size_t count) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)),
                                  _mm256_setr_epi64x(0, 1, 2, 3));
    }
    LUMIVOR_AVX2 static Vector load_tail(const double* at, __m256i mask) {
        return _mm256_maskload_pd(at, mask);
    }
    LUMIVOR_AVX2 static Vector add_square_of_difference(Vector sum, Vector a, Vector b) {
        const Vector difference = _mm256_sub_pd(a, b);
        return _mm256_fmadd_pd(difference, difference, sum);
    }
    // Summed in double precision, then rounded once to single precision.
    LUMIVOR_AVX2 static float total(Vector sum) {
        const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(sum), _mm256_extractf128_pd(sum, 1));
        return static_cast<float>(_mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half))));
    }
};

// Pins a loaded vector to a register. Left alone, GCC folds the load into every subtraction
// that uses it, so a tile of several embeddings loads each centre once per embedding and runs
// out of load ports.
template <typename Vector>
LUMIVOR_AVX2 Vector in_register(Vector value) {
    asm("" : "+x"(value));
    return value;
}

// Squared distances between `Rows` embeddings and `Cols` consecutive centres. Each pair has one
// accumulator that takes the dimensions in order, a vector at a time, so its value does not
// depend on the tile it was computed in: a batch gives exactly what single embeddings give.
template <typename Lanes, int Rows, int Cols>
LUMIVOR_AVX2 void tile_distances(const typename Lanes::Scalar* const (&rows)[Rows],
                                 const typename Lanes::Scalar* centres, std::size_t dim,
                                 float (&out)[Rows][Cols]) {
    using Vector = typename Lanes::Vector;
    Vector sums[Rows][Cols];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < Cols; ++c) {
            sums[r][c] = Lanes::zero();
        }
    }
    std::size_t k = 0;
    for (; k + Lanes::width <= dim; k += Lanes::width) {
        Vector embedding[Rows];
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
            embedding[r] = Lanes::load(rows[r] + k);
            if constexpr (Rows > 1) {
                embedding[r] = in_register(embedding[r]);
            }
        }
#pragma GCC unroll 16
        for (int c = 0; c < Cols; ++c) {
            Vector centre = Lanes::load(centres + static_cast<std::size_t>(c) * dim + k);
            if constexpr (Rows > 1) {
                centre = in_register(centre);
            }
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                sums[r][c] = Lanes::add_square_of_difference(sums[r][c], embedding[r], centre);
            }
        }
    }
    if (k < dim) {
        // Masked-off lanes load as zero on both sides and add nothing.
        const __m256i mask = Lanes::tail_mask(dim - k);
#pragma GCC unroll 16
        for (int c = 0; c < Cols; ++c) {
            const Vector centre =
                Lanes::load_tail(centres + static_cast<std::size_t>(c) * dim + k, mask);
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                sums[r][c] = Lanes::add_square_of_difference(
                    sums[r][c], Lanes::load_tail(rows[r] + k, mask), centre);
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < Cols; ++c) {
            out[r][c] = Lanes::total(sums[r][c]);
        }
    }
}

// Offers `Cols` consecutive centres, starting at centre `first`, to `Rows` embeddings.
template <typename Lanes, int Rows, int Cols>
LUMIVOR_AVX2 void offer_tile(const typename Lanes::Scalar* const (&rows)[Rows],
                             const typename Lanes::Scalar* centres, std::int32_t first,
                             std::size_t dim, NearestCentre<typename Lanes::Scalar>* nearest) {
    using Scalar = typename Lanes::Scalar;
    float squared[Rows][Cols];
    tile_distances<Lanes, Rows, Cols>(rows, centres + static_cast<std::size_t>(first) * dim, dim,
                                      squared);
    for (int r = 0; r < Rows; ++r) {
        for (int c = 0; c < Cols; ++c) {
            nearest[r].offer(first + c, static_cast<Scalar>(squared[r][c]));
        }
    }
}

// Offers the last `count` (fewer than `Cols`) centres in one tile, so that they too are
// computed side by side rather than one slow dependency chain after another.
template <typename Lanes, int Rows, int Cols>
LUMIVOR_AVX2 void offer_remainder(const typename Lanes::Scalar* const (&rows)[Rows],
                                  const typename Lanes::Scalar* centres, std::int32_t first,
                                  std::int32_t count, std::size_t dim,
                                  NearestCentre<typename Lanes::Scalar>* nearest) {
    if constexpr (Cols > 1) {
        if (count == Cols - 1) {
            offer_tile<Lanes, Rows, Cols - 1>(rows, centres, first, dim, nearest);
        } else {
            offer_remainder<Lanes, Rows, Cols - 1>(rows, centres, first, count, dim, nearest);
        }
    }
}

// Offers centres [first, last) to `Rows` embeddings, `Cols` centres per tile.
template <typename Lanes, int Rows, int Cols>
LUMIVOR_AVX2 void scan_range(const typename Lanes::Scalar* const (&rows)[Rows],
                             const typename Lanes::Scalar* centres, std::int32_t first,
                             std::int32_t last, std::size_t dim,
                             NearestCentre<typename Lanes::Scalar>* nearest) {
    std::int32_t c = first;
    for (; c + Cols <= last; c += Cols) {
        offer_tile<Lanes, Rows, Cols>(rows, centres, c, dim, nearest);
    }
    offer_remainder<Lanes, Rows, Cols>(rows, centres, c, last - c, dim, nearest);
}

// Offers `Cols` consecutive centres from `centre` on to embeddings [first, last), `Rows` at a
// time, the last few in a shorter tile.
template <typename Lanes, int Cols, int Rows = 3>
LUMIVOR_AVX2 void offer_to_rows(const typename Lanes::Scalar* embeddings, std::size_t first,
                                std::size_t last, const typename Lanes::Scalar* centres,
                                std::int32_t centre, std::size_t dim,
                                NearestCentre<typename Lanes::Scalar>* nearest) {
    using Scalar = typename Lanes::Scalar;
    std::size_t r = first;
    for (; r + Rows <= last; r += Rows) {
        const Scalar* rows[Rows];
        for (int i = 0; i < Rows; ++i) {
            rows[i] = embeddings + (r + static_cast<std::size_t>(i)) * dim;
        }
        offer_tile<Lanes, Rows, Cols>(rows, centres, centre, dim, nearest + r);
    }
    if constexpr (Rows > 1) {
        if (r < last) {
            offer_to_rows<Lanes, Cols, Rows - 1>(embeddings, r, last, centres, centre, dim,
                                                 nearest);
        }
    }
}

// offer_to_rows() of the last `count` (fewer than `Cols`) centres, as one narrower tile.
template <typename Lanes, int Cols>
LUMIVOR_AVX2 void offer_remainder_to_rows(const typename Lanes::Scalar* embeddings,
                                          std::size_t first, std::size_t last,
                                          const typename Lanes::Scalar* centres,
                                          std::int32_t centre, std::int32_t count, std::size_t dim,
                                          NearestCentre<typename Lanes::Scalar>* nearest) {
    if constexpr (Cols > 1) {
        if (count == Cols - 1) {
            offer_to_rows<Lanes, Cols - 1>(embeddings, first, last, centres, centre, dim, nearest);
        } else {
            offer_remainder_to_rows<Lanes, Cols - 1>(embeddings, first, last, centres, centre,
                                                     count, dim, nearest);
        }
    }
}

// A single embedding streams every centre once, eight at a time. A batch works like a matrix
// product: unless all the centres fit in L2, a block of embeddings small enough to stay there
// meets a few centres at a time, which stay in L1 while the embeddings of the block pass over
// them, a few at a time.
template <typename Lanes>
LUMIVOR_AVX2 void scan(const typename Lanes::Scalar* embeddings, std::size_t n_embeddings,
                       const typename Lanes::Scalar* centres, std::int32_t n_centres,
                       std::size_t dim, NearestCentre<typename Lanes::Scalar>* nearest) {
    using Scalar = typename Lanes::Scalar;
    if (n_embeddings == 1) {
        const Scalar* const rows[1] = {embeddings};
        scan_range<Lanes, 1, 8>(rows, centres, 0, n_centres, dim, nearest);
        return;
    }
    constexpr std::size_t block_bytes = 256 * 1024;
    // Three embeddings by three centres: nine accumulators, six loads per vector of each, and
    // no spills (measured best of the shapes that fit the sixteen registers).
    constexpr int tile = 3;
    const std::size_t row_bytes = std::max<std::size_t>(dim, 1) * sizeof(Scalar);
    if (static_cast<std::size_t>(n_centres) * row_bytes <= block_bytes) {
        // All the centres stay in L2: each few embeddings pass over all of them in turn.
        std::size_t r = 0;
        for (; r + tile <= n_embeddings; r += tile) {
            const Scalar* const rows[tile] = {embeddings + r * dim, embeddings + (r + 1) * dim,
                                              embeddings + (r + 2) * dim};
            scan_range<Lanes, tile, tile>(rows, centres, 0, n_centres, dim, nearest + r);
        }
        for (; r < n_embeddings; ++r) {
            const Scalar* const rows[1] = {embeddings + r * dim};
            scan_range<Lanes, 1, 8>(rows, centres, 0, n_centres, dim, nearest + r);
        }
        return;
    }
    const std::size_t block = std::max<std::size_t>(tile, block_bytes / row_bytes);
    for (std::size_t first = 0; first < n_embeddings; first += block) {
        const std::size_t last = first + std::min(block, n_embeddings - first);
        std::int32_t centre = 0;
        for (; centre + tile <= n_centres; centre += tile) {
            offer_to_rows<Lanes, tile>(embeddings, first, last, centres, centre, dim, nearest);
        }
        offer_remainder_to_rows<Lanes, tile>(embeddings, first, last, centres, centre,
                                             n_centres - centre, dim, nearest);
    }
}

// ---- The batch's product pass ----------------------------------------------------------------
//
// Matrix-product tools expand |e - c|^2 into |e|^2 - 2 e.c + |c|^2, one multiply-add per
// element instead of a subtraction and a multiply-add, but the expansion cancels when e and c
// are close, so it is not our distance. Here it only chooses candidates. With e' and c' the
// embedding and centre rounded to single precision (unchanged for float), the approximation
//     a = (fl(|e'|^2) + fl(|c'|^2)) - 2 fl(e'.c')
// is computed in single precision (u = 2^-24), every sum of d products in some order, so each
// of the three terms is off by at most gamma_d = d u / (1 - d u) times |e'|^2, |c'|^2 and
// 2 |e'| |c'| (Cauchy-Schwarz), and the two additions by at most 2 u (1 + gamma_d) S' with
// S' = (|e'| + |c'|)^2. Rounding to single precision moves |e - c|^2 by at most
// 2 u (|e| + |c|) |e - c| + u^2 (|e| + |c|)^2 <= 3 u S. The distance that decides, d^ (the sum
// of squared differences accumulated in T and rounded to single precision, as a single route
// computes it), is within (gamma_{d+2}(T) + u) D of the true D = |e - c|^2 <= S. Altogether
// |a - d^| <= (2 d + 12) u S for d u < 1/100 (d <= 2^17), and with S estimated as (fl(|e'|) +
// fl(|c'|))^2 (within a factor 1 + (d + 4) u of S), the bound
//     eps = 2 (2 d + 16) u S~ + (8 d + 64) FLT_MIN
// covers it twice over; the factor two also absorbs the rounding of a - eps and a + eps, and
// the absolute term the underflow of every operation (each at most 2^-150, about 4 d of them).
// It is rigorous only while nothing overflows, so a pair with a non-finite approximation or
// S~ above FLT_MAX / 16 has no bound. A centre can be the nearest (or tie with it) only if
//     a_j - eps_j <= U = min over bounded k of (a_k + eps_k),
// since its d^_j >= a_j - eps_j and the nearest has d^ <= U; the unbounded are kept too. The
// candidates, usually one or two per row, are then offered in index order with d^ summed
// exactly as a single route sums it (see pair_distances()), so the result is bitwise that of a
// single route.
//
// On AMX tiles the product runs in bfloat16, with the rest as above. With e^ and c^ the
// bfloat16 roundings of e' and c' (to nearest, subnormals flushed), every product of two
// bfloat16 numbers is exact in single precision unless it underflows, and the tiles add them
// up in single precision in some order, flushing subnormal results; so the computed P is within
// gamma_d sum |e^_i c^_i| + 2 d t of e^.c^ (t = FLT_MIN). And by Cauchy-Schwarz
//     |e^.c^ - e'.c'| = |e'.(c^ - c') + (e^ - e').c^| <= |e'| |c' - c^| + |e' - e^| |c^|,
// whose norms are computed: |c^| and |c' - c^| once per centre in double precision, rounded up,
// |e' - e^| as each row is rounded. This is the rounding that actually happened: about 0.4 v
// |e'| |c'| (v = 2^-8), against v |e'| |c'| at worst. With sum |e^_i c^_i| <= (1 + v)^2 S'/4,
//     2 |P - e'.c'| <= 2 (|e'| |c' - c^| + |e' - e^| |c^|) + d u S' + 4 d t,
// which, added to the bound of the single-precision case (which already counts a single-
// precision product), gives |a - d^| <= 2 (|e'| |c' - c^| + |e' - e^| |c^|) + (3 d + 12) u S
// + 4 d t + (underflow as before), and
//     eps = (1 + 2^-6) (2 (|e'| |c' - c^| + |e' - e^| |c^|) + (3 d + 16) u S~)
//           + (16 d + 64) FLT_MIN
// covers it: the factor 1 + 2^-6 takes in the computed norms (each within a relative
// (d + 4) u <= 2^-9 for d <= 2^15; underflow in their sums costs less than the other terms),
// S~ and the rounding of eps itself, the extra 4 u S the rounding of a - eps and a + eps. The
// window is still wider than in single precision (about 0.002 S against 0.0007 S for d =
// 3072), so a row has a few more candidates (4 on average among 4096 random centres of 3072
// dimensions, at most about 25); RowCandidates holds 128 before the row falls back to a full
// scan.
//
// With 16-bit integers (for CPUs without AMX: on AVX2 a vpmaddwd multiplies and pairs sixteen
// products, twice what a single-precision FMA does) e' and c' are scaled by powers of two 2^k
// and 2^j (integer_scale(): norms below 40000, values within 32000) and rounded to integers
// q and p, standing for e^ = 2^-k q and c^ = 2^-j p. Their dot product q.p is exact in 32 bits,
// every partial sum being at most |q| |p| < 2^31, and P = fl(q.p) 2^-(k+j) rounds once (k and j
// within [-60, 60], so the power of two is a normal number), so |P - e^.c^| <= u |e^| |c^|, less
// than the bfloat16 product's error, and the rest is the bfloat16 bound with these roundings:
// |c^| and |c' - c^| per centre in double precision, rounded up, and |e' - e^| per row from
// differences that are exact in the scaled domain, summed in single precision. The rounding is
// absolute here, at most sqrt(d) / 2 units of 2^-k, about 2^-12 |e'| for d = 1536 against
// bfloat16's 0.4 2^-8: a row keeps one or two candidates. Vectors too small for k <= 60 round
// coarsely (their bound grows with their actual rounding, and so do their candidates); too
// large or not finite, they are rounded to zeros and have no bound, their S~ overflowing.

constexpr std::size_t product_rows = 6;          // rows of the 256-bit product tile
constexpr std::size_t product_block_rows = 192;  // rows whose slices of dimensions stay in L2
constexpr std::size_t product_depth = 64;        // dimensions per pass: three groups' in L1
constexpr std::size_t product_block_groups = 18; // groups whose products are held at a time
constexpr std::size_t product_capacity = 128;    // candidates held per row before a full scan

// The candidates of one row: the least upper bound U so far and the centres whose lower bound
// was within it when seen (a later, smaller U may rule some out again).
struct RowCandidates {
    float upper = std::numeric_limits<float>::infinity();
    std::uint32_t count = 0;
    bool overflowed = false;
    std::int32_t index[product_capacity];
    float lower[product_capacity];

    void add(std::int32_t centre, float lower_bound) {
        if (count == product_capacity) {
            prune();
            if (count == product_capacity) {
                overflowed = true;
                return;
            }
        }
        index[count] = centre;
        lower[count] = lower_bound;
        ++count;
    }
    void prune() {
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (lower[i] <= upper) {
                index[kept] = index[i];
                lower[kept] = lower[i];
                ++kept;
            }
        }
        count = kept;
    }
};

// Dot products of `Rows` embeddings (`rows`, single precision) with the 16 centres of a group
// over dimensions [from, from + depth), added to `out` (row stride `stride`) unless `first`.
// Each product is one running sum in dimension order, as the bound above assumes.
template <int Rows>
LUMIVOR_AVX2 void product_tile(const float* const* rows, const float* group, std::size_t from,
                               std::size_t depth, float* out, std::size_t stride, bool first) {
    __m256 sums[Rows][2];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        float* at = out + static_cast<std::size_t>(r) * stride;
        sums[r][0] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(at);
        sums[r][1] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(at + 8);
    }
    const float* column = group + from * product_group;
    for (std::size_t k = 0; k < depth; ++k) {
        const __m256 low = _mm256_loadu_ps(column + k * product_group);
        const __m256 high = _mm256_loadu_ps(column + k * product_group + 8);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m256 value = _mm256_broadcast_ss(rows[r] + from + k);
            sums[r][0] = _mm256_fmadd_ps(value, low, sums[r][0]);
            sums[r][1] = _mm256_fmadd_ps(value, high, sums[r][1]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        float* at = out + static_cast<std::size_t>(r) * stride;
        _mm256_storeu_ps(at, sums[r][0]);
        _mm256_storeu_ps(at + 8, sums[r][1]);
    }
}

template <int Rows = static_cast<int>(product_rows)>
LUMIVOR_AVX2 void product_tile_of(std::size_t count, const float* const* rows, const float* group,
                                  std::size_t from, std::size_t depth, float* out,
                                  std::size_t stride, bool first) {
    if (count == static_cast<std::size_t>(Rows)) {
        product_tile<Rows>(rows, group, from, depth, out, stride, first);
    } else if constexpr (Rows > 1) {
        product_tile_of<Rows - 1>(count, rows, group, from, depth, out, stride, first);
    }
}

// Rows per tile of the 512-bit product, which reads them packed: each tile of `packed_rows`
// rows dimension by dimension with its rows side by side (zeros for rows past the last), so
// that a tile's slice is one contiguous run. Read in place, rows a power-of-two multiple of
// cache lines apart (1536 dimensions) map to a few cache sets and evict one another.
constexpr std::size_t packed_rows = 8;

LUMIVOR_AVX2 void transpose_eight(const float* const* rows, std::size_t k, float* out) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_loadu_ps(rows[i] + k);
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    _mm256_storeu_ps(out + 0 * packed_rows, _mm256_permute2f128_ps(s0, s4, 0x20));
    _mm256_storeu_ps(out + 1 * packed_rows, _mm256_permute2f128_ps(s1, s5, 0x20));
    _mm256_storeu_ps(out + 2 * packed_rows, _mm256_permute2f128_ps(s2, s6, 0x20));
    _mm256_storeu_ps(out + 3 * packed_rows, _mm256_permute2f128_ps(s3, s7, 0x20));
    _mm256_storeu_ps(out + 4 * packed_rows, _mm256_permute2f128_ps(s0, s4, 0x31));
    _mm256_storeu_ps(out + 5 * packed_rows, _mm256_permute2f128_ps(s1, s5, 0x31));
    _mm256_storeu_ps(out + 6 * packed_rows, _mm256_permute2f128_ps(s2, s6, 0x31));
    _mm256_storeu_ps(out + 7 * packed_rows, _mm256_permute2f128_ps(s3, s7, 0x31));
}

LUMIVOR_AVX2 void pack_rows(const float* const* rows, std::size_t count, std::size_t dim,
                            float* packed) {
    for (std::size_t first = 0; first < count; first += packed_rows) {
        const float* const* tile = rows + first;
        const std::size_t present = std::min(packed_rows, count - first);
        float* out = packed + first * dim;
        std::size_t k = 0;
        if (present == packed_rows) {
            for (; k + 8 <= dim; k += 8) {
                transpose_eight(tile, k, out + k * packed_rows);
            }
        }
        for (; k < dim; ++k) {
            for (std::size_t r = 0; r < packed_rows; ++r) {
                out[k * packed_rows + r] = r < present ? tile[r][k] : 0.0f;
            }
        }
    }
}

// product_tile() with 512-bit vectors, for CPUs with AVX-512F: twice the multiply-adds per
// instruction, and registers for a packed tile of eight rows by up to three groups (24 sums,
// 11 loads per 24 multiply-adds).
template <int Rows, int Groups>
LUMIVOR_AVX512 void product_tile_512(const float* tile, const float* group,
                                     std::size_t group_stride, std::size_t from, std::size_t depth,
                                     float* out, std::size_t stride, bool first) {
    __m512 sums[Rows][Groups];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 3
        for (int g = 0; g < Groups; ++g) {
            const float* at = out + static_cast<std::size_t>(r) * stride +
                              static_cast<std::size_t>(g) * product_group;
            sums[r][g] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(at);
        }
    }
    const float* column = group + from * product_group;
    for (std::size_t k = 0; k < depth; ++k) {
        __m512 centres[Groups];
#pragma GCC unroll 3
        for (int g = 0; g < Groups; ++g) {
            centres[g] = _mm512_loadu_ps(column + static_cast<std::size_t>(g) * group_stride +
                                         k * product_group);
        }
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            const __m512 value = _mm512_set1_ps(tile[(from + k) * packed_rows + r]);
#pragma GCC unroll 3
            for (int g = 0; g < Groups; ++g) {
                sums[r][g] = _mm512_fmadd_ps(value, centres[g], sums[r][g]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 3
        for (int g = 0; g < Groups; ++g) {
            _mm512_storeu_ps(out + static_cast<std::size_t>(r) * stride +
                                 static_cast<std::size_t>(g) * product_group,
                             sums[r][g]);
        }
    }
}

template <int Groups, int Rows = 8>
LUMIVOR_AVX512 void product_tile_512_of(std::size_t count, const float* tile, const float* group,
                                        std::size_t group_stride, std::size_t from,
                                        std::size_t depth, float* out, std::size_t stride,
                                        bool first) {
    if (count == static_cast<std::size_t>(Rows)) {
        product_tile_512<Rows, Groups>(tile, group, group_stride, from, depth, out, stride, first);
    } else if constexpr (Rows > 1) {
        product_tile_512_of<Groups, Rows - 1>(count, tile, group, group_stride, from, depth, out,
                                              stride, first);
    }
}

// Dot products of rows [0, count) with `groups` consecutive groups of centres starting at
// `values`, into `products` (row stride `stride`), a slice of dimensions at a time so that the
// slices of the groups in use stay in L1 while every row passes over them.
LUMIVOR_AVX2 void block_products(const float* const* rows, std::size_t count, const float* values,
                                 std::size_t groups, std::size_t dim, float* products,
                                 std::size_t stride) {
    const std::size_t group_stride = dim * product_group;
    for (std::size_t from = 0; from < dim; from += product_depth) {
        const std::size_t depth = std::min(product_depth, dim - from);
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t r = 0; r < count; r += product_rows) {
                product_tile_of(std::min(product_rows, count - r), rows + r,
                                values + g * group_stride, from, depth,
                                products + r * stride + g * product_group, stride, from == 0);
            }
        }
    }
}

LUMIVOR_AVX512 void block_products_512(const float* packed, std::size_t count, const float* values,
                                       std::size_t groups, std::size_t dim, float* products,
                                       std::size_t stride) {
    constexpr std::size_t tile_rows = packed_rows;
    const std::size_t group_stride = dim * product_group;
    for (std::size_t from = 0; from < dim; from += product_depth) {
        const std::size_t depth = std::min(product_depth, dim - from);
        for (std::size_t g = 0, width = 3; g < groups; g += width) {
            // Three groups a tile; a lone last group would make a tile of 8 multiply-adds per
            // 9 loads, so the last four go as two and two.
            width = groups - g == 4 ? 2 : std::min<std::size_t>(3, groups - g);
            for (std::size_t r = 0; r < count; r += tile_rows) {
                const std::size_t tile = std::min(tile_rows, count - r);
                float* out = products + r * stride + g * product_group;
                const float* at = values + g * group_stride;
                const float* rows = packed + r * dim;
                if (width == 3) {
                    product_tile_512_of<3>(tile, rows, at, group_stride, from, depth, out, stride,
                                           from == 0);
                } else if (width == 2) {
                    product_tile_512_of<2>(tile, rows, at, group_stride, from, depth, out, stride,
                                           from == 0);
                } else {
                    product_tile_512_of<1>(tile, rows, at, group_stride, from, depth, out, stride,
                                           from == 0);
                }
            }
        }
    }
}

constexpr std::size_t integer_rows = 5;         // rows of the integer product tile
constexpr std::size_t integer_depth = 256;      // dimensions per pass: a group's 8 KB in L1
constexpr std::size_t integer_block_rows = 40;  // rows per block over few centres
constexpr std::size_t scale_prefetch_tiles = 8; // tiles over which a row to scale arrives

// Cache lines to prefetch while a tile runs: `count` of them from `first` on.
struct Lines {
    const char* first = nullptr;
    std::size_t count = 0;
};

// Adds the products of dimensions [begin, end) (both even) of integer_tile() to `sums`, two
// dimensions of the group's centres at a time: 64 bytes, each centre's pair side by side.
// Inlined, so that the sums stay in registers.
template <int Rows, int Halves>
LUMIVOR_AVX2 __attribute__((always_inline)) inline void
integer_steps(const std::int16_t* rows, std::size_t width, const std::int16_t* group,
              std::size_t begin, std::size_t end, __m256i (&sums)[Rows][Halves]) {
    for (std::size_t k = begin; k < end; k += 2) {
        const auto* pair = reinterpret_cast<const __m256i*>(group + k * product_group);
        __m256i centres[Halves];
#pragma GCC unroll 2
        for (int h = 0; h < Halves; ++h) {
            centres[h] = _mm256_loadu_si256(pair + h);
        }
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            std::int32_t both = 0;
            std::memcpy(&both, rows + static_cast<std::size_t>(r) * width + k, sizeof(both));
            const __m256i values = _mm256_set1_epi32(both);
#pragma GCC unroll 2
            for (int h = 0; h < Halves; ++h) {
                sums[r][h] = _mm256_add_epi32(sums[r][h], _mm256_madd_epi16(values, centres[h]));
            }
        }
    }
}

// Dot products of `Rows` integer rows (`width` apart from `rows`) with the first 8 `Halves`
// centres of a group (all 16, or the first 8 of a last group that has no more) over dimensions
// [from, from + depth) (both even), added to `out` (row stride `stride`) unless `first`. Each
// 32-bit lane holds one centre; its sums stay exact (see the bound above). The `ahead` lines
// are prefetched a few at a time along the way: all at once, they would fill the queue of
// misses and stall the tile.
template <int Rows, int Halves>
LUMIVOR_AVX2 void integer_tile(const std::int16_t* rows, std::size_t width,
                               const std::int16_t* group, std::size_t from, std::size_t depth,
                               std::int32_t* out, std::size_t stride, bool first, Lines ahead) {
    constexpr std::size_t stretch = 32; // dimensions between two prefetches
    __m256i sums[Rows][Halves];
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        auto* at = reinterpret_cast<__m256i*>(out + static_cast<std::size_t>(r) * stride);
#pragma GCC unroll 2
        for (int h = 0; h < Halves; ++h) {
            sums[r][h] = first ? _mm256_setzero_si256() : _mm256_loadu_si256(at + h);
        }
    }
    if (ahead.count == 0) {
        // Most tiles over many centres prefetch nothing: one loop, which over 1000 centres
        // took a few percent less time than the split one.
        integer_steps<Rows, Halves>(rows, width, group, from, from + depth, sums);
    } else {
        const std::size_t stretches = (depth + stretch - 1) / stretch;
        const std::size_t per_stretch = (ahead.count + stretches - 1) / stretches;
        const char* line = ahead.first;
        const char* const last = ahead.first + ahead.count * 64;
        for (std::size_t k = from, end = from + depth; k < end; k += stretch) {
            integer_steps<Rows, Halves>(rows, width, group, k, std::min(end, k + stretch), sums);
            for (std::size_t i = 0; i < per_stretch && line < last; ++i, line += 64) {
                _mm_prefetch(line, _MM_HINT_T0);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        auto* at = reinterpret_cast<__m256i*>(out + static_cast<std::size_t>(r) * stride);
#pragma GCC unroll 2
        for (int h = 0; h < Halves; ++h) {
            _mm256_storeu_si256(at + h, sums[r][h]);
        }
    }
}

template <int Halves, int Rows = static_cast<int>(integer_rows)>
LUMIVOR_AVX2 void integer_tile_of(std::size_t count, const std::int16_t* rows, std::size_t width,
                                  const std::int16_t* group, std::size_t from, std::size_t depth,
                                  std::int32_t* out, std::size_t stride, bool first, Lines ahead) {
    if (count == static_cast<std::size_t>(Rows)) {
        integer_tile<Rows, Halves>(rows, width, group, from, depth, out, stride, first, ahead);
    } else if constexpr (Rows > 1) {
        integer_tile_of<Halves, Rows - 1>(count, rows, width, group, from, depth, out, stride,
                                          first, ahead);
    }
}

// The tiles block_products_int16() runs for `count` rows of `width` values and `groups` groups.
std::size_t integer_tiles(std::size_t count, std::size_t width, std::size_t groups) {
    return (width + integer_depth - 1) / integer_depth * groups *
           ((count + integer_rows - 1) / integer_rows);
}

// block_products() in 16-bit integers: rows [0, count) of `rows` (`width` values each) with
// the `centres` centres of `values` (in groups, the last padded), into exact 32-bit sums
// `sums`, then P = fl(q.p) 2^-(k+j) into `products` (both row stride `stride`), 2^-k from
// `row_units` and 2^-j from `centre_units`; lanes past the last eight with a centre are left
// as they are. Prefetches `between.ahead()` during each tile and calls `between.step()` after
// it.
template <typename Between>
LUMIVOR_AVX2 void block_products_int16(const std::int16_t* rows, std::size_t count,
                                       std::size_t width, const std::int16_t* values,
                                       std::size_t centres, const float* row_units,
                                       const float* centre_units, std::int32_t* sums,
                                       float* products, std::size_t stride, Between& between) {
    const std::size_t group_stride = width * product_group;
    const std::size_t groups = (centres + product_group - 1) / product_group;
    // A last group of eight centres or fewer takes half the multiply-adds: over 100 centres,
    // 104 lanes rather than 112.
    const bool half = centres % product_group != 0 && centres % product_group <= 8;
    for (std::size_t from = 0; from < width; from += integer_depth) {
        const std::size_t depth = std::min(integer_depth, width - from);
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::size_t r = 0; r < count; r += integer_rows) {
                const std::size_t tile = std::min(integer_rows, count - r);
                const std::int16_t* group = values + g * group_stride;
                std::int32_t* out = sums + r * stride + g * product_group;
                if (half && g + 1 == groups) {
                    integer_tile_of<1>(tile, rows + r * width, width, group, from, depth, out,
                                       stride, from == 0, between.ahead());
                } else {
                    integer_tile_of<2>(tile, rows + r * width, width, group, from, depth, out,
                                       stride, from == 0, between.ahead());
                }
                between.step();
            }
        }
    }
    const std::size_t lanes = (centres + 7) / 8 * 8;
    for (std::size_t r = 0; r < count; ++r) {
        const __m256 row_unit = _mm256_set1_ps(row_units[r]);
        for (std::size_t c = 0; c < lanes; c += 8) {
            // 2^-k 2^-j is exact, and so is its product with fl(q.p) unless it overflows.
            const __m256 unit = _mm256_mul_ps(row_unit, _mm256_loadu_ps(centre_units + c));
            const __m256i sum =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + r * stride + c));
            _mm256_storeu_ps(products + r * stride + c,
                             _mm256_mul_ps(_mm256_cvtepi32_ps(sum), unit));
        }
    }
}

// What the bounds of one row's pairs need: fl(|e'|^2), fl(|e'|), and for the bfloat16 product
// fl(|e' - e^|) (see the bound above).
struct RowScale {
    float squared = 0.0f;
    float norm = 0.0f;
    float rounding = 0.0f;
};

// The weights of the bound: of S~, of the bfloat16 term (zero without it) and the absolute.
struct BoundWeights {
    float relative = 0.0f;
    float rounding = 0.0f;
    float absolute = 0.0f;
};

// The bounds of eight consecutive centres, from centre `at` on, for one row.
struct EightBounds {
    __m256 approximate;
    __m256 bound;
    __m256 bounded; // all ones where the bound holds, zero where the pair has none
    __m256 valid;   // all ones for real centres, zero for the padding of the last group
};

// Inlined: it runs for every eight centres of every row, and GCC would rather call it.
LUMIVOR_AVX2 __attribute__((always_inline)) inline EightBounds
eight_bounds(const RowScale& row, const float* dots, const ProductCentres& product, std::size_t at,
             std::size_t remaining, const BoundWeights& weights) {
    EightBounds out;
    const __m256 dot = _mm256_loadu_ps(dots);
    out.approximate =
        _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(row.squared),
                                    _mm256_loadu_ps(product.squared_norms.data() + at)),
                      _mm256_add_ps(dot, dot));
    const __m256 reach =
        _mm256_add_ps(_mm256_set1_ps(row.norm), _mm256_loadu_ps(product.norms.data() + at));
    const __m256 scale = _mm256_mul_ps(reach, reach);
    out.bound = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(weights.relative), scale),
                              _mm256_set1_ps(weights.absolute));
    if (weights.rounding != 0.0f) {
        // |e'| |c' - c^| + |e' - e^| |c^|
        const __m256 rounding =
            _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(row.norm),
                                        _mm256_loadu_ps(product.tile_errors.data() + at)),
                          _mm256_mul_ps(_mm256_set1_ps(row.rounding),
                                        _mm256_loadu_ps(product.tile_norms.data() + at)));
        out.bound =
            _mm256_add_ps(out.bound, _mm256_mul_ps(_mm256_set1_ps(weights.rounding), rounding));
    }
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), out.approximate);
    const __m256 finite = _mm256_cmp_ps(
        magnitude, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
    out.bounded = _mm256_and_ps(
        finite, _mm256_cmp_ps(scale, _mm256_set1_ps(std::numeric_limits<float>::max() / 16.0f),
                              _CMP_LE_OQ));
    const auto lanes = static_cast<int>(std::min<std::size_t>(remaining, 8));
    out.valid = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    return out;
}

LUMIVOR_AVX2 float least_of(__m256 values) {
    __m128 least = _mm_min_ps(_mm256_castps256_ps128(values), _mm256_extractf128_ps(values, 1));
    least = _mm_min_ps(least, _mm_movehl_ps(least, least));
    least = _mm_min_ss(least, _mm_shuffle_ps(least, least, 1));
    return _mm_cvtss_f32(least);
}

// Adds the candidates among centres [begin, end) (their products at `dots`) to one row's:
// eight at a time, first lowering U by their upper bounds, then keeping those whose lower
// bound is within it. U only falls, so every final candidate is kept.
LUMIVOR_AVX2 void add_candidates(RowCandidates& row, const RowScale& scale, const float* dots,
                                 const ProductCentres& product, std::size_t begin, std::size_t end,
                                 const BoundWeights& weights) {
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const std::size_t count = end - begin;
    // The padding of the last group is computed (the norms are padded too) but never offered.
    __m256 upper = _mm256_set1_ps(row.upper);
    for (std::size_t i = 0; i < count; i += 8) {
        const EightBounds b = eight_bounds(scale, dots + i, product, begin + i, count - i, weights);
        const __m256 high = _mm256_add_ps(b.approximate, b.bound);
        upper = _mm256_min_ps(upper,
                              _mm256_blendv_ps(infinity, high, _mm256_and_ps(b.bounded, b.valid)));
    }
    row.upper = least_of(upper);
    upper = _mm256_set1_ps(row.upper);
    for (std::size_t i = 0; i < count; i += 8) {
        const EightBounds b = eight_bounds(scale, dots + i, product, begin + i, count - i, weights);
        const __m256 lower = _mm256_sub_ps(b.approximate, b.bound);
        const __m256 within = _mm256_cmp_ps(lower, upper, _CMP_LE_OQ);
        // Kept: real centres whose lower bound is within U, and those without a bound.
        const __m256 kept =
            _mm256_and_ps(b.valid, _mm256_or_ps(within, _mm256_xor_ps(b.bounded, b.valid)));
        auto mask = static_cast<unsigned>(_mm256_movemask_ps(kept));
        if (mask == 0) {
            continue;
        }
        alignas(32) float lowers[8];
        _mm256_store_ps(lowers, _mm256_blendv_ps(_mm256_sub_ps(_mm256_setzero_ps(), infinity),
                                                 lower, b.bounded));
        while (mask != 0) {
            const int lane = __builtin_ctz(mask);
            mask &= mask - 1;
            row.add(static_cast<std::int32_t>(begin + i + static_cast<std::size_t>(lane)),
                    lowers[lane]);
        }
    }
}

// Squared norm of `dim` single-precision values, in any order (the bound allows any).
LUMIVOR_AVX2 float squared_norm(const float* values, std::size_t dim) {
    __m256 sums[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                      _mm256_setzero_ps()};
    std::size_t k = 0;
    for (; k + 32 <= dim; k += 32) {
        for (int i = 0; i < 4; ++i) {
            const __m256 v = _mm256_loadu_ps(values + k + static_cast<std::size_t>(i) * 8);
            sums[i] = _mm256_fmadd_ps(v, v, sums[i]);
        }
    }
    for (; k + 8 <= dim; k += 8) {
        const __m256 v = _mm256_loadu_ps(values + k);
        sums[0] = _mm256_fmadd_ps(v, v, sums[0]);
    }
    if (k < dim) {
        const __m256 v = _mm256_maskload_ps(values + k, Float32Lanes::tail_mask(dim - k));
        sums[0] = _mm256_fmadd_ps(v, v, sums[0]);
    }
    const __m256 sum =
        _mm256_add_ps(_mm256_add_ps(sums[0], sums[1]), _mm256_add_ps(sums[2], sums[3]));
    return Float32Lanes::total(sum);
}

// Eight values of a row from `k` on in single precision: a float row's as they are, a double
// row's rounded, and stored at `single + k` for a second pass.
LUMIVOR_AVX2 inline __m256 single_eight(const float* row, std::size_t k, float*) {
    return _mm256_loadu_ps(row + k);
}
LUMIVOR_AVX2 inline __m256 single_eight(const double* row, std::size_t k, float* single) {
    const __m256 values =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_loadu_pd(row + k))),
                             _mm256_cvtpd_ps(_mm256_loadu_pd(row + k + 4)), 1);
    _mm256_storeu_ps(single + k, values);
    return values;
}

// int16_row() of a float or double row e (a double row rounded to single precision e' into
// `single`, `dim` values): one pass for the norm and the largest magnitude, one for the
// integers. Each sum runs in several accumulators: the bound takes the norms summed in any
// order, and one chain of multiply-adds would wait on itself at every step.
template <typename Scalar>
LUMIVOR_AVX2 void scale_row_to_int16(const Scalar* row, std::size_t dim, std::size_t width,
                                     float* single, std::int16_t* out, float& squared, float& unit,
                                     float& rounding) {
    // NaN propagates through neither max nor the norm's sum reliably; the norm's finiteness
    // settles it (a NaN or infinite value makes it NaN or infinite).
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 sums[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 largest[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    std::size_t k = 0;
    for (; k + 16 <= dim; k += 16) {
        for (int half = 0; half < 2; ++half) {
            const __m256 v = single_eight(row, k + 8 * static_cast<std::size_t>(half), single);
            sums[half] = _mm256_fmadd_ps(v, v, sums[half]);
            largest[half] = _mm256_max_ps(largest[half], _mm256_andnot_ps(sign, v));
        }
    }
    if (k + 8 <= dim) {
        const __m256 v = single_eight(row, k, single);
        sums[0] = _mm256_fmadd_ps(v, v, sums[0]);
        largest[0] = _mm256_max_ps(largest[0], _mm256_andnot_ps(sign, v));
        k += 8;
    }
    const float* values = single;
    if constexpr (std::is_same_v<Scalar, float>) {
        values = row;
    } else {
        for (std::size_t i = k; i < dim; ++i) {
            single[i] = static_cast<float>(row[i]);
        }
    }
    if (k < dim) {
        // Masked-off lanes load as zero and add nothing.
        const __m256 v = _mm256_maskload_ps(values + k, Float32Lanes::tail_mask(dim - k));
        sums[1] = _mm256_fmadd_ps(v, v, sums[1]);
        largest[1] = _mm256_max_ps(largest[1], _mm256_andnot_ps(sign, v));
    }
    squared = Float32Lanes::total(_mm256_add_ps(sums[0], sums[1]));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(largest[0], largest[1]));
    const float top = *std::max_element(lanes, lanes + 8);
    const auto scale = integer_scale(std::sqrt(squared), top);
    if (!scale) {
        std::fill(out, out + width, std::int16_t{0});
        unit = 1.0f;
        rounding = std::numeric_limits<float>::infinity();
        return;
    }
    const float up = std::ldexp(1.0f, *scale);
    const __m256 factor = _mm256_set1_ps(up);
    __m256 errors[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    k = 0;
    for (; k + 16 <= dim; k += 16) {
        // Scaling by a power of two is exact, and so is the difference from the nearest
        // integer, at most one half.
        const __m256 low = _mm256_mul_ps(_mm256_loadu_ps(values + k), factor);
        const __m256 high = _mm256_mul_ps(_mm256_loadu_ps(values + k + 8), factor);
        const __m256i low_q = _mm256_cvtps_epi32(low);
        const __m256i high_q = _mm256_cvtps_epi32(high);
        const __m256 low_d = _mm256_sub_ps(low, _mm256_cvtepi32_ps(low_q));
        const __m256 high_d = _mm256_sub_ps(high, _mm256_cvtepi32_ps(high_q));
        errors[0] = _mm256_fmadd_ps(low_d, low_d, errors[0]);
        errors[1] = _mm256_fmadd_ps(high_d, high_d, errors[1]);
        // Packing works within 128-bit halves; the permutation puts the halves in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(low_q, high_q), 0xd8));
    }
    float sum = Float32Lanes::total(_mm256_add_ps(errors[0], errors[1]));
    for (; k < dim; ++k) {
        const float value = values[k] * up;
        const float rounded = std::nearbyint(value);
        out[k] = static_cast<std::int16_t>(rounded);
        sum += (value - rounded) * (value - rounded);
    }
    std::fill(out + dim, out + width, std::int16_t{0});
    unit = std::ldexp(1.0f, -*scale);
    rounding = std::sqrt(sum) * unit;
}

// Row `r` of a block in single precision: a float row as it is, a double row rounded into
// its place in `converted` (four values an instruction with AVX, rather than SSE2's two).
template <typename Scalar>
LUMIVOR_AVX2 const float* single_precision_row(const Scalar* row, std::size_t dim,
                                               std::vector<float>& converted, std::size_t r) {
    if constexpr (std::is_same_v<Scalar, float>) {
        (void)dim;
        (void)converted;
        (void)r;
        return row;
    } else {
        float* buffer = converted.data() + r * dim;
        for (std::size_t k = 0; k < dim; ++k) {
            buffer[k] = static_cast<float>(row[k]);
        }
        return buffer;
    }
}

// Makes `buffer` hold at least `size` elements, keeping what it holds beyond that.
template <typename Vector>
void grow(Vector& buffer, std::size_t size) {
    if (buffer.size() < size) {
        buffer.resize(size);
    }
}

// The rows of one block in 16-bit integers (see scale_row_to_int16()), `width` values each,
// with their fl(|e'|^2), 2^-k and fl(|e' - e^|).
struct IntegerRows {
    CacheLineVector<std::int16_t> values;
    float squared[product_block_rows];
    float units[product_block_rows];
    float rounding[product_block_rows];
};

// Scales the rows of the next block to 16-bit integers while the products of the block before
// them run. One core reads memory at about 16 GB/s, so a row of 1536 doubles takes 0.8 us to
// arrive, a third of its products over 100 centres; the products wait on the multipliers, not
// on memory, and hide it. Each row has its share of the tiles of products: during the last few
// but one (at most `scale_prefetch_tiles`) its lines are prefetched, after the last it is
// scaled. Prefetched earlier, over many centres, they would be gone again by then.
template <typename Scalar>
class IntegerRowScaler {
public:
    // Rows [0, count) of `rows` (`dim` apart) into `out`, over about `steps` calls of step().
    LUMIVOR_AVX2 IntegerRowScaler(const Scalar* rows, std::size_t count, std::size_t dim,
                                  std::size_t width, std::size_t steps,
                                  std::vector<float>& converted, IntegerRows& out)
        : rows_(rows), count_(count), dim_(dim), width_(width),
          steps_per_row_(std::max<std::size_t>(1, count == 0 ? 1 : steps / count)),
          converted_(converted), out_(out) {
        grow(out_.values, product_block_rows * width_);
    }

    // The lines to prefetch during the next tile: none, or a share of the next row to scale.
    Lines ahead() const {
        const std::size_t span = std::min(steps_per_row_ - 1, scale_prefetch_tiles);
        const std::size_t start = steps_per_row_ - 1 - span;
        if (scaled_ == count_ || phase_ < start || phase_ == steps_per_row_ - 1) {
            return {};
        }
        const std::size_t lines = lines_of(scaled_);
        const std::size_t from = (phase_ - start) * lines / span;
        const std::size_t to = (phase_ - start + 1) * lines / span;
        return {first_line(scaled_) + from * 64, to - from};
    }

    // After a tile: scales the next row once its share of tiles is done.
    LUMIVOR_AVX2 void step() {
        if (scaled_ < count_ && ++phase_ == steps_per_row_) {
            phase_ = 0;
            scale(scaled_++);
        }
    }

    // Scales the rows the steps left.
    LUMIVOR_AVX2 void finish() {
        while (scaled_ < count_) {
            scale(scaled_++);
        }
    }

private:
    const char* first_line(std::size_t r) const {
        const auto at = reinterpret_cast<std::uintptr_t>(rows_ + r * dim_);
        return reinterpret_cast<const char*>(at & ~std::uintptr_t{63});
    }
    // The lines row `r` touches.
    std::size_t lines_of(std::size_t r) const {
        const auto end = reinterpret_cast<std::uintptr_t>(rows_ + (r + 1) * dim_);
        return (end - reinterpret_cast<std::uintptr_t>(first_line(r)) + 63) / 64;
    }

    LUMIVOR_AVX2 void scale(std::size_t r) {
        scale_row_to_int16(rows_ + r * dim_, dim_, width_, converted_.data(),
                           out_.values.data() + r * width_, out_.squared[r], out_.units[r],
                           out_.rounding[r]);
    }

    const Scalar* rows_;
    std::size_t count_;
    std::size_t dim_;
    std::size_t width_;
    std::size_t steps_per_row_;
    std::vector<float>& converted_;
    IntegerRows& out_;
    std::size_t scaled_ = 0;
    std::size_t phase_ = 0;
};

// Squared distances of `Pairs` (embedding, centre) pairs, each summed exactly as in
// tile_distances(): the pairs come from different rows and candidates, and several chains of
// multiply-adds side by side hide the latency of each.
template <typename Lanes, int Pairs>
LUMIVOR_AVX2 void pair_distances(const typename Lanes::Scalar* const (&rows)[Pairs],
                                 const typename Lanes::Scalar* const (&centres)[Pairs],
                                 std::size_t dim, float (&out)[Pairs]) {
    using Vector = typename Lanes::Vector;
    Vector sums[Pairs];
#pragma GCC unroll 16
    for (int p = 0; p < Pairs; ++p) {
        sums[p] = Lanes::zero();
    }
    std::size_t k = 0;
    for (; k + Lanes::width <= dim; k += Lanes::width) {
#pragma GCC unroll 16
        for (int p = 0; p < Pairs; ++p) {
            sums[p] = Lanes::add_square_of_difference(sums[p], Lanes::load(rows[p] + k),
                                                      Lanes::load(centres[p] + k));
        }
    }
    if (k < dim) {
        const __m256i mask = Lanes::tail_mask(dim - k);
#pragma GCC unroll 16
        for (int p = 0; p < Pairs; ++p) {
            sums[p] = Lanes::add_square_of_difference(sums[p], Lanes::load_tail(rows[p] + k, mask),
                                                      Lanes::load_tail(centres[p] + k, mask));
        }
    }
#pragma GCC unroll 16
    for (int p = 0; p < Pairs; ++p) {
        out[p] = Lanes::total(sums[p]);
    }
}

// Offers the candidates of rows [0, count) of a block (see RowCandidates) to their nearest-
// centre records, each row's in index order, eight (row, centre) pairs at a time; a row whose
// candidates overflowed gets a full scan instead.
template <typename Lanes>
LUMIVOR_AVX2 void offer_candidates(const typename Lanes::Scalar* embeddings, std::size_t count,
                                   const typename Lanes::Scalar* centres, std::int32_t n_centres,
                                   std::size_t dim, const RowCandidates* candidates,
                                   NearestCentre<typename Lanes::Scalar>* nearest) {
    using Scalar = typename Lanes::Scalar;
    constexpr int tile = 8;
    const Scalar* rows[tile];
    const Scalar* columns[tile];
    std::size_t owner[tile];
    std::int32_t chosen[tile];
    int pending = 0;
    const auto flush = [&] {
        // A short tile repeats its last pair, whose offer then changes nothing.
        for (int p = pending; p < tile; ++p) {
            rows[p] = rows[pending - 1];
            columns[p] = columns[pending - 1];
        }
        float squared[tile];
        pair_distances<Lanes, tile>(rows, columns, dim, squared);
        for (int p = 0; p < pending; ++p) {
            nearest[owner[p]].offer(chosen[p], static_cast<Scalar>(squared[p]));
        }
        pending = 0;
    };
    for (std::size_t r = 0; r < count; ++r) {
        const Scalar* embedding = embeddings + r * dim;
        const RowCandidates& row = candidates[r];
        if (row.overflowed) {
            const Scalar* const exact[1] = {embedding};
            scan_range<Lanes, 1, 8>(exact, centres, 0, n_centres, dim, nearest + r);
            continue;
        }
        for (std::uint32_t i = 0; i < row.count; ++i) {
            if (row.lower[i] <= row.upper) {
                rows[pending] = embedding;
                columns[pending] = centres + static_cast<std::size_t>(row.index[i]) * dim;
                owner[pending] = r;
                chosen[pending] = row.index[i];
                if (++pending == tile) {
                    flush();
                }
            }
        }
    }
    if (pending > 0) {
        flush();
    }
}

template <typename Lanes>
LUMIVOR_AVX2 void scan_by_product(const typename Lanes::Scalar* embeddings,
                                  std::size_t n_embeddings, const typename Lanes::Scalar* centres,
                                  std::int32_t n_centres, std::size_t dim,
                                  const ProductCentres& product, ProductKernel kernel,
                                  NearestCentre<typename Lanes::Scalar>* nearest) {
    using Scalar = typename Lanes::Scalar;
    const bool amx = kernel == ProductKernel::amx_bf16;
    const bool wide = kernel == ProductKernel::avx512;
    const bool integer = kernel == ProductKernel::avx2_int16;
    const auto d = static_cast<float>(dim);
    BoundWeights weights;
    if (amx || integer) {
        weights.relative = (1.0f + 0x1p-6f) * (3.0f * d + 16.0f) * 0x1p-24f;
        weights.rounding = 2.0f * (1.0f + 0x1p-6f);
        weights.absolute = (16.0f * d + 64.0f) * std::numeric_limits<float>::min();
    } else {
        weights.relative = 2.0f * (2.0f * d + 16.0f) * 0x1p-24f;
        weights.absolute = (8.0f * d + 64.0f) * std::numeric_limits<float>::min();
    }
    const auto centres_count = static_cast<std::size_t>(n_centres);
    const std::size_t n_groups = (centres_count + product_group - 1) / product_group;
    const std::size_t stride = product_block_groups * product_group;
    // Working memory kept per thread from one batch to the next: allocated anew, these
    // megabytes came fresh from the system on every call, and the page faults of zeroing them
    // made batch times vary by a third from one call to the next.
    thread_local std::vector<float> converted;
    thread_local CacheLineVector<float> products;
    thread_local CacheLineVector<float> packed;
    thread_local CacheLineVector<std::uint16_t> tiled;
    thread_local IntegerRows integer_rows[2];
    thread_local CacheLineVector<std::int32_t> sums;
    thread_local std::vector<RowCandidates> candidates;
    // The integer kernel reads a row's single-precision copy only while scaling it, so one
    // row's room serves the block and the block's copies do not crowd L2.
    grow(converted,
         std::is_same_v<Scalar, float> || amx ? 0 : (integer ? 1 : product_block_rows) * dim);
    grow(products, product_block_rows * stride);
    grow(packed, wide ? product_block_rows * dim : 0);
    grow(tiled, amx ? product_block_rows * product.tile_width : 0);
    grow(sums, integer ? product_block_rows * stride : 0);
    grow(candidates, product_block_rows);
    const float* rows[product_block_rows];
    float squared[product_block_rows];
    float rounding[product_block_rows] = {};
    RowScale scales[product_block_rows];

    // Over few centres (one pass of products), blocks of fewer rows keep more of a block's rows,
    // integers and products in L2 between scaling, products and verification: over 100 centres
    // of 1536 dimensions, batches took about a tenth less time than in blocks of 192 rows.
    const std::size_t block_rows =
        integer && n_groups <= product_block_groups ? integer_block_rows : product_block_rows;
    if (integer) {
        // The first block's rows at once; each next block's while the products of the one
        // before run.
        IntegerRowScaler<Scalar>(embeddings, std::min(block_rows, n_embeddings), dim,
                                 product.integer_width, 0, converted, integer_rows[0])
            .finish();
    }
    for (std::size_t first = 0, block = 0; first < n_embeddings; first += block_rows, ++block) {
        const std::size_t count = std::min(block_rows, n_embeddings - first);
        const std::size_t next = first + count;
        IntegerRows& integers = integer_rows[block % 2];
        IntegerRowScaler<Scalar> next_rows(
            embeddings + next * dim, integer ? std::min(block_rows, n_embeddings - next) : 0, dim,
            product.integer_width, integer_tiles(count, product.integer_width, n_groups), converted,
            integer_rows[(block + 1) % 2]);
        if (amx) {
            bfloat16_rows(embeddings + first * dim, count, dim, product.tile_width, tiled.data(),
                          squared, rounding);
        } else if (integer) {
            std::copy(integers.squared, integers.squared + count, squared);
            std::copy(integers.rounding, integers.rounding + count, rounding);
        } else {
            for (std::size_t r = 0; r < count; ++r) {
                rows[r] = single_precision_row(embeddings + (first + r) * dim, dim, converted, r);
                squared[r] = squared_norm(rows[r], dim);
            }
            if (wide) {
                pack_rows(rows, count, dim, packed.data());
            }
        }
        for (std::size_t r = 0; r < count; ++r) {
            scales[r] = RowScale{squared[r], std::sqrt(squared[r]), rounding[r]};
            candidates[r] = RowCandidates{};
        }
        for (std::size_t group = 0; group < n_groups; group += product_block_groups) {
            const std::size_t groups = std::min(product_block_groups, n_groups - group);
            if (amx) {
                const std::size_t passes =
                    (count + bfloat16_tile_rows - 1) / bfloat16_tile_rows * bfloat16_tile_rows;
                block_products_amx(tiled.data(), passes,
                                   product.tiles.data() +
                                       group * product.tile_width * product_group,
                                   groups, product.tile_width, products.data(), stride);
            } else if (integer) {
                block_products_int16(
                    integers.values.data(), count, product.integer_width,
                    product.integers.data() + group * product.integer_width * product_group,
                    std::min(centres_count - group * product_group, groups * product_group),
                    integers.units, product.integer_units.data() + group * product_group,
                    sums.data(), products.data(), stride, next_rows);
            } else if (wide) {
                block_products_512(packed.data(), count,
                                   product.groups.data() + group * dim * product_group, groups, dim,
                                   products.data(), stride);
            } else {
                block_products(rows, count, product.groups.data() + group * dim * product_group,
                               groups, dim, products.data(), stride);
            }
            const std::size_t begin = group * product_group;
            const std::size_t end = std::min(centres_count, (group + groups) * product_group);
            for (std::size_t r = 0; r < count; ++r) {
                add_candidates(candidates[r], scales[r], products.data() + r * stride, product,
                               begin, end, weights);
            }
        }
        next_rows.finish();
        offer_candidates<Lanes>(embeddings + first * dim, count, centres, n_centres, dim,
                                candidates.data(), nearest + first);
    }
}

// ---- Single double-precision routes through the single-precision centres -------------------
//
// A double route over many centres is bound by memory: it reads twice the bytes of a float
// route. It reads the single-precision copy of the centres instead (the product's groups) and
// sums squared differences there, which gives for each centre an approximation d' of the
// distance D' between the rounded e' and c'. Every term is non-negative, so d' is within
// gamma_{d+3} d' / (1 - gamma_{d+3}) <= (d + 4) u d' of D' (u = 2^-24, d u < 1/100). Rounding
// to single precision moves the distance by at most 3 u S (S = (|e| + |c|)^2, as for the
// product), and the deciding distance d^ (accumulated in double, rounded to single) is within
// 1.01 u D <= 1.01 u S of D. So
//     eps = 2 ((d + 4) u d' + 5 u S~) + (8 d + 64) FLT_MIN
// covers |d' - d^| twice over, S~ estimated from the single-precision norms as above; pairs
// with a non-finite d' or S~ above FLT_MAX / 16 have no bound. The candidates are then chosen
// and offered exactly as in the product pass.

// Squared differences between one single-precision row and `Groups` consecutive groups.
template <int Groups>
LUMIVOR_AVX2 void group_distances(const float* row, const float* group, std::size_t dim,
                                  float* out) {
    // Every loop over the groups unrolled, so that the sums live in registers.
    __m256 sums[Groups][2];
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
        sums[g][0] = _mm256_setzero_ps();
        sums[g][1] = _mm256_setzero_ps();
    }
    const std::size_t group_stride = dim * product_group;
    for (std::size_t k = 0; k < dim; ++k) {
        const __m256 value = _mm256_broadcast_ss(row + k);
#pragma GCC unroll 4
        for (int g = 0; g < Groups; ++g) {
            const float* at =
                group + static_cast<std::size_t>(g) * group_stride + k * product_group;
            const __m256 low = _mm256_sub_ps(value, _mm256_loadu_ps(at));
            const __m256 high = _mm256_sub_ps(value, _mm256_loadu_ps(at + 8));
            sums[g][0] = _mm256_fmadd_ps(low, low, sums[g][0]);
            sums[g][1] = _mm256_fmadd_ps(high, high, sums[g][1]);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
        _mm256_storeu_ps(out + static_cast<std::size_t>(g) * product_group, sums[g][0]);
        _mm256_storeu_ps(out + static_cast<std::size_t>(g) * product_group + 8, sums[g][1]);
    }
}

LUMIVOR_AVX2 void scan_single_through_float(const double* embedding, const double* centres,
                                            std::int32_t n_centres, std::size_t dim,
                                            const ProductCentres& product,
                                            NearestCentre<double>* nearest) {
    constexpr float u = 0x1p-24f;
    const float relative = 2.0f * (static_cast<float>(dim) + 4.0f) * u;
    const float conversion = 10.0f * u;
    const float absolute =
        (8.0f * static_cast<float>(dim) + 64.0f) * std::numeric_limits<float>::min();
    const float largest = std::numeric_limits<float>::max() / 16.0f;
    const double* const exact[1] = {embedding};

    std::vector<float> row(dim);
    for (std::size_t k = 0; k < dim; ++k) {
        row[k] = static_cast<float>(embedding[k]);
    }
    const float norm = std::sqrt(squared_norm(row.data(), dim));
    const auto count = static_cast<std::size_t>(n_centres);
    const std::size_t n_groups = (count + product_group - 1) / product_group;
    std::vector<float> approximate(n_groups * product_group);
    std::size_t g = 0;
    for (; g + 4 <= n_groups; g += 4) {
        group_distances<4>(row.data(), product.groups.data() + g * dim * product_group, dim,
                           approximate.data() + g * product_group);
    }
    // The last few groups side by side too: one at a time, each would wait on its own
    // multiply-adds.
    const float* rest = product.groups.data() + g * dim * product_group;
    float* rest_out = approximate.data() + g * product_group;
    switch (n_groups - g) {
    case 3:
        group_distances<3>(row.data(), rest, dim, rest_out);
        break;
    case 2:
        group_distances<2>(row.data(), rest, dim, rest_out);
        break;
    case 1:
        group_distances<1>(row.data(), rest, dim, rest_out);
        break;
    default:
        break;
    }

    RowCandidates candidates;
    float upper = std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < count; ++c) {
        const float reach = norm + product.norms[c];
        const float scale = reach * reach;
        const float value = approximate[c];
        if (std::isfinite(value) && scale <= largest) {
            upper = std::min(upper, value + (relative * value + conversion * scale + absolute));
        }
    }
    candidates.upper = upper;
    for (std::size_t c = 0; c < count; ++c) {
        const float reach = norm + product.norms[c];
        const float scale = reach * reach;
        const float value = approximate[c];
        if (std::isfinite(value) && scale <= largest) {
            const float lower = value - (relative * value + conversion * scale + absolute);
            if (lower <= upper) {
                candidates.add(static_cast<std::int32_t>(c), lower);
            }
        } else {
            candidates.add(static_cast<std::int32_t>(c), -std::numeric_limits<float>::infinity());
        }
        if (candidates.overflowed) {
            scan_range<Float64Lanes, 1, 8>(exact, centres, 0, n_centres, dim, nearest);
            return;
        }
    }
    for (std::uint32_t i = 0; i < candidates.count; ++i) {
        if (candidates.lower[i] <= candidates.upper) {
            offer_tile<Float64Lanes, 1, 1>(exact, centres, candidates.index[i], dim, nearest);
        }
    }
}

} // namespace

bool cpu_has_avx512f() {
    return __builtin_cpu_supports("avx512f");
}

bool cpu_has_avx2_fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

ProductKernel best_product_kernel(std::size_t dim) {
    if (dim <= amx_bfloat16_max_dim && cpu_has_amx_bf16()) {
        return ProductKernel::amx_bf16;
    }
    if (cpu_has_avx512f()) {
        return ProductKernel::avx512;
    }
    return dim <= amx_bfloat16_max_dim ? ProductKernel::avx2_int16 : ProductKernel::avx2;
}

std::optional<int> integer_scale(double norm, double largest) {
    if (!(std::isfinite(norm) && std::isfinite(largest))) {
        return std::nullopt;
    }
    constexpr int most = 60;
    if (norm == 0.0) {
        return most;
    }
    // 2^k at most the target: ilogb is the floor of the base-two logarithm.
    const double target = std::min(40000.0 / norm, largest > 0.0 ? 32000.0 / largest : 1e300);
    const int scale = std::min(std::ilogb(target), most);
    if (scale < -most) {
        return std::nullopt;
    }
    return scale;
}

LUMIVOR_AVX2 void int16_row(const float* row, std::size_t dim, std::size_t width, std::int16_t* out,
                            float* squared, float* unit, float* rounding) {
    scale_row_to_int16(row, dim, width, nullptr, out, *squared, *unit, *rounding);
}

LUMIVOR_AVX2 void scan_centres_avx2(const float* embeddings, std::size_t n_embeddings,
                                    const float* centres, std::int32_t n_centres, std::size_t dim,
                                    NearestCentre<float>* nearest) {
    scan<Float32Lanes>(embeddings, n_embeddings, centres, n_centres, dim, nearest);
}

LUMIVOR_AVX2 void scan_centres_avx2(const double* embeddings, std::size_t n_embeddings,
                                    const double* centres, std::int32_t n_centres, std::size_t dim,
                                    NearestCentre<double>* nearest) {
    scan<Float64Lanes>(embeddings, n_embeddings, centres, n_centres, dim, nearest);
}

namespace {

// A norm computed in double precision, rounded up to single: it only enters bounds.
float norm_above(double squared) {
    return std::nextafter(static_cast<float>(std::sqrt(squared)),
                          std::numeric_limits<float>::infinity());
}

// Centre `c` in 16-bit integers (see ProductCentres::integers), with |c^| and |c' - c^|.
template <typename T>
void integer_centre(const T* centre, std::size_t dim, double norm, ProductCentres& product,
                    std::size_t c) {
    double largest = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        largest = std::max(largest, std::fabs(static_cast<double>(static_cast<float>(centre[k]))));
    }
    const auto scale = integer_scale(norm, largest);
    const std::size_t group = c / product_group;
    const std::size_t lane = c % product_group;
    if (!scale) {
        // Rounded to zeros; its pairs have no bound (see integer_scale()).
        product.integer_units[c] = 1.0f;
        product.tile_norms[c] = 0.0f;
        product.tile_errors[c] = std::numeric_limits<float>::infinity();
        return;
    }
    double rounded_sum = 0.0;
    double error_sum = 0.0;
    const double up = std::ldexp(1.0, *scale);
    const double down = std::ldexp(1.0, -*scale);
    for (std::size_t k = 0; k < dim; ++k) {
        const auto value = static_cast<double>(static_cast<float>(centre[k]));
        // Exact in double: a float times a power of two, its nearest integer, and their
        // difference; so are the value c^ stands for and its difference from c'.
        const double integer = std::nearbyint(value * up);
        product.integers[(group * product.integer_width + k - k % 2) * product_group + 2 * lane +
                         k % 2] = static_cast<std::int16_t>(integer);
        const double stands_for = integer * down;
        rounded_sum += stands_for * stands_for;
        error_sum += (value - stands_for) * (value - stands_for);
    }
    product.integer_units[c] = std::ldexp(1.0f, -*scale);
    product.tile_norms[c] = norm_above(rounded_sum);
    product.tile_errors[c] = norm_above(error_sum);
}

} // namespace

template <typename T>
ProductCentres product_centres(const T* centres, std::int32_t n_centres, std::size_t dim,
                               ProductKernel kernel) {
    ProductCentres product;
    const auto count = static_cast<std::size_t>(n_centres);
    const std::size_t n_groups = (count + product_group - 1) / product_group;
    const bool tiles = kernel == ProductKernel::amx_bf16;
    const bool integers = kernel == ProductKernel::avx2_int16;
    // Single double routes read the single-precision groups whatever the batch's kernel.
    const bool groups = !(tiles || integers) || std::is_same_v<T, double>;
    if (groups) {
        product.groups.assign(n_groups * product_group * dim, 0.0f);
    }
    if (tiles) {
        product.tile_width =
            (dim + bfloat16_tile_width - 1) / bfloat16_tile_width * bfloat16_tile_width;
        product.tiles.assign(n_groups * product_group * product.tile_width, 0);
    }
    // Padded to whole groups like the centres, so the bounds are read eight at a time.
    product.squared_norms.assign(n_groups * product_group, 0.0f);
    product.norms.assign(n_groups * product_group, 0.0f);
    if (tiles || integers) {
        product.tile_norms.assign(n_groups * product_group, 0.0f);
        product.tile_errors.assign(n_groups * product_group, 0.0f);
    }
    if (integers) {
        product.integer_width = (dim + 1) / 2 * 2;
        product.integers.assign(n_groups * product_group * product.integer_width, 0);
        product.integer_units.assign(n_groups * product_group, 0.0f);
    }
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t group = c / product_group;
        const std::size_t lane = c % product_group;
        double sum = 0.0;
        double tile_sum = 0.0;
        double tile_error = 0.0;
        for (std::size_t k = 0; k < dim; ++k) {
            const auto value = static_cast<float>(centres[c * dim + k]);
            if (groups) {
                product.groups[(group * dim + k) * product_group + lane] = value;
            }
            if (tiles) {
                const std::uint16_t rounded = bfloat16_of(value);
                product.tiles[(group * product.tile_width + k - k % 2) * product_group + 2 * lane +
                              k % 2] = rounded;
                const auto tile_value = static_cast<double>(float_of_bfloat16(rounded));
                tile_sum += tile_value * tile_value;
                tile_error += (value - tile_value) * (value - tile_value);
            }
            sum += static_cast<double>(value) * static_cast<double>(value);
        }
        product.squared_norms[c] = static_cast<float>(sum);
        product.norms[c] = static_cast<float>(std::sqrt(sum));
        if (tiles) {
            product.tile_norms[c] = norm_above(tile_sum);
            product.tile_errors[c] = norm_above(tile_error);
        }
        if (integers) {
            integer_centre(centres + c * dim, dim, std::sqrt(sum), product, c);
        }
    }
    return product;
}

template ProductCentres product_centres(const float*, std::int32_t, std::size_t, ProductKernel);
template ProductCentres product_centres(const double*, std::int32_t, std::size_t, ProductKernel);

bool batch_uses_product(std::size_t n_embeddings, std::int32_t n_centres, std::size_t dim) {
    return n_embeddings >= product_rows && n_centres >= 32 && dim >= 16 &&
           dim <= (std::size_t{1} << 17);
}

bool single_double_uses_float(std::int32_t n_centres, std::size_t dim) {
    return batch_uses_product(product_rows, n_centres, dim);
}

LUMIVOR_AVX2 void scan_centres_by_product_avx2(const float* embeddings, std::size_t n_embeddings,
                                               const float* centres, std::int32_t n_centres,
                                               std::size_t dim, const ProductCentres& product,
                                               ProductKernel kernel,
                                               NearestCentre<float>* nearest) {
    scan_by_product<Float32Lanes>(embeddings, n_embeddings, centres, n_centres, dim, product,
                                  kernel, nearest);
}

LUMIVOR_AVX2 void scan_centres_by_product_avx2(const double* embeddings, std::size_t n_embeddings,
                                               const double* centres, std::int32_t n_centres,
                                               std::size_t dim, const ProductCentres& product,
                                               ProductKernel kernel,
                                               NearestCentre<double>* nearest) {
    scan_by_product<Float64Lanes>(embeddings, n_embeddings, centres, n_centres, dim, product,
                                  kernel, nearest);
}

LUMIVOR_AVX2 void scan_single_double_through_float_avx2(const double* embedding,
                                                        const double* centres,
                                                        std::int32_t n_centres, std::size_t dim,
                                                        const ProductCentres& product,
                                                        NearestCentre<double>* nearest) {
    scan_single_through_float(embedding, centres, n_centres, dim, product, nearest);
}

} // namespace lumivor

#endif // LUMIVOR_AVX2_SCAN
