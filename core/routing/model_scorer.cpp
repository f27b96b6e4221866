#include "core/routing/model_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "core/checkpoint/message_format.hpp"

namespace lumivor {

void ModelScorer::set_models(const std::vector<ModelFeatures>& models) {
    models_ = models;
    if (models_.empty()) {
        return;
    }
    min_cost_ = models_.front().cost_per_1m_tokens();
    max_cost_ = min_cost_;
    for (const auto& model : models_) {
        const float cost = model.cost_per_1m_tokens();
        min_cost_ = std::min(min_cost_, cost);
        max_cost_ = std::max(max_cost_, cost);
    }
    cost_range_ = max_cost_ - min_cost_;
}

void ModelScorer::set_cost_bias_range(float cost_bias_min, float cost_bias_max) {
    cost_bias_min_ = cost_bias_min;
    cost_bias_max_ = cost_bias_max;
}

std::vector<ModelScore> ModelScorer::rank(std::int32_t cluster_id, float cost_bias,
                                          const std::vector<std::string>& models) const {
    if (cluster_id < 0) {
        throw std::invalid_argument(
            format_message("cluster_id must be non-negative, got {}", cluster_id));
    }
    const std::unordered_set<std::string> wanted(models.begin(), models.end());
    const auto is_candidate = [&](const ModelFeatures& model) {
        return wanted.empty() || wanted.count(model.model_id) != 0;
    };
    const float weight = cost_bias_min_ + cost_bias * (cost_bias_max_ - cost_bias_min_);
    const auto cluster = static_cast<std::size_t>(cluster_id);

    std::vector<ModelScore> ranked;
    ranked.reserve(
        static_cast<std::size_t>(std::count_if(models_.begin(), models_.end(), is_candidate)));
    for (const auto& model : models_) {
        if (!is_candidate(model)) {
            continue;
        }
        if (cluster >= model.error_rates.size()) {
            throw std::invalid_argument(format_message(
                "cluster_id {} is out of bounds for model '{}' which has {} error rates",
                cluster_id, model.model_id, model.error_rates.size()));
        }
        const float error_rate = model.error_rates[cluster];
        const float cost = model.cost_per_1m_tokens();
        const float normalized_cost = cost_range_ > 0.0f ? (cost - min_cost_) / cost_range_ : 0.0f;
        ranked.push_back(ModelScore{model.model_id, error_rate + weight * normalized_cost,
                                    error_rate, 1.0f - error_rate, cost, normalized_cost});
    }
    // A NaN score (from a NaN cost bias, error rate or price) would break the strict weak order
    // that sorting needs; ordering every NaN after every number restores a total order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const ModelScore& a, const ModelScore& b) {
        const bool a_nan = std::isnan(a.score);
        const bool b_nan = std::isnan(b.score);
        return a_nan || b_nan ? b_nan && !a_nan : a.score < b.score;
    });
    return ranked;
}

} // namespace lumivor
