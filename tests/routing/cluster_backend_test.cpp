#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/routing/cpu_cluster_backend.hpp"
#include "support/checkpoint_equality.hpp"

namespace lumivor {
namespace {

// Each precision with each scan: the portable one, and the tuned one with each kernel of the
// batch's product pass that the CPU runs.
enum class Scanner { portable, avx2, avx512, amx_bf16, avx2_int16 };

template <typename T, Scanner S>
struct Scan {
    using Scalar = T;
    static constexpr Scanner scanner = S;
};

template <typename Config>
class CpuClusterBackendTest : public ::testing::Test {
protected:
    using T = typename Config::Scalar;

    void SetUp() override {
        if (Config::scanner == Scanner::portable) {
            return;
        }
        if (!cpu_has_avx2_fma()) {
            GTEST_SKIP() << "the tuned scan needs AVX2 and FMA";
        }
#if LUMIVOR_AVX2_SCAN
        if (Config::scanner == Scanner::avx512 && !cpu_has_avx512f()) {
            GTEST_SKIP() << "the 512-bit product needs AVX-512F";
        }
        if (Config::scanner == Scanner::amx_bf16 && !cpu_has_amx_bf16()) {
            GTEST_SKIP() << "the bfloat16 product needs AMX and AVX-512 BF16";
        }
#endif
    }

