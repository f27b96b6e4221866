/*
 * Checks a loaded checkpoint for consistency and stops at the first broken rule, reporting it
 * through reject. validate checks the cluster count and the dtype name, and that the dtype agrees
 * with the precision the centre matrix holds. It then checks the centre shape against n_clusters
 * and hands each model to validate_model, which checks the model's error rates and its two prices.
 */
#include <stdexcept>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

// index appears only in messages. error_rates must have exactly n_clusters entries, so n_clusters
// 4 needs four rates.
void validate_model(std::size_t index, const ModelFeatures& model, std::int32_t n_clusters) {
    if (model.error_rates.size() != static_cast<std::size_t>(n_clusters)) {
        reject("Model {} error_rates size ({}) does not match n_clusters ({})", index,
               model.error_rates.size(), n_clusters);
    }
    for (std::size_t k = 0; k < model.error_rates.size(); ++k) {
        const float rate = model.error_rates[k];
        // Written as a positive range test so that NaN fails it.
        if (!(rate >= 0.0f && rate <= 1.0f)) {
            reject("Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", index, k, rate);
        }
    }
    if (model.cost_per_1m_input_tokens < 0.0f) {
        reject("Model {} cost_per_1m_input_tokens ({}) must be non-negative", index,
               model.cost_per_1m_input_tokens);
    }
    if (model.cost_per_1m_output_tokens < 0.0f) {
        reject("Model {} cost_per_1m_output_tokens ({}) must be non-negative", index,
               model.cost_per_1m_output_tokens);
    }
}

} // namespace

void LumivorCheckpoint::validate() const {
    const std::int32_t expected_clusters = clustering.n_clusters;
    // This is checked before the row comparison below casts n_clusters to size_t, where a negative
    // count would wrap to a huge value.
    if (expected_clusters <= 0) {
        reject("n_clusters must be positive, got {}", expected_clusters);
    }
    const std::string& type = embedding.dtype;
    // Only the two names that dtype_name yields are accepted.
    if (type != dtype_name<float> && type != dtype_name<double>) {
        reject("dtype must be 'float32' or 'float64', got '{}'", type);
    }
    // The alternative that the centre variant holds must agree with dtype: float centres need
    // 'float32' and double centres need 'float64'.
    if (std::holds_alternative<Matrix<float>>(cluster_centers) && type != dtype_name<float>) {
        reject("Cluster centers are float32 but dtype is not 'float32'");
    }
    if (std::holds_alternative<Matrix<double>>(cluster_centers) && type != dtype_name<double>) {
        reject("Cluster centers are float64 but dtype is not 'float64'");
    }
    const auto [rows, cols] = std::visit(
        [](const auto& centers) { return std::pair{centers.rows, centers.cols}; }, cluster_centers);
    // For example, n_clusters 8 needs a centre matrix of exactly 8 rows.
    if (rows != static_cast<std::size_t>(expected_clusters)) {
        reject("Cluster centers rows ({}) does not match n_clusters ({})", rows, expected_clusters);
    }
    if (cols == 0) {
        reject("feature_dim must be positive, got {}", cols);
    }
    // The empty check comes before the loop, which would otherwise pass with nothing to check.
    if (models.empty()) {
        reject("models array cannot be empty");
    }
    for (std::size_t i = 0; i < models.size(); ++i) {
        validate_model(i, models[i], expected_clusters);
    }
}

} // namespace lumivor
