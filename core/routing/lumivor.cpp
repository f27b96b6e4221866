/*
 * Builds a routing engine from a checkpoint and routes embeddings through it. from_checkpoint
 * checks the dtype and moves the checkpoint into a new engine. It then loads the centres into the
 * CPU backend and the models and cost-bias range into the scorer. A single route checks the
 * length, asks the backend for the nearest centre, and has the scorer rank the candidates on that
 * cluster. A batch assigns every row first, then ranks each cluster it reached once and shares
 * that ranking among the cluster's rows. Result holds either an engine or the error that prevented
 * it, and hands the engine over at most once.
 */
#include "core/routing/lumivor.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "core/checkpoint/message_format.hpp"
#include "core/routing/cpu_cluster_backend.hpp"

namespace lumivor {

// Engines come only from from_checkpoint() and from moves. Each starts with a CPU backend, whose
// centres are loaded in from_checkpoint().
template <typename T>
Lumivor<T>::Lumivor() : backend_(std::make_unique<CpuClusterBackendT<T>>()) {}

template <typename T>
Lumivor<T>::Lumivor(Lumivor&&) noexcept = default;

template <typename T>
Lumivor<T>& Lumivor<T>::operator=(Lumivor&&) noexcept = default;

template <typename T>
Lumivor<T>::~Lumivor() = default;

template <typename T>
std::string Lumivor<T>::dtype() {
    return std::string(dtype_name<T>);
}

template <typename T>
Result<T> Lumivor<T>::from_checkpoint(LumivorCheckpoint checkpoint) {
    // A wrong dtype gives an error Result, not an exception. A float engine given a float64
    // checkpoint reports "Lumivor<float> requires float32 checkpoint, but checkpoint dtype is
    // float64".
    if (checkpoint.embedding.dtype != dtype()) {
        const char* engine = std::is_same_v<T, float> ? "Lumivor<float>" : "Lumivor<double>";
        return Result<T>(format_message("{} requires {} checkpoint, but checkpoint dtype is {}",
                                        engine, dtype(), checkpoint.embedding.dtype));
    }
    Lumivor engine;
    // The checkpoint is moved into the engine before its centres and models are read, so every
    // reference below points into the engine's own copy.
    engine.checkpoint_ = std::move(checkpoint);
    // Throws std::bad_variant_access when the centres are of the other precision, even though the
    // dtype string matched.
    const auto& centers = std::get<Matrix<T>>(engine.checkpoint_.cluster_centers);
    // The centre width sets the length that every embedding must have in check_length().
    engine.embedding_dim_ = static_cast<std::int32_t>(centers.cols);
    engine.backend_->load_centroids(centers.data.data(), static_cast<std::int32_t>(centers.rows),
                                    static_cast<std::int32_t>(centers.cols));
    engine.scorer_.set_models(engine.checkpoint_.models);
    engine.scorer_.set_cost_bias_range(engine.checkpoint_.routing.cost_bias_min,
                                       engine.checkpoint_.routing.cost_bias_max);
    return Result<T>(std::move(engine));
}

template <typename T>
void Lumivor<T>::check_length(std::uint64_t length) const {
    // Compared in 64 bits, so that a length such as 2^32 + dim cannot be truncated into a match.
    if (length != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim_))) {
        reject("dimension mismatch: {} vs {}", embedding_dim_, length);
    }
}

template <typename T>
RouteResult<T> Lumivor<T>::result_of(std::int32_t cluster_id, T distance,
                                     const std::vector<RankedCandidate>& ranked) const {
    RouteResult<T> result;
    result.cluster_id = cluster_id;
    result.cluster_distance = distance;
    // With no candidate, for example when none of the named models is in the checkpoint,
    // selected_model keeps its default and there are no alternatives.
    if (!ranked.empty()) {
        const auto& models = scorer_.models();
        // Positions in `ranked` index the scorer's model list. The best one is selected, and the
        // rest become the alternatives in rank order.
        result.selected_model = models[ranked.front().model].model_id;
        result.alternatives.reserve(ranked.size() - 1);
        for (auto it = ranked.begin() + 1; it != ranked.end(); ++it) {
            result.alternatives.push_back(models[it->model].model_id);
        }
    }
    return result;
}

template <typename T>
std::pair<std::int32_t, T> Lumivor<T>::route_ranked(const T* embedding, std::uint64_t length,
                                                    float cost_bias,
                                                    const std::vector<std::string>& models,
                                                    std::vector<RankedCandidate>& ranked) const {
    // The length is checked before the backend reads dim values at `embedding`.
    check_length(length);
    const auto assignment = backend_->assign(embedding);
    // A negative index means no distance compared, for instance because no centre is loaded.
    if (assignment.first < 0) {
        throw std::runtime_error("no valid cluster");
    }
    // The named models are resolved to positions on every call; route_batch_ranked resolves them
    // once per batch.
    scorer_.rank_candidates(assignment.first, cost_bias, scorer_.candidates(models), ranked);
    return assignment;
}