    static CpuClusterBackendT<T> backend(const std::vector<T>& centres, std::int32_t n_clusters,
                                         std::int32_t dim) {
        CpuClusterBackendT<T> loaded;
        loaded.load_centroids(centres.data(), n_clusters, dim);
#if LUMIVOR_AVX2_SCAN
        switch (Config::scanner) {
        case Scanner::portable:
            loaded.use_portable_scan();
            break;
        case Scanner::avx2:
            loaded.use_product_kernel(ProductKernel::avx2);
            break;
        case Scanner::avx512:
            loaded.use_product_kernel(ProductKernel::avx512);
            break;
        case Scanner::amx_bf16:
            loaded.use_product_kernel(ProductKernel::amx_bf16);
            break;
        case Scanner::avx2_int16:
            loaded.use_product_kernel(ProductKernel::avx2_int16);
            break;
        }
#else
        loaded.use_portable_scan();
#endif
        return loaded;
    }
};
using Scans = ::testing::Types<Scan<float, Scanner::portable>, Scan<double, Scanner::portable>,
                               Scan<float, Scanner::avx2>, Scan<double, Scanner::avx2>,
                               Scan<float, Scanner::avx512>, Scan<double, Scanner::avx512>,
                               Scan<float, Scanner::amx_bf16>, Scan<double, Scanner::amx_bf16>,
                               Scan<float, Scanner::avx2_int16>, Scan<double, Scanner::avx2_int16>>;
TYPED_TEST_SUITE(CpuClusterBackendTest, Scans);

// The plain scalar scan the backend must agree with: squared distances accumulated in T and
// rounded to single precision, the first strictly smallest winning.
template <typename T>
std::int32_t nearest_by_scalar_scan(const std::vector<T>& centres, const std::vector<T>& query,
                                    std::int32_t n_clusters, std::int32_t dim) {
    std::int32_t best = -1;
    T best_squared = std::numeric_limits<T>::max();
    for (std::int32_t c = 0; c < n_clusters; ++c) {
        T sum = 0;
        for (std::int32_t k = 0; k < dim; ++k) {
            const T diff = query[static_cast<std::size_t>(k)] -
                           centres[static_cast<std::size_t>(c) * static_cast<std::size_t>(dim) +
                                   static_cast<std::size_t>(k)];
            sum += diff * diff;
        }
        const T squared = static_cast<T>(static_cast<float>(sum));
        if (squared < best_squared) {
            best_squared = squared;
            best = c;
        }
    }
    return best;
}

template <typename T>
std::vector<T> random_values(std::mt19937& generator, std::size_t count) {
    std::normal_distribution<T> normal(T(0), T(1));
    std::vector<T> values(count);
    for (T& value : values) {
        value = normal(generator);
    }
    return values;
}

TYPED_TEST(CpuClusterBackendTest, AgreesWithScalarScanOnRandomData) {
    using T = typename TypeParam::Scalar;
    std::mt19937 generator(20261216);
    // Dimensions around the vector widths exercise the kernels' tails.
    for (const std::int32_t dim : {1, 3, 7, 8, 9, 16, 33, 384}) {
        constexpr std::int32_t n_clusters = 50;
        const auto centres =
            random_values<T>(generator, static_cast<std::size_t>(n_clusters * dim));
        const auto backend = this->backend(centres, n_clusters, dim);
        for (int trial = 0; trial < 40; ++trial) {
            const auto query = random_values<T>(generator, static_cast<std::size_t>(dim));
            const auto [index, distance] = backend.assign(query.data());
            const auto expected = nearest_by_scalar_scan(centres, query, n_clusters, dim);
            // Kernels sum in their own order, so a near tie may round either way; the winner
            // must then be at the same distance as the scan's, within rounding.
            ASSERT_GE(index, 0);
            if (index != expected) {
                const std::vector<T> winner(centres.begin() + expected * dim,
                                            centres.begin() + (expected + 1) * dim);
                const auto single = this->backend(winner, 1, dim);
                EXPECT_NEAR(distance, single.assign(query.data()).second, 1e-5 * distance)
                    << "dim " << dim << " trial " << trial;
            }
        }
    }
}

TYPED_TEST(CpuClusterBackendTest, ReportsEuclideanDistanceOfTheWinner) {
    using T = typename TypeParam::Scalar;
    const auto backend = this->backend({0, 0, 20, 20, 3, 4}, 3, 2);
    EXPECT_EQ(backend.n_clusters(), 3);
    EXPECT_EQ(backend.dim(), 2);
    const std::vector<T> query = {6, 8};
    const auto [index, distance] = backend.assign(query.data());
    EXPECT_EQ(index, 2);
    EXPECT_EQ(distance, T(5));
}

TYPED_TEST(CpuClusterBackendTest, EqualDistancesKeepTheLowerIndex) {
    using T = typename TypeParam::Scalar;
    // Nine centres, so that ties fall both within and across the scan's groups of centres.
    const auto backend =
        this->backend({5, 5, 1, 0, -1, 0, 0, 1, 0, -1, 9, 9, 1, 0, 0, 1, -1, 0}, 9, 2);
    const std::vector<T> origin = {0, 0};
    EXPECT_EQ(backend.assign(origin.data()).first, 1);
    const std::vector<T> at_one = {1, 0};
    EXPECT_EQ(backend.assign(at_one.data()).first, 1);
    // Centre 8 lies past the first group of eight.
    const std::vector<T> at_two = {-1, 0};
    EXPECT_EQ(backend.assign(at_two.data()).first, 2);
}

TYPED_TEST(CpuClusterBackendTest, NoComparableDistanceGivesNoCluster) {
    using T = typename TypeParam::Scalar;
    const std::vector<T> query = {1, 2};
    EXPECT_EQ(this->backend({}, 0, 2).assign(query.data()), (std::pair<std::int32_t, T>{-1, T(0)}));

    const auto backend = this->backend({0, 0, 1, 1}, 2, 2);
    const std::vector<T> with_nan = {std::numeric_limits<T>::quiet_NaN(), 0};
    EXPECT_EQ(backend.assign(with_nan.data()).first, -1);
    // A squared distance beyond single precision becomes infinite and never wins.
    const std::vector<T> far = {T(1e30), T(1e30)};
    EXPECT_EQ(backend.assign(far.data()).first, -1);
}

TYPED_TEST(CpuClusterBackendTest, InfiniteOrNaNDistanceLosesToAnyFiniteOne) {
    using T = typename TypeParam::Scalar;
    const auto backend =
        this->backend({T(-1e30), 0, std::numeric_limits<T>::quiet_NaN(), 0, T(1e18), 0}, 3, 2);
    const std::vector<T> query = {T(1e19), 0};
    EXPECT_EQ(backend.assign(query.data()).first, 2);
}

TYPED_TEST(CpuClusterBackendTest, SecondLoadReplacesTheFirst) {
    using T = typename TypeParam::Scalar;
    auto backend = this->backend({0, 0, 0, 9, 9, 9}, 2, 3);
    const std::vector<T> second = {9, 9, 0, 0};
    backend.load_centroids(second.data(), 2, 2);
    EXPECT_EQ(backend.n_clusters(), 2);
    EXPECT_EQ(backend.dim(), 2);
    const std::vector<T> query = {1, 1};
    EXPECT_EQ(backend.assign(query.data()).first, 1);
}

// Shapes around the vector width, the groups of centres, the pairs of rows and the blocks of
// centres a batch takes at a time (a wide dimension makes the blocks short).
TYPED_TEST(CpuClusterBackendTest, BatchGivesBitwiseTheSingleResults) {
    using T = typename TypeParam::Scalar;
    std::mt19937 generator(5);
    for (const std::int32_t dim : {1, 4, 7, 8, 9, 17, 100, 40000}) {
        for (const std::int32_t n_clusters : {1, 3, 4, 5, 8, 9, 13}) {
            const auto centres =
                random_values<T>(generator, static_cast<std::size_t>(n_clusters * dim));
            const auto backend = this->backend(centres, n_clusters, dim);
            for (const std::size_t rows : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
                const auto block =
                    random_values<T>(generator, rows * static_cast<std::size_t>(dim));
                std::vector<std::pair<std::int32_t, T>> batch(rows);
                backend.assign_batch(block.data(), rows, batch.data());
                for (std::size_t row = 0; row < rows; ++row) {
                    const auto single =
                        backend.assign(block.data() + row * static_cast<std::size_t>(dim));
                    EXPECT_EQ(batch[row].first, single.first);
                    EXPECT_EQ(testing::bits_of(batch[row].second), testing::bits_of(single.second))
                        << "dim " << dim << " clusters " << n_clusters << " row " << row;
                }
            }
        }
    }
}

// Each row of a batch against assign() of the same row alone, and both against the direct
// scan (a batch too small for the product pass, which single double routes over many centres
// do not take either): cluster and distance bit for bit.
template <typename T>
void expect_batch_matches_single(const CpuClusterBackendT<T>& backend, const std::vector<T>& block,
                                 std::size_t rows, const std::string& label) {
    const auto dim = static_cast<std::size_t>(backend.dim());
    std::vector<std::pair<std::int32_t, T>> batch(rows);
    backend.assign_batch(block.data(), rows, batch.data());
    for (std::size_t row = 0; row < rows; ++row) {
        const T* values = block.data() + row * dim;
        const auto single = backend.assign(values);
        ASSERT_EQ(batch[row].first, single.first) << label << ", row " << row;
        ASSERT_EQ(testing::bits_of(batch[row].second), testing::bits_of(single.second))
            << label << ", row " << row;
        std::vector<T> pair(values, values + dim);
        pair.insert(pair.end(), values, values + dim);
        std::pair<std::int32_t, T> direct[2];
        backend.assign_batch(pair.data(), 2, direct);
        ASSERT_EQ(direct[0].first, single.first) << label << ", row " << row << " (direct)";
        ASSERT_EQ(testing::bits_of(direct[0].second), testing::bits_of(single.second))
            << label << ", row " << row << " (direct)";
    }
}

// Large batches go through an approximate product and exact checks of its candidates. Shapes
// around its tiles of rows, its groups of centres and blocks of groups, its slices of
// dimensions, and its blocks of rows; centres drawn close together give rows several
// candidates.
TYPED_TEST(CpuClusterBackendTest, ProductBatchGivesBitwiseTheSingleResults) {
    using T = typename TypeParam::Scalar;
    struct Shape {
        std::int32_t dim;
        std::int32_t n_clusters;
        std::size_t rows;
    };
    const Shape shapes[] = {{16, 32, 6},     {17, 33, 7},      {63, 47, 8},    {64, 48, 9},
                            {65, 49, 13},    {129, 64, 95},    {200, 289, 96}, {384, 300, 97},
                            {1536, 100, 30}, {1536, 100, 130}, {48, 40, 81},   {31, 577, 200}};
    std::mt19937 generator(17);
    for (const Shape& shape : shapes) {
        for (const T spread : {T(1), T(0.01)}) {
            const auto dim = static_cast<std::size_t>(shape.dim);
            auto centres =
                random_values<T>(generator, static_cast<std::size_t>(shape.n_clusters) * dim);
            // Shrunk towards a common point: the nearest centres are nearly equidistant.
            for (T& value : centres) {
                value = T(1) + spread * value;
            }
            const auto backend = this->backend(centres, shape.n_clusters, shape.dim);
            auto block = random_values<T>(generator, shape.rows * dim);
            for (T& value : block) {
                value = T(1) + spread * value;
            }
            expect_batch_matches_single(backend, block, shape.rows,
                                        "dim " + std::to_string(shape.dim) + ", clusters " +
                                            std::to_string(shape.n_clusters) + ", spread " +
                                            std::to_string(spread));
        }
    }
}

// A row that ties with more centres than the product keeps as candidates gets a full scan,
// beside rows of its block that keep one or two, and every row gets what it gets alone: the
// first of the tied centres, or its own.
TYPED_TEST(CpuClusterBackendTest, ProductBatchScansRowsWithTooManyCandidates) {
    using T = typename TypeParam::Scalar;
    constexpr std::int32_t n_clusters = 200;
    constexpr std::size_t tied = 150;
    constexpr std::size_t dim = 24;
    constexpr std::size_t rows = 11;
    std::mt19937 generator(29);
    auto centres = random_values<T>(generator, static_cast<std::size_t>(n_clusters) * dim);
    std::fill(centres.begin(), centres.begin() + tied * dim, T(0.5));
    std::vector<T> block(rows * dim);
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t k = 0; k < dim; ++k) {
            // Even rows at the tied centres, odd rows near a centre of their own.
            block[row * dim + k] =
                row % 2 == 0 ? T(0.5) : centres[(tied + 5 * row) * dim + k] + T(0.01) * T(k % 3);
        }
    }
    const auto backend = this->backend(centres, n_clusters, static_cast<std::int32_t>(dim));
    expect_batch_matches_single(backend, block, rows, "ties with 150 centres");
    std::vector<std::pair<std::int32_t, T>> batch(rows);
    backend.assign_batch(block.data(), rows, batch.data());
    for (std::size_t row = 0; row < rows; ++row) {
        EXPECT_EQ(batch[row].first, row % 2 == 0 ? 0 : static_cast<std::int32_t>(tied + 5 * row))
            << "row " << row;
    }
}

