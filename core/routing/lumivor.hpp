#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/routing/cluster_backend.hpp"
#include "core/routing/model_scorer.hpp"
#include "core/routing/route_result.hpp"

namespace lumivor {

template <typename T>
class Result;

// Routing engine over centres and embeddings of precision T (float or double).
template <typename T>
class Lumivor {
public:
    // An engine built from `checkpoint`, or an error when its dtype is not this engine's
    // precision. Throws std::bad_variant_access when the centres are of the other precision.
    static Result<T> from_checkpoint(LumivorCheckpoint checkpoint);

    Lumivor(Lumivor&&) noexcept;
    Lumivor& operator=(Lumivor&&) noexcept;
    Lumivor(const Lumivor&) = delete;
    Lumivor& operator=(const Lumivor&) = delete;
    ~Lumivor();

    // Routes the `length` values at `embedding`; an empty `models` means every model.
    // Throws std::invalid_argument on a length other than embedding_dim(), and
    // std::runtime_error when no centre is at a comparable distance.
    RouteResult<T> route(const T* embedding, std::uint64_t length, float cost_bias,
                         const std::vector<std::string>& models) const;
    // route() up to the model ids: the nearest centre and its distance, and in `ranked` the
    // candidates by position in scorer().models(), best first. Throws as route() does.
    std::pair<std::int32_t, T> route_ranked(const T* embedding, std::uint64_t length,
                                            float cost_bias, const std::vector<std::string>& models,
                                            std::vector<RankedCandidate>& ranked) const;
    // Routes each row of a row-major rows x cols block exactly as route() would.
    std::vector<RouteResult<T>> route_batch(const T* embeddings, std::uint64_t rows,
                                            std::uint64_t cols, float cost_bias,
                                            const std::vector<std::string>& models) const;
    // A batch routed up to the model ids: each row's nearest centre and distance, and
    // `rankings[c]` the candidates on cluster c as route_ranked() ranks them, for each cluster
    // c that a row landed in (`ranked[c]`).
    struct RankedBatch {
        std::vector<std::pair<std::int32_t, T>> assignments;
        std::vector<std::vector<RankedCandidate>> rankings;
        std::vector<bool> ranked;
    };
    // route_batch() up to the model ids. Throws as route_batch() does, at the first row that
    // fails.
    RankedBatch route_batch_ranked(const T* embeddings, std::uint64_t rows, std::uint64_t cols,
                                   float cost_bias, const std::vector<std::string>& models) const;
    // The nearest centre and its distance of each row of a row-major rows x cols block, as
    // route() finds them, into `assignments`; (-1, 0) for a row no centre compares with.
    // Throws std::invalid_argument when cols is not embedding_dim() (and rows is not 0).
    void assign_batch(const T* embeddings, std::uint64_t rows, std::uint64_t cols,
                      std::pair<std::int32_t, T>* assignments) const;
    // The scorer that ranks the models on a cluster, as route() and route_batch() do.
    const ModelScorer& scorer() const { return scorer_; }
    // Every model id of the checkpoint, in checkpoint order.
    std::vector<std::string> get_supported_models() const;
    std::int32_t n_clusters() const;
    std::int32_t embedding_dim() const { return embedding_dim_; }
    // "float32" or "float64".
    static std::string dtype();

private:
    Lumivor();
    void check_length(std::uint64_t length) const;
    RouteResult<T> result_of(std::int32_t cluster_id, T distance,
                             const std::vector<RankedCandidate>& ranked) const;

    std::unique_ptr<IClusterBackendT<T>> backend_;
    ModelScorer scorer_;
    LumivorCheckpoint checkpoint_;
    std::int32_t embedding_dim_ = 0;
};

// Either an engine or the reason it could not be built.
template <typename T>
class Result {
public:
    explicit Result(Lumivor<T> engine) : outcome_(std::move(engine)) {}
    explicit Result(std::string error) : outcome_(std::move(error)) {}

    // True while the result holds an engine that has not been handed over.
    bool has_value() const { return std::holds_alternative<Lumivor<T>>(outcome_); }
    // Hands the engine over, once; throws std::runtime_error when the result holds an error or
    // its engine was handed over before.
    Lumivor<T> value();
    // The error message; throws std::runtime_error when the result holds no error.
    const std::string& error() const;

private:
    // std::monostate once the engine has been handed over: a moved-from engine has no backend.
    std::variant<Lumivor<T>, std::string, std::monostate> outcome_;
};

extern template class Lumivor<float>;
extern template class Lumivor<double>;
extern template class Result<float>;
extern template class Result<double>;

} // namespace lumivor
