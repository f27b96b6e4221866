// The AVX2/FMA nearest-centre scan. Every function that uses AVX2 carries the target attribute
// instead of the whole file being built with -mavx2, so no shared inline code compiled for
// AVX2 can end up running on a CPU without it. Built for x86-64 only.
#include "core/routing/nearest_centre.hpp"

#if LUMIVOR_AVX2_SCAN

#include <algorithm>
#include <immintrin.h>

#define LUMIVOR_AVX2 __attribute__((target("avx2,fma")))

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

} // namespace

bool cpu_has_avx2_fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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

} // namespace lumivor

#endif // LUMIVOR_AVX2_SCAN