#if LUMIVOR_AVX2_SCAN
float round_to_bfloat16(float value) {
    return float_of_bfloat16(bfloat16_of(value));
}

// The centres' bfloat16 copy must round as the bound of the product assumes: to nearest, ties
// to even, subnormals to zero, and the largest floats to infinity.
TEST(Bfloat16, RoundsToNearestEvenAndFlushesSubnormals) {
    const struct {
        float value;
        float rounded;
    } cases[] = {
        {1.0f, 1.0f},
        {1.0f + 0x1p-8f, 1.0f},                      // tie, to the even 1
        {1.0f + 0x1p-7f + 0x1p-8f, 1.0f + 0x1p-6f},  // tie, to the even 1 + 2^-6
        {1.0f + 0x1p-8f + 0x1p-20f, 1.0f + 0x1p-7f}, // above the tie
        {-3.0f - 0x1p-8f, -3.0f},
        {0x1p-126f, 0x1p-126f},
        {0x1p-127f, 0.0f},
        {-0x1p-140f, -0.0f},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()},
        {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        const float got = round_to_bfloat16(c.value);
        EXPECT_EQ(got, c.rounded) << c.value;
        EXPECT_EQ(std::signbit(got), std::signbit(c.rounded)) << c.value;
    }
    EXPECT_TRUE(std::isnan(round_to_bfloat16(std::numeric_limits<float>::quiet_NaN())));
    // A NaN whose payload sits in the low bits only must not become infinity.
    EXPECT_TRUE(std::isnan(float_of_bfloat16(bfloat16_of(std::bit_cast<float>(0x7f800001U)))));
}

