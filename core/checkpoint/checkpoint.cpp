/*
 * Derived accessors for model entries and checkpoint centres: a model id splits at its first
 * slash, and the centre shape comes from whichever precision the variant holds.
 */
#include "core/checkpoint/checkpoint.hpp"

namespace lumivor {

std::string ModelFeatures::provider() const {
    // "a/b/c" splits at the first slash into provider "a" and name "b/c"; an id without a slash
    // has an empty provider and is its own name.
    const auto slash = model_id.find('/');
    return slash == std::string::npos ? std::string() : model_id.substr(0, slash);
}

std::string ModelFeatures::model_name() const {
    const auto slash = model_id.find('/');
    return slash == std::string::npos ? model_id : model_id.substr(slash + 1);
}

float ModelFeatures::cost_per_1m_tokens() const {
    // Unweighted mean of the two prices: input 3 and output 15 give 9.
    return (cost_per_1m_input_tokens + cost_per_1m_output_tokens) * 0.5f;
}

std::int32_t LumivorCheckpoint::n_clusters() const {
    return std::visit([](const auto& centers) { return static_cast<std::int32_t>(centers.rows); },
                      cluster_centers);
}

std::int32_t LumivorCheckpoint::feature_dim() const {
    return std::visit([](const auto& centers) { return static_cast<std::int32_t>(centers.cols); },
                      cluster_centers);
}

} // namespace lumivor