template <typename T>
RouteResult<T> Lumivor<T>::route(const T* embedding, std::uint64_t length, float cost_bias,
                                 const std::vector<std::string>& models) const {
    // One working list per thread, reused: on small engines its allocation cost as much as a
    // fifth of the scan. Nothing of it outlives the call, and a call never re-enters route().
    thread_local std::vector<RankedCandidate> ranked;
    const auto [cluster_id, distance] = route_ranked(embedding, length, cost_bias, models, ranked);
    return result_of(cluster_id, distance, ranked);
}

template <typename T>
typename Lumivor<T>::RankedBatch
Lumivor<T>::route_batch_ranked(const T* embeddings, std::uint64_t rows, std::uint64_t cols,
                               float cost_bias, const std::vector<std::string>& models) const {
    RankedBatch batch;
    // An empty batch comes back empty even when cols is wrong.
    if (rows == 0) {
        return batch;
    }
    // Every row has the same width, so a wrong one fails on the first row; checking it before
    // allocating keeps a huge array of empty rows from claiming memory it would never fill.
    check_length(cols);
    batch.assignments.resize(rows);
    // assign_batch checks cols again, at the cost of one comparison.
    assign_batch(embeddings, rows, cols, batch.assignments.data());
    const auto candidates = scorer_.candidates(models);
    // The rows of one cluster rank the models alike, so each cluster is ranked once, when a
    // row first lands in it; a ranking that fails is not kept and fails at that row.
    const auto clusters = static_cast<std::size_t>(std::max(backend_->n_clusters(), 0));
    batch.rankings.resize(clusters);
    batch.ranked.assign(clusters, false);
    // Rows are finished in order, so the first row that fails is the one reported.
    for (const auto& [cluster_id, distance] : batch.assignments) {
        if (cluster_id < 0) {
            throw std::runtime_error("no valid cluster");
        }
        const auto cluster = static_cast<std::size_t>(cluster_id);
        // Rows landing in clusters 3, 3 and 7 rank cluster 3 once and cluster 7 once.
        if (!batch.ranked[cluster]) {
            scorer_.rank_candidates(cluster_id, cost_bias, candidates, batch.rankings[cluster]);
            batch.ranked[cluster] = true;
        }
    }
    return batch;
}

template <typename T>
std::vector<RouteResult<T>> Lumivor<T>::route_batch(const T* embeddings, std::uint64_t rows,
                                                    std::uint64_t cols, float cost_bias,
                                                    const std::vector<std::string>& models) const {
    const auto batch = route_batch_ranked(embeddings, rows, cols, cost_bias, models);
    std::vector<RouteResult<T>> results;
    results.reserve(batch.assignments.size());
    // route_batch_ranked has thrown on any row without a cluster, so each cluster_id here is
    // non-negative and its ranking was filled.
    for (const auto& [cluster_id, distance] : batch.assignments) {
        results.push_back(
            result_of(cluster_id, distance, batch.rankings[static_cast<std::size_t>(cluster_id)]));
    }
    return results;
}

template <typename T>
void Lumivor<T>::assign_batch(const T* embeddings, std::uint64_t rows, std::uint64_t cols,
                              std::pair<std::int32_t, T>* assignments) const {
    // As in route_batch_ranked, an empty batch skips the width check.
    if (rows == 0) {
        return;
    }
    check_length(cols);
    // The backend writes exactly `rows` entries, so `assignments` must have room for that many.
    backend_->assign_batch(embeddings, rows, assignments);
}

template <typename T>
std::vector<std::string> Lumivor<T>::get_supported_models() const {
    std::vector<std::string> ids;
    ids.reserve(checkpoint_.models.size());
    for (const auto& model : checkpoint_.models) {
        ids.push_back(model.model_id);
    }
    return ids;
}

template <typename T>
std::int32_t Lumivor<T>::n_clusters() const {
    return backend_->n_clusters();
}

template <typename T>
Lumivor<T> Result<T>::value() {
    // An error is reported before the handed-over state is checked; each case gives its own
    // message.
    if (const auto* error = std::get_if<std::string>(&outcome_)) {
        throw std::runtime_error("Result contains error: " + *error);
    }
    if (!has_value()) {
        throw std::runtime_error("Result value already taken");
    }
    Lumivor<T> engine = std::move(std::get<Lumivor<T>>(outcome_));
    // Leaving std::monostate makes has_value() false. A second value() therefore throws "already
    // taken", and error() throws the same message.
    outcome_.template emplace<std::monostate>();
    return engine;
}

template <typename T>
const std::string& Result<T>::error() const {
    // error() throws while an engine is held, returns the message when there is one, and throws
    // "already taken" after the handover.
    if (has_value()) {
        throw std::runtime_error("Result contains value");
    }
    if (const auto* error = std::get_if<std::string>(&outcome_)) {
        return *error;
    }
    throw std::runtime_error("Result value already taken");
}

template class Lumivor<float>;
template class Lumivor<double>;
template class Result<float>;
template class Result<double>;

} // namespace lumivor
