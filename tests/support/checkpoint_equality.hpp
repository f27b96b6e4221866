#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

namespace lumivor::testing {

// Floats are compared by bit pattern, so that NaN equals the same NaN and 0.0 differs from
// -0.0.
inline std::uint32_t bits_of(float value) {
    return std::bit_cast<std::uint32_t>(value);
}
inline std::uint64_t bits_of(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

template <typename T>
auto bits_of(const std::vector<T>& values) {
    std::vector<decltype(bits_of(T{}))> bits;
    for (const T value : values) {
        bits.push_back(bits_of(value));
    }
    return bits;
}

inline std::optional<std::uint32_t> bits_of(const std::optional<float>& value) {
    return value ? std::optional(bits_of(*value)) : std::nullopt;
}

// Expects every field of `actual` to equal that of `expected`.
inline void expect_same_checkpoint(const LumivorCheckpoint& actual,
                                   const LumivorCheckpoint& expected) {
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

    EXPECT_EQ(bits_of(actual.routing.cost_bias_min), bits_of(expected.routing.cost_bias_min));
    EXPECT_EQ(bits_of(actual.routing.cost_bias_max), bits_of(expected.routing.cost_bias_max));

    EXPECT_EQ(actual.models.size(), expected.models.size());
    for (std::size_t i = 0; i < actual.models.size() && i < expected.models.size(); ++i) {
        SCOPED_TRACE("model " + std::to_string(i));
        const auto& got = actual.models[i];
        const auto& want = expected.models[i];
        EXPECT_EQ(got.model_id, want.model_id);
        EXPECT_EQ(bits_of(got.error_rates), bits_of(want.error_rates));
        EXPECT_EQ(bits_of(got.cost_per_1m_input_tokens), bits_of(want.cost_per_1m_input_tokens));
        EXPECT_EQ(bits_of(got.cost_per_1m_output_tokens), bits_of(want.cost_per_1m_output_tokens));
    }

    EXPECT_EQ(actual.cluster_centers.index(), expected.cluster_centers.index());
    if (actual.cluster_centers.index() == expected.cluster_centers.index()) {
        std::visit(
            [&expected](const auto& got) {
                const auto& want = std::get<std::decay_t<decltype(got)>>(expected.cluster_centers);
                EXPECT_EQ(got.rows, want.rows);
                EXPECT_EQ(got.cols, want.cols);
                EXPECT_EQ(bits_of(got.data), bits_of(want.data));
            },
            actual.cluster_centers);
    }

    EXPECT_EQ(actual.metrics.n_samples, expected.metrics.n_samples);
    EXPECT_EQ(actual.metrics.cluster_sizes, expected.metrics.cluster_sizes);
    EXPECT_EQ(bits_of(actual.metrics.silhouette_score), bits_of(expected.metrics.silhouette_score));
    EXPECT_EQ(bits_of(actual.metrics.inertia), bits_of(expected.metrics.inertia));
}

} // namespace lumivor::testing
