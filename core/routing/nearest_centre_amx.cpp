// The batch's product on AMX tiles in bfloat16: a 16 x 32 tile of rows times a 32 x 16 tile of
// centres is one instruction, sixteen times the multiply-adds a 512-bit FMA does per cycle.
// The functions that use AMX or AVX-512 carry target attributes, as in the AVX2 scan, so
// nothing compiled for them runs on a CPU without them. Built for x86-64 only.
#include "core/routing/nearest_centre.hpp"

#if LUMIVOR_AVX2_SCAN

#include <cmath>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LUMIVOR_AMX __attribute__((target("amx-tile,amx-bf16,avx512f,avx512bf16")))

namespace lumivor {

namespace {

// Linux hands out the tile registers' state only to processes that ask for it.
constexpr long request_feature_permission = 0x1023; // ARCH_REQ_XCOMP_PERM
constexpr long tile_data_feature = 18;              // XFEATURE_XTILEDATA

// The vector extensions through the compiler's check, which also asks whether the OS saves
// their registers; AMX from CPUID, the OS's part being the permission asked for below.
bool cpu_reports_amx_bf16() {
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bf16")) {
        return false;
    }
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool amx_bf16 = (edx >> 22) & 1U;
    const bool amx_tile = (edx >> 24) & 1U;
    return amx_bf16 && amx_tile;
}

// Eight tiles of 16 rows by 64 bytes: four of products (single precision, 16 by 16), two of
// rows and two of centres (bfloat16 pairs, 16 by 32). A constant in static storage: GCC may
// take the tile configuration instruction for one that reads no memory and drop the stores
// that fill a local one.
struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};
constexpr TileConfig tile_config{};

// One pass of rows (packed, see bfloat16_rows()) times one group (Pair = false) or two
// consecutive groups of centres, over `width` dimensions, into `products` (row stride `stride`
// floats).
template <bool Pair>
LUMIVOR_AMX void tile_products(const std::uint16_t* pass, const std::uint16_t* group,
                               std::size_t group_stride, std::size_t width, float* products,
                               std::size_t stride) {
    _tile_zero(0);
    _tile_zero(2);
    if constexpr (Pair) {
        _tile_zero(1);
        _tile_zero(3);
    }
    // A slice of 32 dimensions is 16 rows of 64 bytes, one after the other, in a group and in
    // each half of the pass.
    const std::uint16_t* second = pass + 16 * width;
    for (std::size_t k = 0; k < width; k += bfloat16_tile_width) {
        _tile_loadd(4, pass + 16 * k, 64);
        _tile_loadd(5, second + 16 * k, 64);
        _tile_loadd(6, group + k * product_group, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(2, 5, 6);
        if constexpr (Pair) {
            _tile_loadd(7, group + group_stride + k * product_group, 64);
            _tile_dpbf16ps(1, 4, 7);
            _tile_dpbf16ps(3, 5, 7);
        }
    }
    const std::size_t out_bytes = stride * sizeof(float);
    _tile_stored(0, products, out_bytes);
    _tile_stored(2, products + 16 * stride, out_bytes);
    if constexpr (Pair) {
        _tile_stored(1, products + product_group, out_bytes);
        _tile_stored(3, products + 16 * stride + product_group, out_bytes);
    }
}

// Sixteen values of a row in single precision.
LUMIVOR_AMX __m512 sixteen(const float* at) {
    return _mm512_loadu_ps(at);
}
// Eight doubles rounded to single precision, in the low half. Masked forms throughout: the
// plain ones leave lanes undefined, which GCC warns about.
LUMIVOR_AMX __m256d eight(const double* at) {
    return _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xff, _mm512_loadu_pd(at)));
}
LUMIVOR_AMX __m512 sixteen(const double* at) {
    const __m512d low = _mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), 0x0f, eight(at));
    return _mm512_castpd_ps(_mm512_mask_broadcast_f64x4(low, 0xf0, eight(at + 8)));
}

// The sum of sixteen lanes, in some order.
LUMIVOR_AMX float sum_of(__m512 lanes) {
    alignas(64) float values[16];
    _mm512_store_ps(values, lanes);
    float sum = 0.0f;
    for (const float value : values) {
        sum += value;
    }
    return sum;
}

// Sixteen values in bfloat16 stored at `out`, and the squares of their rounding errors added
// to `errors`.
LUMIVOR_AMX __m512 store_rounded(__m512 values, std::uint16_t* out, __m512 errors) {
    // Rounds to nearest even, subnormals to zero, as bfloat16_of() does.
    const __m256bh rounded = _mm512_cvtneps_pbh(values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), reinterpret_cast<const __m256i&>(rounded));
    // Widened back with masked forms, as above.
    const __m512i bits =
        _mm512_maskz_cvtepu16_epi32(0xffff, reinterpret_cast<const __m256i&>(rounded));
    const __m512 error =
        _mm512_sub_ps(values, _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, bits, 16)));
    return _mm512_fmadd_ps(error, error, errors);
}

