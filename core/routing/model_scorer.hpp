#pragma once

#include <cstdint>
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

private:
    std::vector<ModelFeatures> models_;
    float min_cost_ = 0.0f;
    float max_cost_ = 1.0f;
    float cost_range_ = 1.0f;
    float cost_bias_min_ = 0.0f;
    float cost_bias_max_ = 2.0f;
};

} // namespace lumivor