// The rows the tiles read: each value where the packing puts it, rounded as bfloat16_of()
// rounds, zeros past the row and in the rows that fill the last pass; and for the bound of the
// product each row's squared norm and the norm of its rounding error, tail included.
template <typename T>
void expect_rows_packed_and_measured(std::size_t dim) {
    constexpr std::size_t count = 35; // a pass of 32 rows and three more
    const std::size_t width = (dim + 31) / 32 * 32;
    std::mt19937 generator(static_cast<unsigned>(dim));
    std::normal_distribution<T> normal(T(0), T(1));
    std::vector<T> rows(count * dim);
    for (T& value : rows) {
        value = normal(generator);
    }
    std::vector<std::uint16_t> packed(64 * width, 0xffff);
    std::vector<float> squared(count);
    std::vector<float> rounding(count);
    bfloat16_rows(rows.data(), count, dim, width, packed.data(), squared.data(), rounding.data());
    for (std::size_t r = 0; r < 64; ++r) {
        double sum = 0;
        double error = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const std::size_t at =
                (r / 16) * 16 * width + (k / 32) * 16 * 32 + (r % 16) * 32 + k % 32;
            if (r >= count || k >= dim) {
                ASSERT_EQ(packed[at], 0) << "row " << r << ", value " << k;
                continue;
            }
            const auto value = static_cast<float>(rows[r * dim + k]);
            ASSERT_EQ(packed[at], bfloat16_of(value)) << "row " << r << ", value " << k;
            const double difference = value - float_of_bfloat16(packed[at]);
            sum += static_cast<double>(value) * value;
            error += difference * difference;
        }
        if (r < count) {
            EXPECT_NEAR(squared[r], sum, 1e-5 * sum) << "row " << r;
            EXPECT_NEAR(rounding[r], std::sqrt(error), 1e-5 * std::sqrt(error)) << "row " << r;
        }
    }
}

TEST(Bfloat16, PacksRowsAndMeasuresTheirRounding) {
    if (!cpu_has_amx_bf16()) {
        GTEST_SKIP() << "the bfloat16 rows need AMX and AVX-512 BF16";
    }
    for (const std::size_t dim : {16, 33, 48, 64, 100}) {
        SCOPED_TRACE("dim " + std::to_string(dim));
        expect_rows_packed_and_measured<float>(dim);
        expect_rows_packed_and_measured<double>(dim);
    }
}

// The scale of a vector for the 16-bit integer product, worked out plainly: the largest power
// of two, at most 2^60, that keeps the largest magnitude within 32000 and the norm within
// 40000; none for a vector that would need less than 2^-60 or is not finite.
std::optional<int> scale_by_search(double norm, double largest) {
    if (!std::isfinite(norm) || !std::isfinite(largest)) {
        return std::nullopt;
    }
    for (int k = 60; k >= -60; --k) {
        if (std::ldexp(norm, k) <= 40000.0 && std::ldexp(largest, k) <= 32000.0) {
            return k;
        }
    }
    return std::nullopt;
}

