#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

namespace lumivor::fuzzing {

// Stops the run with a report, so that libFuzzer keeps the input that broke the property.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Floats compare by bit pattern: a NaN equals the same NaN, and 0.0 differs from -0.0.
inline bool same(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
inline bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}
inline bool same(const std::optional<float>& a, const std::optional<float>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

inline bool same(const ClusterCenters& a, const ClusterCenters& b) {
    if (a.index() != b.index()) {
        return false;
    }
    return std::visit(
        [&b](const auto& left) {
            const auto& right = std::get<std::decay_t<decltype(left)>>(b);
            return left.rows == right.rows && left.cols == right.cols &&
                   same(left.data, right.data);
        },
        a);
}

// Every field of the two checkpoints is equal.
inline bool same_checkpoint(const LumivorCheckpoint& a, const LumivorCheckpoint& b) {
    if (a.version != b.version || a.embedding.model != b.embedding.model ||
        a.embedding.dtype != b.embedding.dtype ||
        a.embedding.trust_remote_code != b.embedding.trust_remote_code) {
        return false;
    }
    const auto& ca = a.clustering;
    const auto& cb = b.clustering;
    if (ca.n_clusters != cb.n_clusters || ca.random_state != cb.random_state ||
        ca.max_iter != cb.max_iter || ca.n_init != cb.n_init || ca.algorithm != cb.algorithm ||
        ca.normalization != cb.normalization) {
        return false;
    }
    if (!same(a.routing.cost_bias_min, b.routing.cost_bias_min) ||
        !same(a.routing.cost_bias_max, b.routing.cost_bias_max)) {
        return false;
    }
    if (a.models.size() != b.models.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.models.size(); ++i) {
        const auto& ma = a.models[i];
        const auto& mb = b.models[i];
        if (ma.model_id != mb.model_id || !same(ma.error_rates, mb.error_rates) ||
            !same(ma.cost_per_1m_input_tokens, mb.cost_per_1m_input_tokens) ||
            !same(ma.cost_per_1m_output_tokens, mb.cost_per_1m_output_tokens)) {
            return false;
        }
    }
    return same(a.cluster_centers, b.cluster_centers) &&
           a.metrics.n_samples == b.metrics.n_samples &&
           a.metrics.cluster_sizes == b.metrics.cluster_sizes &&
           same(a.metrics.silhouette_score, b.metrics.silhouette_score) &&
           same(a.metrics.inertia, b.metrics.inertia);
}

// Whether any floating-point field holds NaN or an infinity, which JSON cannot spell.
inline bool has_non_finite(const LumivorCheckpoint& checkpoint) {
    const auto finite = [](auto value) { return std::isfinite(value); };
    const auto all_finite = [&finite](const auto& values) {
        for (const auto value : values) {
            if (!finite(value)) {
                return false;
            }
        }
        return true;
    };
    bool ok = finite(checkpoint.routing.cost_bias_min) && finite(checkpoint.routing.cost_bias_max);
    for (const auto& model : checkpoint.models) {
        ok = ok && finite(model.cost_per_1m_input_tokens) &&
             finite(model.cost_per_1m_output_tokens) && all_finite(model.error_rates);
    }
    ok = ok &&
         (!checkpoint.metrics.silhouette_score || finite(*checkpoint.metrics.silhouette_score));
    ok = ok && (!checkpoint.metrics.inertia || finite(*checkpoint.metrics.inertia));
    ok = ok && std::visit([&all_finite](const auto& centers) { return all_finite(centers.data); },
                          checkpoint.cluster_centers);
    return !ok;
}

} // namespace lumivor::fuzzing
