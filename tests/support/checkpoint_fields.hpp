/*
 * Reduces two checkpoints to a sequence of named value pairs passed to a caller-supplied callback,
 * which alone decides what a mismatch means. The bits_of overloads map float, double, float
 * vectors and optional float to unsigned integers of the same width, so the callback only sees
 * integers, strings, sizes and vectors of them, all comparable with ==. A difference in model
 * count or centre precision is reported once, through its size or index entry, and the walk then
 * goes on over what both sides share.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

// Field-by-field comparison of checkpoints, shared by the tests and the fuzz targets.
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
    // The element type comes from whichever scalar overload T selects in an unevaluated call, so a
    // vector<float> becomes a vector<uint32_t> and a vector<double> becomes a vector<uint64_t>.
    std::vector<decltype(bits_of(T{}))> bits;
    bits.reserve(values.size());
    for (const T value : values) {
        bits.push_back(bits_of(value));
    }
    return bits;
}

inline std::optional<std::uint32_t> bits_of(const std::optional<float>& value) {
    // An empty optional stays empty, so two missing values compare equal while a missing and a
    // present value differ.
    return value ? std::optional(bits_of(*value)) : std::nullopt;
}

// Calls `compare(field, a_value, b_value)` for every field of two checkpoints, in declaration
// order, with floating-point values as their bit patterns. Model fields are compared for the
// models both have, and the centre shape and data when both hold the same precision.
template <typename Compare>
void compare_fields(const LumivorCheckpoint& a, const LumivorCheckpoint& b, Compare&& compare) {
    compare("version", a.version, b.version);

    compare("embedding.model", a.embedding.model, b.embedding.model);
    compare("embedding.dtype", a.embedding.dtype, b.embedding.dtype);
    compare("embedding.trust_remote_code", a.embedding.trust_remote_code,
            b.embedding.trust_remote_code);

    compare("clustering.n_clusters", a.clustering.n_clusters, b.clustering.n_clusters);
    compare("clustering.random_state", a.clustering.random_state, b.clustering.random_state);
    compare("clustering.max_iter", a.clustering.max_iter, b.clustering.max_iter);
    compare("clustering.n_init", a.clustering.n_init, b.clustering.n_init);
    compare("clustering.algorithm", a.clustering.algorithm, b.clustering.algorithm);
    compare("clustering.normalization", a.clustering.normalization, b.clustering.normalization);

    compare("routing.cost_bias_min", bits_of(a.routing.cost_bias_min),
            bits_of(b.routing.cost_bias_min));
    compare("routing.cost_bias_max", bits_of(a.routing.cost_bias_max),
            bits_of(b.routing.cost_bias_max));

    compare("models.size", a.models.size(), b.models.size());
    // The loop stops at the shorter list: with 3 models against 2, "models.size" gets 3 and 2, and
    // only models[0] and models[1] are passed on, so the third model's fields never reach the
    // callback.
    for (std::size_t i = 0; i < a.models.size() && i < b.models.size(); ++i) {
        const auto& ma = a.models[i];
        const auto& mb = b.models[i];
        // Prefixes each field name with its index, giving names such as "models[1].error_rates".
        const std::string model = "models[" + std::to_string(i) + "].";
        compare(model + "model_id", ma.model_id, mb.model_id);
        compare(model + "error_rates", bits_of(ma.error_rates), bits_of(mb.error_rates));
        compare(model + "cost_per_1m_input_tokens", bits_of(ma.cost_per_1m_input_tokens),
                bits_of(mb.cost_per_1m_input_tokens));
        compare(model + "cost_per_1m_output_tokens", bits_of(ma.cost_per_1m_output_tokens),
                bits_of(mb.cost_per_1m_output_tokens));
    }

    compare("cluster_centers.index", a.cluster_centers.index(), b.cluster_centers.index());
    // std::get on b would throw bad_variant_access if b held the other precision, so centres are
    // visited only when the indices match.
    if (a.cluster_centers.index() == b.cluster_centers.index()) {
        std::visit(
            [&](const auto& centers_a) {
                // decay_t strips the const reference from the visited alternative so that std::get
                // names the same Matrix type that a holds.
                const auto& centers_b =
                    std::get<std::decay_t<decltype(centers_a)>>(b.cluster_centers);
                compare("cluster_centers.rows", centers_a.rows, centers_b.rows);
                compare("cluster_centers.cols", centers_a.cols, centers_b.cols);
                compare("cluster_centers.data", bits_of(centers_a.data), bits_of(centers_b.data));
            },
            a.cluster_centers);
    }

    compare("metrics.n_samples", a.metrics.n_samples, b.metrics.n_samples);
    compare("metrics.cluster_sizes", a.metrics.cluster_sizes, b.metrics.cluster_sizes);
    compare("metrics.silhouette_score", bits_of(a.metrics.silhouette_score),
            bits_of(b.metrics.silhouette_score));
    compare("metrics.inertia", bits_of(a.metrics.inertia), bits_of(b.metrics.inertia));
}

} // namespace lumivor::testing