TEST(Int16, ScaleIsTheLargestPowerOfTwoWithinTheLimits) {
    const struct {
        double norm;
        double largest;
    } cases[] = {{0.0, 0.0},
                 {1.0, 1.0},
                 {1.0, 0.01},
                 {39.2, 3.4},
                 {40000.0, 1.0},
                 {40001.0, 1},
                 {1.0, 32000.0},
                 {1e-30, 1e-31},
                 {1e-300, 1e-300},
                 {1e22, 1e21},
                 {std::ldexp(1.0, 75), 1.0},
                 {std::ldexp(1.0, 76), 1.0},
                 {HUGE_VAL, 1.0},
                 {NAN, 1.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(integer_scale(c.norm, c.largest), scale_by_search(c.norm, c.largest))
            << "norm " << c.norm << ", largest " << c.largest;
    }
}

// A row as the integer product reads it, against a plain scalar rounding of the same row: the
// integers, zeros past the row, and for the bound the squared norm and the norm of the
// rounding, never below the true one by more than the bound's margin; a row that cannot be
// scaled is all zeros with an infinite rounding.
TEST(Int16, ScalesRowsAndMeasuresTheirRounding) {
    const struct {
        const char* name;
        float scale;
        float spike; // added to value 3: one coordinate far above the others
    } kinds[] = {{"normal", 1.0f, 0.0f}, {"large", 1e6f, 0.0f}, {"tiny", 1e-30f, 0.0f},
                 {"zero", 0.0f, 0.0f},   {"spike", 1.0f, 1e4f}, {"too large", 1e30f, 0.0f},
                 {"NaN", 1.0f, NAN}};
    for (const std::size_t dim : {4, 16, 33, 48, 100, 1536}) {
        const std::size_t width = (dim + 1) / 2 * 2;
        std::mt19937 generator(static_cast<unsigned>(dim));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", dim " + std::to_string(dim));
            std::vector<float> row(dim);
            for (float& value : row) {
                value = kind.scale * normal(generator);
            }
            row[3] += kind.spike;
            std::vector<std::int16_t> out(width + 2, 99);
            float squared = -1.0f;
            float unit = -1.0f;
            float rounding = -1.0f;
            int16_row(row.data(), dim, width, out.data(), &squared, &unit, &rounding);
            double sum = 0.0;
            double largest = 0.0;
            for (const float value : row) {
                sum += static_cast<double>(value) * value;
                largest = std::max(largest, std::fabs(static_cast<double>(value)));
            }
            EXPECT_EQ(out[width], 99) << "wrote past the row";
            const auto scale = scale_by_search(std::sqrt(sum), largest);
            if (!scale) {
                EXPECT_TRUE(std::isinf(rounding));
                for (std::size_t k = 0; k < width; ++k) {
                    ASSERT_EQ(out[k], 0) << "value " << k;
                }
                continue;
            }
            // Squares below the normal floats round away in single precision.
            EXPECT_NEAR(squared, sum,
                        1e-5 * sum + static_cast<double>(dim) * std::numeric_limits<float>::min());
            EXPECT_EQ(unit, std::ldexp(1.0f, -*scale));
            double error = 0.0;
            std::int64_t integer_squared = 0;
            for (std::size_t k = 0; k < width; ++k) {
                const double expected = k < dim ? std::nearbyint(std::ldexp(row[k], *scale)) : 0.0;
                ASSERT_EQ(out[k], static_cast<std::int16_t>(expected)) << "value " << k;
                integer_squared += std::int64_t{out[k]} * out[k];
                if (k < dim) {
                    const double difference = row[k] - std::ldexp(expected, -*scale);
                    error += difference * difference;
                }
            }
            // Within 32 bits: any dot product of two such rows fits.
            EXPECT_LT(integer_squared, std::int64_t{46340} * 46340);
            EXPECT_GE(rounding * (1.0 + 0x1p-7), std::sqrt(error));
            EXPECT_LE(rounding, std::sqrt(error) * (1.0 + 1e-5) + 1e-300);
        }
    }
}

// The bound of the integer product, term by term from what the kernel measured (a row's
// rounding from int16_row(), a centre's |c^| and |c' - c^| from product_centres()), against
// the exact error of the product it stands for: fl(q.p) 2^-(k+j) within
// |e'| |c' - c^| + |e' - e^| |c^| + u |e^| |c^| of e'.c', computed in long double. Centres at
// the midpoints between integers make the rounding as large as it gets.
TEST(Int16, ProductStaysWithinItsBound) {
    for (const std::size_t dim : {16, 48, 1536}) {
        const std::size_t width = (dim + 1) / 2 * 2;
        std::mt19937 generator(static_cast<unsigned>(dim) + 1);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        constexpr std::int32_t n_centres = 16;
        std::vector<float> centres(n_centres * dim);
        for (float& value : centres) {
            value = normal(generator);
        }
        // Every other centre moved just below the midpoints between integers at its scale (which
        // moving it by less than a unit leaves as it is).
        for (std::size_t c = 1; c < n_centres; c += 2) {
            float* centre = centres.data() + c * dim;
            double sum = 0.0;
            double largest = 0.0;
            for (std::size_t k = 0; k < dim; ++k) {
                sum += static_cast<double>(centre[k]) * centre[k];
                largest = std::max(largest, std::fabs(static_cast<double>(centre[k])));
            }
            const int scale = *scale_by_search(std::sqrt(sum), largest);
            for (std::size_t k = 0; k < dim; ++k) {
                centre[k] = std::ldexp(std::floor(std::ldexp(centre[k], scale)) + 0.4999f, -scale);
            }
        }
        const auto product =
            product_centres(centres.data(), n_centres, dim, ProductKernel::avx2_int16);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> row(dim);
            for (float& value : row) {
                value = trial % 2 == 0 ? normal(generator) : 1.0f + 1e-3f * normal(generator);
            }
            std::vector<std::int16_t> integers(width);
            float squared = 0.0f;
            float unit = 0.0f;
            float rounding = 0.0f;
            int16_row(row.data(), dim, width, integers.data(), &squared, &unit, &rounding);
            long double row_norm = 0.0L;
            for (const float value : row) {
                row_norm += static_cast<long double>(value) * value;
            }
            row_norm = std::sqrt(row_norm);
            for (std::int32_t c = 0; c < n_centres; ++c) {
                std::int64_t dot = 0;
                long double exact = 0.0L;
                long double centre_norm = 0.0L;
                for (std::size_t k = 0; k < dim; ++k) {
                    const std::size_t at =
                        ((static_cast<std::size_t>(c) / 16) * width + k - k % 2) * 16 +
                        2 * (static_cast<std::size_t>(c) % 16) + k % 2;
                    dot += std::int64_t{integers[k]} * product.integers[at];
                    const float value = centres[static_cast<std::size_t>(c) * dim + k];
                    exact += static_cast<long double>(row[k]) * value;
                    centre_norm += static_cast<long double>(value) * value;
                }
                centre_norm = std::sqrt(centre_norm);
                ASSERT_LT(std::llabs(dot), std::int64_t{1} << 31);
                const float approximate =
                    static_cast<float>(dot) *
                    (unit * product.integer_units[static_cast<std::size_t>(c)]);
                const long double rounded_row = row_norm + rounding;
                const long double bound =
                    row_norm * product.tile_errors[static_cast<std::size_t>(c)] +
                    rounding * product.tile_norms[static_cast<std::size_t>(c)] +
                    0x1p-24L * rounded_row * product.tile_norms[static_cast<std::size_t>(c)];
                EXPECT_LE(std::fabs(approximate - exact), bound * (1.0L + 0x1p-6L))
                    << "dim " << dim << ", trial " << trial << ", centre " << c;
                // And the measured roundings are not wildly loose: at most the worst case.
                EXPECT_LE(product.tile_errors[static_cast<std::size_t>(c)],
                          std::sqrt(static_cast<long double>(dim)) / 2 *
                                  product.integer_units[static_cast<std::size_t>(c)] * 1.001L +
                              centre_norm * 1e-6L);
            }
        }
    }
}
#endif

