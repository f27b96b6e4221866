#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/checkpoint/matrix.hpp"
#include "core/checkpoint/records.hpp"

namespace lumivor {

// Cluster centres in the precision the checkpoint holds them: alternative 0 single, 1 double.
using ClusterCenters = std::variant<Matrix<float>, Matrix<double>>;

// Everything a routing engine is built from: centres, models, settings and training metrics.
struct LumivorCheckpoint {
    std::string version;
    ClusterCenters cluster_centers;
    std::vector<ModelFeatures> models;
    EmbeddingConfig embedding;
    ClusteringConfig clustering;
    RoutingConfig routing;
    TrainingMetrics metrics;

    // Rows of the centre matrix, narrowed to 32 bits.
    std::int32_t n_clusters() const;
    // Columns of the centre matrix, narrowed to 32 bits.
    std::int32_t feature_dim() const;
    std::string dtype() const { return embedding.dtype; }
    std::string embedding_model() const { return embedding.model; }
    std::int32_t random_state() const { return clustering.random_state; }
    bool allow_trust_remote_code() const { return embedding.trust_remote_code; }
    // The silhouette score when present, else -1.0.
    float silhouette_score() const { return metrics.silhouette_score.value_or(-1.0f); }

    // Throws std::invalid_argument naming the first consistency rule the checkpoint breaks.
    void validate() const;

    // Reads a JSON checkpoint and validates it; throws on the first fault met.
    static LumivorCheckpoint from_json_string(const std::string& json_str);
    // Indented JSON with sorted keys; throws std::invalid_argument on a non-finite value.
    std::string to_json_string() const;
    // Reads a MessagePack checkpoint (not validated); bytes after the first object are ignored.
    static LumivorCheckpoint from_msgpack_bytes(std::string_view data);
    // The MessagePack encoding, byte for byte as the format prescribes.
    std::string to_msgpack_bytes() const;

    // Reads the whole file at `path` as JSON text and parses it with from_json_string.
    static LumivorCheckpoint from_json_file(const std::string& path);
    // Writes to_json_string() to `path` (replace_file_contents): an existing file survives a
    // failed write wherever it can be replaced whole.
    void to_json_file(const std::string& path) const;
    // Reads the whole file at `path` and decodes it with from_msgpack_bytes.
    static LumivorCheckpoint from_msgpack_file(const std::string& path);
    // Writes to_msgpack_bytes() to `path` (replace_file_contents): an existing file survives a
    // failed write wherever it can be replaced whole.
    void to_msgpack_file(const std::string& path) const;
};

// Reads `path` as MessagePack when it ends in ".msgpack" or ".bin", as JSON otherwise.
LumivorCheckpoint load_checkpoint(const std::string& path);

} // namespace lumivor
