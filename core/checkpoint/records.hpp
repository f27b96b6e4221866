#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivor {

// The `dtype` that names centres, and engines, of precision T.
template <typename T>
    requires std::same_as<T, float> || std::same_as<T, double>
inline constexpr std::string_view dtype_name = std::same_as<T, float> ? "float32" : "float64";

struct EmbeddingConfig {
    std::string model;
    std::string dtype;
    bool trust_remote_code = false;
};

struct ClusteringConfig {
    std::int32_t n_clusters = 0;
    std::int32_t random_state = 0;
    std::int32_t max_iter = 0;
    std::int32_t n_init = 0;
    std::string algorithm;
    std::string normalization;
};

struct RoutingConfig {
    float cost_bias_min = 0.0f;
    float cost_bias_max = 0.0f;
};

struct ModelFeatures {
    std::string model_id;
    std::vector<float> error_rates;
    float cost_per_1m_input_tokens = 0.0f;
    float cost_per_1m_output_tokens = 0.0f;

    // The part of model_id before its first '/'; empty when there is none.
    std::string provider() const;
    // The part of model_id after its first '/'; the whole model_id when there is none.
    std::string model_name() const;
    // Mean of the input and output prices, in single precision.
    float cost_per_1m_tokens() const;
};

struct TrainingMetrics {
    std::optional<std::int32_t> n_samples;
    std::optional<std::vector<std::int32_t>> cluster_sizes;
    std::optional<float> silhouette_score;
    std::optional<float> inertia;
};

} // namespace lumivor