// How the product rounds a whole vector of single-precision values, in place.
using VectorRounding = void (*)(std::vector<float>&);

#if LUMIVOR_AVX2_SCAN
void round_each_to_bfloat16(std::vector<float>& values) {
    for (float& value : values) {
        value = round_to_bfloat16(value);
    }
}

// What the integers of the 16-bit product stand for: 2^-k q.
void round_to_int16_scale(std::vector<float>& values) {
    double sum = 0.0;
    double largest = 0.0;
    for (const float value : values) {
        sum += static_cast<double>(value) * value;
        largest = std::max(largest, std::fabs(static_cast<double>(value)));
    }
    const auto scale = scale_by_search(std::sqrt(sum), largest);
    for (float& value : values) {
        value =
            scale
                ? static_cast<float>(std::ldexp(std::nearbyint(std::ldexp(value, *scale)), -*scale))
                : 0.0f;
    }
}
#endif

// The expansion |e|^2 - 2 e.c + |c|^2 summed in single precision, which alone would choose;
// with `rounded`, its dot products are taken of the vectors rounded as the product rounds them.
template <typename T>
std::int32_t nearest_by_expansion(const std::vector<T>& centres, const T* query,
                                  std::int32_t n_clusters, std::size_t dim,
                                  VectorRounding rounded = nullptr) {
    const auto product_values = [&](const T* values) {
        std::vector<float> single(values, values + dim);
        if (rounded != nullptr) {
            rounded(single);
        }
        return single;
    };
    const auto query_values = product_values(query);
    float query_squared = 0;
    for (std::size_t k = 0; k < dim; ++k) {
        query_squared += static_cast<float>(query[k]) * static_cast<float>(query[k]);
    }
    std::int32_t best = -1;
    float best_value = std::numeric_limits<float>::max();
    for (std::int32_t c = 0; c < n_clusters; ++c) {
        const auto centre_values =
            product_values(centres.data() + static_cast<std::size_t>(c) * dim);
        float centre_squared = 0;
        float dot = 0;
        for (std::size_t k = 0; k < dim; ++k) {
            const T centre = centres[static_cast<std::size_t>(c) * dim + k];
            const auto value = static_cast<float>(centre);
            centre_squared += value * value;
            dot += centre_values[k] * query_values[k];
        }
        const float approximate = query_squared + centre_squared - 2.0f * dot;
        if (approximate < best_value) {
            best_value = approximate;
            best = c;
        }
    }
    return best;
}

