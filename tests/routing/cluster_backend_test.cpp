#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/routing/cpu_cluster_backend.hpp"
#include "support/checkpoint_equality.hpp"

namespace lumivor {
namespace {

// Each precision with each scan: the tuned one (where the CPU runs it) and the portable one.
template <typename T, bool Portable>
struct Scan {
    using Scalar = T;
    static constexpr bool portable = Portable;
};

template <typename Config>
class CpuClusterBackendTest : public ::testing::Test {
protected:
    using T = typename Config::Scalar;

    void SetUp() override {
        if (!Config::portable && !cpu_has_avx2_fma()) {
            GTEST_SKIP() << "the tuned scan needs AVX2 and FMA";
        }
    }

    static CpuClusterBackendT<T> backend(const std::vector<T>& centres, std::int32_t n_clusters,
                                         std::int32_t dim) {
        CpuClusterBackendT<T> loaded;
        loaded.load_centroids(centres.data(), n_clusters, dim);
        if (Config::portable) {
            loaded.use_portable_scan();
        }
        return loaded;
    }
};
using Scans = ::testing::Types<Scan<float, false>, Scan<double, false>, Scan<float, true>,
                               Scan<double, true>>;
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
