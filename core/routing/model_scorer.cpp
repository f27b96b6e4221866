#include "core/routing/model_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "core/checkpoint/message_format.hpp"

namespace lumivor {

namespace {

// A total order on scores: numbers ascending, then every NaN. A NaN score (from a NaN cost
// bias, error rate or price) would otherwise break the strict weak order sorting needs.
bool ranks_before(const RankedCandidate& a, const RankedCandidate& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    return a_nan || b_nan ? b_nan && !a_nan : a.score < b.score;
}

// Stable, so that equal scores keep checkpoint order. Candidate lists are short, where an
// insertion sort beats the general algorithm and needs no buffer.
void sort_ranking(std::vector<RankedCandidate>& ranked) {
    if (ranked.size() > 32) {
        std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
        return;
    }
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        const RankedCandidate moving = ranked[i];
        std::size_t j = i;
        for (; j > 0 && ranks_before(moving, ranked[j - 1]); --j) {
            ranked[j] = ranked[j - 1];
        }
        ranked[j] = moving;
    }
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_missing_rate(std::size_t cluster,
                                                               const ModelFeatures& model) {
    reject("cluster_id {} is out of bounds for model '{}' which has {} error rates", cluster,
           model.model_id, model.error_rates.size());
}

} // namespace

void ModelScorer::set_models(const std::vector<ModelFeatures>& models) {
    models_ = models;
    // The scale comes from the finite prices alone: a NaN would make the whole range NaN, and
    // an infinity would press every other price to one end, so that the cost bias had no
    // effect. Without a finite price the range keeps its values, as without models.
    bool priced = false;
    for (const auto& model : models_) {
        const float cost = model.cost_per_1m_tokens();
        if (!std::isfinite(cost)) {
            continue;
        }
        min_cost_ = priced ? std::min(min_cost_, cost) : cost;
        max_cost_ = priced ? std::max(max_cost_, cost) : cost;
        priced = true;
    }
    if (priced) {
        cost_range_ = max_cost_ - min_cost_;
    }
    normalized_costs_.clear();
    for (const auto& model : models_) {
        const float cost = model.cost_per_1m_tokens();
        // A NaN price stays NaN on the scale, so that its model scores NaN and ranks last.
        normalized_costs_.push_back(
            cost_range_ > 0.0f || std::isnan(cost) ? (cost - min_cost_) / cost_range_ : 0.0f);
    }
}

void ModelScorer::set_cost_bias_range(float cost_bias_min, float cost_bias_max) {
    cost_bias_min_ = cost_bias_min;
    cost_bias_max_ = cost_bias_max;
}

std::optional<std::vector<std::uint32_t>>
ModelScorer::candidates(const std::vector<std::string>& models) const {
    if (models.empty()) {
        return std::nullopt;
    }
    const std::unordered_set<std::string> wanted(models.begin(), models.end());
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < models_.size(); ++i) {
        if (wanted.count(models_[i].model_id) != 0) {
            positions.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return positions;
}

void ModelScorer::rank_candidates(std::int32_t cluster_id, float cost_bias,
                                  const std::optional<std::vector<std::uint32_t>>& candidates,
                                  std::vector<RankedCandidate>& ranked) const {
    if (cluster_id < 0) {
        reject("cluster_id must be non-negative, got {}", cluster_id);
    }
    const float weight = price_weight(cost_bias);
    const auto cluster = static_cast<std::size_t>(cluster_id);
    const std::size_t count = candidates ? candidates->size() : models_.size();
    ranked.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto position = candidates ? (*candidates)[i] : static_cast<std::uint32_t>(i);
        const ModelFeatures& model = models_[position];
        if (cluster >= model.error_rates.size()) {
            throw_missing_rate(cluster, model);
        }
        ranked[i] = {position, model.error_rates[cluster] + weight * normalized_costs_[position]};
    }
    sort_ranking(ranked);
}

std::vector<ModelScore> ModelScorer::rank(std::int32_t cluster_id, float cost_bias,
                                          const std::vector<std::string>& models) const {
    std::vector<RankedCandidate> ranked;
    rank_candidates(cluster_id, cost_bias, candidates(models), ranked);
    std::vector<ModelScore> scores;
    scores.reserve(ranked.size());
    for (const RankedCandidate& candidate : ranked) {
        const ModelFeatures& model = models_[candidate.model];
        const float error_rate = model.error_rates[static_cast<std::size_t>(cluster_id)];
        scores.push_back({model.model_id, candidate.score, error_rate, 1.0f - error_rate,
                          model.cost_per_1m_tokens(), normalized_costs_[candidate.model]});
    }
    return scores;
}

} // namespace lumivor
