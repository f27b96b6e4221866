#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/checkpoint/records.hpp"

namespace lumivor {

// One ranked candidate; lower score is better.
struct ModelScore {
    std::string model_id;
    float score = 0.0f;
    float error_rate = 0.0f;
    float accuracy = 0.0f;
    float cost = 0.0f;
    float normalized_cost = 0.0f;
};

// A candidate by its position in the scorer's model list, with its score.
struct RankedCandidate {
    std::uint32_t model = 0;
    float score = 0.0f;
};

// Ranks models on one cluster by error rate plus a cost-bias-weighted, normalised price.
class ModelScorer {
public:
    // Replaces the models and, unless the list is empty, recomputes the price range over them.
    void set_models(const std::vector<ModelFeatures>& models);
    // Sets the cost weights applied at cost biases 0.0 and 1.0.
    void set_cost_bias_range(float cost_bias_min, float cost_bias_max);

    // Candidates (all models, or those named in `models`) best first; numbers before NaN,
    // equal scores in checkpoint order. Throws std::invalid_argument for a negative cluster
    // or a candidate without an error rate for it.
    std::vector<ModelScore> rank(std::int32_t cluster_id, float cost_bias,
                                 const std::vector<std::string>& models) const;

    // Positions, in checkpoint order, of the models that `models` names; std::nullopt when
    // `models` is empty and so every model is a candidate.
    std::optional<std::vector<std::uint32_t>>
    candidates(const std::vector<std::string>& models) const;
    // rank() over `candidates`, leaner: positions and scores only, written to `ranked`.
    void rank_candidates(std::int32_t cluster_id, float cost_bias,
                         const std::optional<std::vector<std::uint32_t>>& candidates,
                         std::vector<RankedCandidate>& ranked) const;
    const std::vector<ModelFeatures>& models() const { return models_; }
    // The weight of the normalised price in a score at `cost_bias`: the cost-bias range's
    // minimum at 0 and its maximum at 1, linear between them and beyond.
    float price_weight(float cost_bias) const {
        return cost_bias_min_ + cost_bias * (cost_bias_max_ - cost_bias_min_);
    }
    // Each model's price on the scale from the cheapest (0) to the dearest (1), in model order.
    const std::vector<float>& normalized_costs() const { return normalized_costs_; }

private:
    std::vector<ModelFeatures> models_;
    // Each model's price on the scale from min_cost_ (0) to max_cost_ (1), fixed at load.
    std::vector<float> normalized_costs_;
    float min_cost_ = 0.0f;
    float max_cost_ = 1.0f;
    float cost_range_ = 1.0f;
    float cost_bias_min_ = 0.0f;
    float cost_bias_max_ = 2.0f;
};

} // namespace lumivor
