#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

namespace lumivor::testing {

namespace detail {

// Floating-point values are compared by bit pattern, so that -0.0 differs from 0.0, a NaN
// equals an identical NaN, and a value off by one unit in the last place is caught.
inline std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

inline std::uint64_t bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

template <typename T> auto bits(const std::vector<T>& values) {
    std::vector<decltype(bits(T{}))> out;
    out.reserve(values.size());
    for (const T value : values) {
        out.push_back(bits(value));
    }
    return out;
}

inline std::optional<std::uint32_t> bits(const std::optional<float>& value) {
    return value ? std::optional(bits(*value)) : std::nullopt;
}

} // namespace detail

// Expects `actual` to hold exactly what `expected` holds, field by field: the same strings and
// integers, floating-point values bit for bit, the same metrics present, and centres in the same
// precision and shape.
inline void expect_same_checkpoint(const LumivorCheckpoint& expected,
                                   const LumivorCheckpoint& actual) {
    using detail::bits;
    EXPECT_EQ(actual.version, expected.version);

    EXPECT_EQ(actual.embedding.model, expected.embedding.model);
    EXPECT_EQ(actual.embedding.dtype, expected.embedding.dtype);
    EXPECT_EQ(actual.embedding.trust_remote_code, expected.embedding.trust_remote_code);

    EXPECT_EQ(actual.clustering.n_clusters, expected.clustering.n_clusters);
    EXPECT_EQ(actual.clustering.random_state, expected.clustering.random_state);
    EXPECT_EQ(actual.clustering.max_iter, expected.clustering.max_iter);
    EXPECT_EQ(actual.clustering.n_init, expected.clustering.n_init);
    EXPECT_EQ(actual.clustering.algorithm, expected.clustering.algorithm);
    EXPECT_EQ(actual.clustering.normalization, expected.clustering.normalization);

    EXPECT_EQ(bits(actual.routing.cost_bias_min), bits(expected.routing.cost_bias_min));
    EXPECT_EQ(bits(actual.routing.cost_bias_max), bits(expected.routing.cost_bias_max));

    ASSERT_EQ(actual.models.size(), expected.models.size());
    for (std::size_t i = 0; i < expected.models.size(); ++i) {
        SCOPED_TRACE("models[" + std::to_string(i) + "]");
        const ModelFeatures& want = expected.models[i];
        const ModelFeatures& got = actual.models[i];
        EXPECT_EQ(got.model_id, want.model_id);
        EXPECT_EQ(bits(got.error_rates), bits(want.error_rates));
        EXPECT_EQ(bits(got.cost_per_1m_input_tokens), bits(want.cost_per_1m_input_tokens));
        EXPECT_EQ(bits(got.cost_per_1m_output_tokens), bits(want.cost_per_1m_output_tokens));
    }

    EXPECT_EQ(actual.metrics.n_samples, expected.metrics.n_samples);
    EXPECT_EQ(actual.metrics.cluster_sizes, expected.metrics.cluster_sizes);
    EXPECT_EQ(bits(actual.metrics.silhouette_score), bits(expected.metrics.silhouette_score));
    EXPECT_EQ(bits(actual.metrics.inertia), bits(expected.metrics.inertia));

    ASSERT_EQ(actual.cluster_centers.index(), expected.cluster_centers.index())
        << "centres held in a different precision";
    std::visit(
        [&actual](const auto& want) {
            const auto& got = std::get<std::decay_t<decltype(want)>>(actual.cluster_centers);
            EXPECT_EQ(got.rows, want.rows);
            EXPECT_EQ(got.cols, want.cols);
            EXPECT_EQ(bits(got.data), bits(want.data));
        },
        expected.cluster_centers);
}

} // namespace lumivor::testing