// One pass over each row: its single-precision rounding, the squared norm of that and its
// bfloat16 rounding, packed, and the norm of the difference between the two.
template <typename Scalar>
LUMIVOR_AMX void pack_rows(const Scalar* rows, std::size_t count, std::size_t dim,
                           std::size_t width, std::uint16_t* out, float* squared, float* rounding) {
    constexpr std::size_t half = 16;
    const std::size_t padded =
        (count + bfloat16_tile_rows - 1) / bfloat16_tile_rows * bfloat16_tile_rows;
    for (std::size_t r = 0; r < padded; ++r) {
        // Each half of a pass holds its 16 rows slice by slice, 32 values of each row a slice.
        std::uint16_t* packed = out + (r / half) * half * width + (r % half) * bfloat16_tile_width;
        const auto at = [packed](std::size_t k) -> std::uint16_t& {
            return packed[k / bfloat16_tile_width * half * bfloat16_tile_width +
                          k % bfloat16_tile_width];
        };
        std::size_t k = 0;
        if (r < count) {
            const Scalar* row = rows + r * dim;
            __m512 sums = _mm512_setzero_ps();
            __m512 errors = _mm512_setzero_ps();
            for (; k + bfloat16_tile_width <= dim; k += bfloat16_tile_width) {
                const __m512 low = sixteen(row + k);
                const __m512 high = sixteen(row + k + 16);
                sums = _mm512_fmadd_ps(high, high, _mm512_fmadd_ps(low, low, sums));
                errors = store_rounded(low, &at(k), errors);
                errors = store_rounded(high, &at(k + 16), errors);
            }
            float sum = sum_of(sums);
            float error = sum_of(errors);
            for (; k < dim; ++k) {
                const auto value = static_cast<float>(row[k]);
                at(k) = bfloat16_of(value);
                const float difference = value - float_of_bfloat16(at(k));
                sum += value * value;
                error += difference * difference;
            }
            squared[r] = sum;
            rounding[r] = std::sqrt(error);
        }
        for (; k < width; ++k) {
            at(k) = 0;
        }
    }
}

} // namespace

bool cpu_has_amx_bf16() {
    // Asked once: the permission is the process's, and asking again changes nothing.
    static const bool usable =
        cpu_reports_amx_bf16() &&
        syscall(SYS_arch_prctl, request_feature_permission, tile_data_feature) == 0;
    return usable;
}

std::uint16_t bfloat16_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    if ((bits & 0x7fffffffU) > 0x7f800000U) {
        return static_cast<std::uint16_t>((bits >> 16) | 0x40U); // NaN stays a quiet NaN
    }
    if ((bits & 0x7f800000U) == 0) {
        return static_cast<std::uint16_t>((bits >> 16) & 0x8000U); // subnormals flush to zero
    }
    // Round to nearest, ties to even; the largest finite values round up to infinity.
    bits += 0x7fffU + ((bits >> 16) & 1U);
    return static_cast<std::uint16_t>(bits >> 16);
}

float float_of_bfloat16(std::uint16_t value) {
    const std::uint32_t bits = std::uint32_t{value} << 16;
    float result = 0.0f;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

void bfloat16_rows(const float* rows, std::size_t count, std::size_t dim, std::size_t width,
                   std::uint16_t* out, float* squared, float* rounding) {
    pack_rows(rows, count, dim, width, out, squared, rounding);
}

void bfloat16_rows(const double* rows, std::size_t count, std::size_t dim, std::size_t width,
                   std::uint16_t* out, float* squared, float* rounding) {
    pack_rows(rows, count, dim, width, out, squared, rounding);
}

LUMIVOR_AMX void block_products_amx(const std::uint16_t* rows, std::size_t count,
                                    const std::uint16_t* groups, std::size_t n_groups,
                                    std::size_t width, float* products, std::size_t stride) {
    _tile_loadconfig(&tile_config);
    const std::size_t group_stride = width * product_group;
    // A pair of groups stays in L2 while every pass of rows goes over it.
    for (std::size_t g = 0; g < n_groups; g += 2) {
        const std::uint16_t* group = groups + g * group_stride;
        for (std::size_t r = 0; r < count; r += bfloat16_tile_rows) {
            float* out = products + r * stride + g * product_group;
            const std::uint16_t* pass = rows + r * width;
            if (g + 1 < n_groups) {
                tile_products<true>(pass, group, group_stride, width, out, stride);
            } else {
                tile_products<false>(pass, group, group_stride, width, out, stride);
            }
        }
    }
    _tile_release();
}

} // namespace lumivor

#endif // LUMIVOR_AVX2_SCAN
