#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "tests/support/checkpoint_fields.hpp"

namespace lumivor::fuzzing {

// Stops the run with a report, so that libFuzzer keeps the input that broke the property.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Floats compare by bit pattern: a NaN equals the same NaN, and 0.0 differs from -0.0.
template <typename Float>
bool same(Float a, Float b) {
    return testing::bits_of(a) == testing::bits_of(b);
}

// Every field of the two checkpoints is equal.
inline bool same_checkpoint(const LumivorCheckpoint& a, const LumivorCheckpoint& b) {
    bool equal = true;
    testing::compare_fields(
        a, b, [&equal](const auto&, const auto& x, const auto& y) { equal = equal && x == y; });
    return equal;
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