// Inputs where the expansion alone goes wrong or cannot be trusted: every row must still get
// exactly what it gets alone. Each case builds 40 centres and 12 rows of 48 dimensions.
TYPED_TEST(CpuClusterBackendTest, ProductBatchSurvivesItsRoundingAttacks) {
    using T = typename TypeParam::Scalar;
    constexpr std::int32_t n_clusters = 40;
    constexpr std::size_t dim = 48;
    constexpr std::size_t rows = 12;
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    constexpr T infinity = std::numeric_limits<T>::infinity();
    struct Case {
        const char* name;
        // Fills centre or row `index` given a standard normal vector `noise`.
        T (*centre)(std::size_t index, std::size_t k, T noise);
        T (*row)(std::size_t index, std::size_t k, T noise);
        // Whether the expansion alone must pick a wrong centre for some row: in single
        // precision, with bfloat16 products, and with 16-bit integer products.
        bool expansion_fails;
        bool bfloat16_expansion_fails = expansion_fails;
        bool int16_expansion_fails = expansion_fails;
    };
    const Case cases[] = {
        // Far from the origin, tiny differences: the expansion cancels to noise.
        {"large norms", [](std::size_t, std::size_t, T noise) { return T(1e4) + T(1e-3) * noise; },
         [](std::size_t, std::size_t, T noise) { return T(1e4) + T(1e-3) * noise; }, true},
        // Differences that single precision resolves and bfloat16 (8 bits) rounds away.
        {"below bfloat16 precision",
         [](std::size_t, std::size_t, T noise) { return T(1) + T(0x1p-9) * noise; },
         [](std::size_t, std::size_t, T noise) { return T(1) + T(0x1p-9) * noise; }, false, true},
        // Differences that single precision resolves and the integers (a unit of 2^-12 for
        // vectors of 48 ones) round away.
        {"below int16 precision",
         [](std::size_t, std::size_t, T noise) { return T(1) + T(0x1p-16) * noise; },
         [](std::size_t, std::size_t, T noise) { return T(1) + T(0x1p-16) * noise; }, false, true,
         true},
        // Every centre value just off the midpoint between two integers (at 1 + 2^-13 in units
        // of 2^-12), the nearer centres' rounded down, the farther ones' up: the integer dot
        // products of the nearer centres lose the most the bound allows.
        {"at int16 midpoints",
         [](std::size_t index, std::size_t, T) {
             return index % 2 == 0 ? T(1) + T(0x1p-13) - T(0x1p-22)
                                   : T(1) + T(0x1p-13) + T(0x1p-21);
         },
         [](std::size_t, std::size_t, T) { return T(1) + T(0x1p-13) - T(0x1p-23); }, false, false,
         true},
        // Every coordinate just off a bfloat16 tie (at 1 + 2^-8), the row's and the nearer
        // centres' rounded down to 1, the farther ones' up to 1 + 2^-7: in bfloat16 the nearer
        // centres' dot products lose the most the bound allows, about 2^-8 S between them.
        {"at bfloat16 ties",
         [](std::size_t index, std::size_t, T) {
             return index % 2 == 0 ? T(1) + T(0x1p-8) - T(0x1p-20) : T(1) + T(0x1p-8) + T(0x1p-21);
         },
         [](std::size_t, std::size_t, T) { return T(1) + T(0x1p-8) - T(0x1p-21); }, false, true},
        // The same with the rows exact in bfloat16 (all ones): the centres' rounding alone
        // makes the error, and the bound must take all of it from them.
        {"centres at bfloat16 ties",
         [](std::size_t index, std::size_t, T) {
             return index % 2 == 0 ? T(1) + T(0x1p-8) - T(0x1p-20) : T(1) + T(0x1p-8) + T(0x1p-19);
         },
         [](std::size_t, std::size_t, T) { return T(1); }, false, true},
        // Every centre at nearly the same distance from the rows.
        {"nearly equidistant",
         [](std::size_t index, std::size_t k, T noise) {
             return (k == index % dim ? T(1) : T(0)) + T(1e-6) * noise;
         },
         [](std::size_t, std::size_t, T noise) { return T(1e-7) * noise; }, false},
        // Exact ties: centres repeated, rows at a centre and midway between two.
        {"ties",
         [](std::size_t index, std::size_t k, T) { return T((index % 5) == (k % 5) ? 1 : 0); },
         [](std::size_t index, std::size_t k, T) {
             return index % 2 == 0 ? T((k % 5) == 0 ? 1 : 0) : T(0.5);
         },
         false},
        // Squares and distances among the subnormal numbers, where rounding is absolute.
        {"subnormal",
         [](std::size_t, std::size_t, T noise) { return T(1e-20) * (T(1) + T(0.3) * noise); },
         [](std::size_t, std::size_t, T noise) { return T(1e-20) * (T(1) + T(0.3) * noise); },
         false},
        // Near the top of single precision, where the bound itself would overflow: pairs
        // without a bound, most still at finite distances; some centres and rows too far for
        // any finite distance.
        {"near overflow",
         [](std::size_t index, std::size_t, T noise) {
             return index % 3 == 0 ? T(1e19) : T(1e18) * (T(1) + T(0.1) * noise);
         },
         [](std::size_t index, std::size_t, T noise) {
             return index % 4 == 0 ? T(-1e19) : T(1e18) * (T(1) + T(0.1) * noise);
         },
         false},
        // Too large for any scale of the integer product (norms past 2^75), though finite.
        {"beyond the integer scales",
         [](std::size_t index, std::size_t, T noise) {
             return index % 5 == 0 ? T(1e30) * noise : T(1e-3) * noise;
         },
         [](std::size_t index, std::size_t, T noise) {
             return index % 3 == 0 ? T(-1e30) * noise : T(1e-3) * noise;
         },
         false},
        // NaN and infinity in some centres and rows; a NaN row has no nearest centre.
        {"NaN and infinity",
         [](std::size_t index, std::size_t k, T noise) {
             return index % 7 == 1 && k == 3 ? nan : index % 7 == 2 && k == 5 ? infinity : noise;
         },
         [](std::size_t index, std::size_t k, T noise) {
             return index == 1 && k == 0 ? nan : index == 2 && k == 9 ? -infinity : noise;
         },
         false},
        // Rows nearer each other than single precision resolves (for double); float sees ties.
        {"below single precision",
         [](std::size_t index, std::size_t, T noise) {
             return T(1) + T(1e-9) * T(index) + T(1e-12) * noise;
         },
         [](std::size_t index, std::size_t, T) { return T(1) + T(1e-9) * T(index) * T(3); }, false},
    };
    for (const Case& attack : cases) {
        std::mt19937 generator(23);
        std::normal_distribution<T> normal(T(0), T(1));
        std::vector<T> centres(static_cast<std::size_t>(n_clusters) * dim);
        for (std::size_t i = 0; i < centres.size(); ++i) {
            centres[i] = attack.centre(i / dim, i % dim, normal(generator));
        }
        std::vector<T> block(rows * dim);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = attack.row(i / dim, i % dim, normal(generator));
        }
        const auto backend = this->backend(centres, n_clusters, static_cast<std::int32_t>(dim));
        expect_batch_matches_single(backend, block, rows, attack.name);
        const auto goes_wrong = [&](VectorRounding rounded) {
            bool wrong = false;
            for (std::size_t row = 0; row < rows; ++row) {
                const T* query = block.data() + row * dim;
                wrong = wrong || nearest_by_expansion(centres, query, n_clusters, dim, rounded) !=
                                     backend.assign(query).first;
            }
            return wrong;
        };
        if (attack.expansion_fails) {
            EXPECT_TRUE(goes_wrong(nullptr)) << attack.name << ": the expansion should go wrong";
        }
#if LUMIVOR_AVX2_SCAN
        if (attack.bfloat16_expansion_fails) {
            EXPECT_TRUE(goes_wrong(round_each_to_bfloat16))
                << attack.name << ": the bfloat16 expansion should go wrong";
        }
        if (attack.int16_expansion_fails) {
            EXPECT_TRUE(goes_wrong(round_to_int16_scale))
                << attack.name << ": the int16 expansion should go wrong";
        }
#endif
    }
    // Rows with NaN have no nearest centre in a batch either.
    std::vector<T> centres(static_cast<std::size_t>(n_clusters) * dim, T(1));
    std::vector<T> block(rows * dim, T(0));
    block[dim] = nan;
    std::vector<std::pair<std::int32_t, T>> batch(rows);
    this->backend(centres, n_clusters, static_cast<std::int32_t>(dim))
        .assign_batch(block.data(), rows, batch.data());
    EXPECT_EQ(batch[1].first, -1);
    EXPECT_EQ(batch[0].first, 0);
}

