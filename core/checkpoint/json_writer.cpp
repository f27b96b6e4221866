#include <cmath>
#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

using Json = nlohmann::json;

// JSON has no spelling for NaN or the infinities; the library would write null, which the
// reader refuses, so such a value is refused here instead of being lost. `field` is a pattern
// whose "{}" take the indices, formatted only when the value is refused. Single-precision
// values are widened so that they read back to exactly the stored value.
template <std::floating_point Float, typename... Index>
double finite(Float value, std::string_view field, const Index&... index) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("Cannot write non-finite value to JSON: " +
                                    format_message(field, index...));
    }
    return static_cast<double>(value);
}

Json write_models(const std::vector<ModelFeatures>& models) {
    Json out = Json::array();
    for (std::size_t i = 0; i < models.size(); ++i) {
        const ModelFeatures& model = models[i];
        Json& entry = out.emplace_back();
        entry["model_id"] = model.model_id;
        entry["cost_per_1m_input_tokens"] =
            finite(model.cost_per_1m_input_tokens, "models[{}].cost_per_1m_input_tokens", i);
        entry["cost_per_1m_output_tokens"] =
            finite(model.cost_per_1m_output_tokens, "models[{}].cost_per_1m_output_tokens", i);
        Json& rates = entry["error_rates"] = Json::array();
        for (std::size_t k = 0; k < model.error_rates.size(); ++k) {
            rates.push_back(finite(model.error_rates[k], "models[{}].error_rates[{}]", i, k));
        }
    }
    return out;
}

// Stays null, rather than an empty object, when no metric is present.
Json write_metrics(const TrainingMetrics& metrics) {
    Json out;
    if (metrics.n_samples) {
        out["n_samples"] = *metrics.n_samples;
    }
    if (metrics.cluster_sizes) {
        out["cluster_sizes"] = *metrics.cluster_sizes;
    }
    if (metrics.silhouette_score) {
        out["silhouette_score"] = finite(*metrics.silhouette_score, "metrics.silhouette_score");
    }
    if (metrics.inertia) {
        out["inertia"] = finite(*metrics.inertia, "metrics.inertia");
    }
    return out;
}

template <typename T>
Json write_centers(const Matrix<T>& centers) {
    Json out = Json::array();
    for (std::size_t r = 0; r < centers.rows; ++r) {
        Json& row = out.emplace_back(Json::array());
        for (std::size_t c = 0; c < centers.cols; ++c) {
            row.push_back(
                finite(centers.data[r * centers.cols + c], "cluster_centers[{}][{}]", r, c));
        }
    }
    return out;
}

} // namespace

std::string LumivorCheckpoint::to_json_string() const {
    // The library's objects keep their keys sorted, so the order of insertion here only decides
    // which non-finite value is reported first.
    Json document;
    document["version"] = version;
    document["embedding"] = {{"model", embedding.model},
                             {"dtype", embedding.dtype},
                             {"trust_remote_code", embedding.trust_remote_code}};
    document["clustering"] = {
        {"n_clusters", clustering.n_clusters}, {"random_state", clustering.random_state},
        {"max_iter", clustering.max_iter},     {"n_init", clustering.n_init},
        {"algorithm", clustering.algorithm},   {"normalization", clustering.normalization}};
    document["routing"] = {
        {"cost_bias_min", finite(routing.cost_bias_min, "routing.cost_bias_min")},
        {"cost_bias_max", finite(routing.cost_bias_max, "routing.cost_bias_max")}};
    document["models"] = write_models(models);
    document["metrics"] = write_metrics(metrics);
    document["cluster_centers"] =
        std::visit([](const auto& centers) { return write_centers(centers); }, cluster_centers);
    return document.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

} // namespace lumivor
