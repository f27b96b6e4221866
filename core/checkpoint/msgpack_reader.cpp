#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"

namespace lumivor {
namespace {

static_assert(std::endian::native == std::endian::little,
              "centre data is little-endian and is copied into the matrix unchanged");

// Every map is read through msgpack-cxx's own conversion: it accepts str and bin keys alike
// and keeps the last value of a repeated key.
using ObjectMap = std::map<std::string, msgpack::object>;

// Thrown by hand because libstdc++'s map::at would say "map::at", and callers match on the
// message that every required key shares.
const msgpack::object& required(const ObjectMap& map, const std::string& key) {
    const auto found = map.find(key);
    if (found == map.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

template <typename T>
T required_as(const ObjectMap& map, const std::string& key) {
    return required(map, key).as<T>();
}

// A present key is always converted, so a nil value fails rather than taking the default.
template <typename T>
T optional_as(const ObjectMap& map, const std::string& key, T fallback) {
    const auto found = map.find(key);
    return found == map.end() ? std::move(fallback) : found->second.as<T>();
}

template <typename T>
void read_if_present(const ObjectMap& map, const std::string& key, std::optional<T>& target) {
    const auto found = map.find(key);
    if (found != map.end()) {
        target = found->second.as<T>();
    }
}

EmbeddingConfig read_embedding(const ObjectMap& map) {
    EmbeddingConfig embedding;
    embedding.model = required_as<std::string>(map, "model");
    embedding.dtype = optional_as<std::string>(map, "dtype", "float32");
    embedding.trust_remote_code = optional_as<bool>(map, "trust_remote_code", false);
    return embedding;
}

ClusteringConfig read_clustering(const ObjectMap& map) {
    ClusteringConfig clustering;
    clustering.n_clusters = required_as<std::int32_t>(map, "n_clusters");
    clustering.random_state = optional_as<std::int32_t>(map, "random_state", 42);
    clustering.max_iter = optional_as<std::int32_t>(map, "max_iter", 300);
    clustering.n_init = optional_as<std::int32_t>(map, "n_init", 10);
    clustering.algorithm = optional_as<std::string>(map, "algorithm", "lloyd");
    clustering.normalization = optional_as<std::string>(map, "normalization", "l2");
    return clustering;
}

RoutingConfig read_routing(const ObjectMap& map) {
    RoutingConfig routing;
    routing.cost_bias_min = optional_as<float>(map, "cost_bias_min", 0.0f);
    routing.cost_bias_max = optional_as<float>(map, "cost_bias_max", 1.0f);
    return routing;
}

std::vector<ModelFeatures> read_models(const msgpack::object& value) {
    const auto elements = value.as<std::vector<msgpack::object>>();
    std::vector<ModelFeatures> models;
    models.reserve(elements.size());
    for (const auto& element : elements) {
        const auto map = element.as<ObjectMap>();
        ModelFeatures model;
        model.model_id = required_as<std::string>(map, "model_id");
        model.cost_per_1m_input_tokens = required_as<float>(map, "cost_per_1m_input_tokens");
        model.cost_per_1m_output_tokens = required_as<float>(map, "cost_per_1m_output_tokens");
        model.error_rates = required_as<std::vector<float>>(map, "error_rates");
        models.push_back(std::move(model));
    }
    return models;
}

TrainingMetrics read_metrics(const ObjectMap& map) {
    TrainingMetrics metrics;
    read_if_present(map, "n_samples", metrics.n_samples);
    read_if_present(map, "cluster_sizes", metrics.cluster_sizes);
    read_if_present(map, "silhouette_score", metrics.silhouette_score);
    read_if_present(map, "inertia", metrics.inertia);
    return metrics;
}

template <typename T>
Matrix<T> centers_from_bin(std::int32_t rows, std::int32_t cols, const msgpack::object_bin& bin) {
    // Both factors lie in 1 .. 2^31 - 1, so the count itself cannot wrap; its byte size can.
    const auto count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) {
        throw std::invalid_argument(format_message(
            "cluster_centers dimensions too large: {}x{} would overflow", rows, cols));
    }
    const std::uint64_t expected = count * sizeof(T);
    if (bin.size != expected) {
        throw std::invalid_argument(format_message(
            "cluster_centers data size mismatch: expected {} bytes, got {}", expected, bin.size));
    }
    // Only now, with the size matched against the payload, is the matrix allocated.
    Matrix<T> centers(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    std::memcpy(centers.data.data(), bin.ptr, expected);
    return centers;
}

ClusterCenters read_centers(const ObjectMap& root, std::int32_t n_clusters,
                            const std::string& dtype) {
    const auto found = root.find("cluster_centers");
    if (found == root.end()) {
        throw std::invalid_argument("Missing required field: cluster_centers");
    }
    const auto map = found->second.as<ObjectMap>();
    if (!map.contains("rows") || !map.contains("cols") || !map.contains("data")) {
        throw std::invalid_argument("cluster_centers must contain rows, cols, and data fields");
    }
    const auto rows = map.at("rows").as<std::int32_t>();
    const auto cols = map.at("cols").as<std::int32_t>();
    if (rows < 1 || cols < 1) {
        throw std::invalid_argument(format_message(
            "cluster_centers dimensions must be positive: rows={}, cols={}", rows, cols));
    }
    if (rows != n_clusters) {
        throw std::invalid_argument(format_message(
            "cluster_centers rows ({}) does not match n_clusters ({})", rows, n_clusters));
    }
    const auto& data = map.at("data");
    if (data.type != msgpack::type::BIN) {
        throw std::invalid_argument("cluster_centers data must be BIN type");
    }
    // Any dtype other than exactly "float64" is read as single precision.
    if (dtype == "float64") {
        return centers_from_bin<double>(rows, cols, data.via.bin);
    }
    return centers_from_bin<float>(rows, cols, data.via.bin);
}

} // namespace

LumivorCheckpoint LumivorCheckpoint::from_msgpack_bytes(const std::string& data) {
    const msgpack::object_handle handle = msgpack::unpack(data.data(), data.size());
    const auto root = handle.get().as<ObjectMap>();

    // The fields are read in a fixed order so that, of several faults, the same one is
    // always reported.
    LumivorCheckpoint checkpoint;
    checkpoint.version = optional_as<std::string>(root, "version", "2.0");
    checkpoint.embedding = read_embedding(required(root, "embedding").as<ObjectMap>());
    checkpoint.clustering = read_clustering(required(root, "clustering").as<ObjectMap>());
    checkpoint.routing = read_routing(required(root, "routing").as<ObjectMap>());
    checkpoint.models = read_models(required(root, "models"));
    if (const auto metrics = root.find("metrics"); metrics != root.end()) {
        checkpoint.metrics = read_metrics(metrics->second.as<ObjectMap>());
    }
    checkpoint.cluster_centers =
        read_centers(root, checkpoint.clustering.n_clusters, checkpoint.embedding.dtype);
    return checkpoint;
}

} // namespace lumivor
