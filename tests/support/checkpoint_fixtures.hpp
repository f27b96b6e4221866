#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

namespace lumivor::testing {

// A valid checkpoint of `n_clusters` x `dim` zero centres in precision T and three models
// ("openai/gpt-4", "anthropic/claude", "meta/llama") with error rates 0.1, 0.2, 0.3 on
// every cluster.
template <typename T>
LumivorCheckpoint make_checkpoint(std::int32_t n_clusters = 2, std::int32_t dim = 3) {
    LumivorCheckpoint checkpoint;
    checkpoint.version = "2.0";
    checkpoint.embedding = {"test-embedder", std::string(dtype_name<T>), false};
    checkpoint.clustering = {n_clusters, 42, 300, 10, "lloyd", "l2"};
    checkpoint.routing = {0.0f, 1.0f};
    checkpoint.cluster_centers =
        Matrix<T>(static_cast<std::size_t>(n_clusters), static_cast<std::size_t>(dim));
    const auto rates = [n_clusters](float rate) {
        return std::vector<float>(static_cast<std::size_t>(n_clusters), rate);
    };
    checkpoint.models = {
        {"openai/gpt-4", rates(0.1f), 30.0f, 60.0f},
        {"anthropic/claude", rates(0.2f), 3.0f, 15.0f},
        {"meta/llama", rates(0.3f), 0.2f, 0.2f},
    };
    return checkpoint;
}

// The centre matrix of precision T held by `checkpoint`.
template <typename T>
Matrix<T>& centers_of(LumivorCheckpoint& checkpoint) {
    return std::get<Matrix<T>>(checkpoint.cluster_centers);
}

} // namespace lumivor::testing