// On well-separated centres rounding cannot change the winner, so the tuned scan must pick
// exactly the centres USearch's metric picks, at nearly the same distance.
TYPED_TEST(CpuClusterBackendTest, AgreesWithUSearchMetricOnSeparatedData) {
    using T = typename TypeParam::Scalar;
    std::mt19937 generator(11);
    constexpr std::int32_t n_clusters = 37;
    for (const std::int32_t dim : {3, 16, 385, 1536}) {
        auto centres = random_values<T>(generator, static_cast<std::size_t>(n_clusters * dim));
        for (T& value : centres) {
            value *= T(10);
        }
        const auto tested = this->backend(centres, n_clusters, dim);
        CpuClusterBackendT<T> portable;
        portable.load_centroids(centres.data(), n_clusters, dim);
        portable.use_portable_scan();
        std::uniform_int_distribution<std::int32_t> pick(0, n_clusters - 1);
        for (int trial = 0; trial < 30; ++trial) {
            const std::int32_t target = pick(generator);
            auto query = random_values<T>(generator, static_cast<std::size_t>(dim));
            for (std::int32_t k = 0; k < dim; ++k) {
                query[static_cast<std::size_t>(k)] =
                    centres[static_cast<std::size_t>(target * dim + k)] +
                    T(0.1) * query[static_cast<std::size_t>(k)];
            }
            const auto got = tested.assign(query.data());
            const auto want = portable.assign(query.data());
            ASSERT_EQ(got.first, target);
            EXPECT_EQ(got.first, want.first);
            EXPECT_NEAR(got.second, want.second, 1e-5 * want.second);
        }
    }
}

TEST(CpuClusterBackend, DoubleDistanceIsTheRootOfTheSinglePrecisionSquare) {
    const double component = std::sqrt(0.1);
    const std::vector<double> centre = {0.0};
    CpuClusterBackendT<double> backend;
    backend.load_centroids(centre.data(), 1, 1);
    const std::vector<double> query = {component};
    const double squared = component * component;
    for (const bool portable : {false, true}) {
        if (portable) {
            backend.use_portable_scan();
        }
        EXPECT_EQ(backend.assign(query.data()).second,
                  std::sqrt(static_cast<double>(static_cast<float>(squared))));
        EXPECT_NE(backend.assign(query.data()).second, std::sqrt(squared));
    }
}

TEST(CpuClusterBackend, NamesTheScanInUse) {
    const std::vector<float> centre(16, 0.0f);
    CpuClusterBackendT<float> backend;
    backend.load_centroids(centre.data(), 1, 16);
#if defined(__aarch64__)
    // Every AArch64 CPU has NEON, and USearch's metric is bound to SimSIMD's kernel for it.
    EXPECT_STREQ(backend.kernel_name(), "neon");
    return;
#endif
    if (!cpu_has_avx2_fma()) {
        GTEST_SKIP() << "no AVX2/FMA on this CPU; scanning with " << backend.kernel_name();
    }
    EXPECT_STREQ(backend.kernel_name(), "avx2-fma");
    // USearch's metric, the portable scan, is bound to SimSIMD's AVX2 kernel here too.
    backend.use_portable_scan();
    EXPECT_STREQ(backend.kernel_name(), "haswell");
}

TEST(CpuClusterBackend, IsNotAccelerated) {
    EXPECT_FALSE(CpuClusterBackendT<float>().is_accelerated());
}

} // namespace
} // namespace lumivor
