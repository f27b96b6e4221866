#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/routing/cpu_cluster_backend.hpp"

namespace lumivor {
namespace {

template <typename T> class CpuClusterBackendTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CpuClusterBackendTest, Precisions);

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

template <typename T> std::vector<T> random_values(std::mt19937& generator, std::size_t count) {
    std::normal_distribution<T> normal(T(0), T(1));
    std::vector<T> values(count);
    for (T& value : values) {
        value = normal(generator);
    }
    return values;
}

TYPED_TEST(CpuClusterBackendTest, AgreesWithScalarScanOnRandomData) {
    using T = TypeParam;
    std::mt19937 generator(20261216);
    // Dimensions around the vector widths exercise the kernels' tails.
    for (const std::int32_t dim : {1, 3, 7, 8, 9, 16, 33, 384}) {
        constexpr std::int32_t n_clusters = 50;
        const auto centres =
            random_values<T>(generator, static_cast<std::size_t>(n_clusters * dim));
        CpuClusterBackendT<T> backend;
        backend.load_centroids(centres.data(), n_clusters, dim);
        for (int trial = 0; trial < 40; ++trial) {
            const auto query = random_values<T>(generator, static_cast<std::size_t>(dim));
            const auto [index, distance] = backend.assign(query.data());
            const auto expected = nearest_by_scalar_scan(centres, query, n_clusters, dim);
            // Kernels sum in their own order, so a near tie may round either way; the winner
            // must then be at the same distance as the scan's, within rounding.
            ASSERT_GE(index, 0);
            if (index != expected) {
                CpuClusterBackendT<T> single;
                single.load_centroids(centres.data() + static_cast<std::size_t>(expected * dim), 1,
                                      dim);
                EXPECT_NEAR(distance, single.assign(query.data()).second, 1e-5 * distance)
                    << "dim " << dim << " trial " << trial;
            }
        }
    }
}

TYPED_TEST(CpuClusterBackendTest, ReportsEuclideanDistanceOfTheWinner) {
    using T = TypeParam;
    const std::vector<T> centres = {0, 0, 20, 20, 3, 4};
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), 3, 2);
    EXPECT_EQ(backend.n_clusters(), 3);
    EXPECT_EQ(backend.dim(), 2);
    const std::vector<T> query = {6, 8};
    const auto [index, distance] = backend.assign(query.data());
    EXPECT_EQ(index, 2);
    EXPECT_EQ(distance, T(5));
}

TYPED_TEST(CpuClusterBackendTest, EqualDistancesKeepTheLowerIndex) {
    using T = TypeParam;
    const std::vector<T> centres = {5, 5, 1, 0, -1, 0, 0, 1};
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), 4, 2);
    const std::vector<T> origin = {0, 0};
    EXPECT_EQ(backend.assign(origin.data()).first, 1);
}

TYPED_TEST(CpuClusterBackendTest, NoComparableDistanceGivesNoCluster) {
    using T = TypeParam;
    CpuClusterBackendT<T> empty;
    const std::vector<T> query = {1, 2};
    EXPECT_EQ(empty.assign(query.data()), (std::pair<std::int32_t, T>{-1, T(0)}));

    const std::vector<T> centres = {0, 0, 1, 1};
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), 2, 2);
    const std::vector<T> with_nan = {std::numeric_limits<T>::quiet_NaN(), 0};
    EXPECT_EQ(backend.assign(with_nan.data()).first, -1);
    // A squared distance beyond single precision becomes infinite and never wins.
    const std::vector<T> far = {T(1e30), T(1e30)};
    EXPECT_EQ(backend.assign(far.data()).first, -1);
}

TYPED_TEST(CpuClusterBackendTest, InfiniteDistanceLosesToAnyFiniteOne) {
    using T = TypeParam;
    const std::vector<T> centres = {T(-1e30), 0, T(1e18), 0};
    CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), 2, 2);
    const std::vector<T> query = {T(1e19), 0};
    EXPECT_EQ(backend.assign(query.data()).first, 1);
}

TYPED_TEST(CpuClusterBackendTest, SecondLoadReplacesTheFirst) {
    using T = TypeParam;
    const std::vector<T> first = {0, 0, 0, 9, 9, 9};
    const std::vector<T> second = {9, 9, 0, 0};
    CpuClusterBackendT<T> backend;
    backend.load_centroids(first.data(), 2, 3);
    backend.load_centroids(second.data(), 2, 2);
    EXPECT_EQ(backend.n_clusters(), 2);
    EXPECT_EQ(backend.dim(), 2);
    const std::vector<T> query = {1, 1};
    EXPECT_EQ(backend.assign(query.data()).first, 1);
}

TEST(CpuClusterBackend, DoubleDistanceIsTheRootOfTheSinglePrecisionSquare) {
    const double component = std::sqrt(0.1);
    const std::vector<double> centre = {0.0};
    CpuClusterBackendT<double> backend;
    backend.load_centroids(centre.data(), 1, 1);
    const std::vector<double> query = {component};
    const double squared = component * component;
    EXPECT_EQ(backend.assign(query.data()).second,
              std::sqrt(static_cast<double>(static_cast<float>(squared))));
    EXPECT_NE(backend.assign(query.data()).second, std::sqrt(squared));
}

TEST(CpuClusterBackend, BindsTheAvx2KernelWhereTheCpuHasIt) {
    CpuClusterBackendT<float> single;
    CpuClusterBackendT<double> twice;
    const std::vector<double> centre(16, 0.0);
    single.load_centroids(std::vector<float>(16, 0.0f).data(), 1, 16);
    twice.load_centroids(centre.data(), 1, 16);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        EXPECT_STREQ(single.kernel_name(), "haswell");
        EXPECT_STREQ(twice.kernel_name(), "haswell");
        return;
    }
#endif
    GTEST_SKIP() << "no AVX2/FMA on this CPU; bound to " << single.kernel_name();
}

TEST(CpuClusterBackend, IsNotAccelerated) {
    EXPECT_FALSE(CpuClusterBackendT<float>().is_accelerated());
}

} // namespace
} // namespace lumivor
