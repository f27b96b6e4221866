#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"
#include "core/checkpoint/reader_defaults.hpp"

namespace lumivor {
namespace {

static_assert(std::endian::native == std::endian::little,
              "centre data is little-endian and is copied into the matrix unchanged");

// No valid document nests deeper than this; a checkpoint itself needs four levels, the rest
// is room for values under keys that no table names. The bound keeps the decoder's stacks, and
// so its memory, proportional to the document rather than to how deep it claims to go.
constexpr std::size_t max_depth = 1000;

// Limits that no complete document of `size` bytes can reach: every array element takes at
// least one byte and every map entry two.
msgpack::unpack_limit limits_for(std::size_t size) {
    return msgpack::unpack_limit(size, size / 2, size, size, size, max_depth);
}

// Walks the first document without building it, with the same parser and exceptions as
// msgpack::unpack. A header may promise more elements than the bytes after it can hold; only a
// complete document is then decoded, so the element tables the decoder allocates never claim
// more than the document's bytes can fill.
class DocumentCheck : public msgpack::null_visitor {
public:
    explicit DocumentCheck(const msgpack::unpack_limit& limit) : limit_(limit) {}

    bool visit_str(const char*, std::uint32_t size) {
        if (size > limit_.str()) {
            throw msgpack::str_size_overflow("str size overflow");
        }
        return true;
    }
    bool visit_bin(const char*, std::uint32_t size) {
        if (size > limit_.bin()) {
            throw msgpack::bin_size_overflow("bin size overflow");
        }
        return true;
    }
    bool visit_ext(const char*, std::uint32_t size) {
        if (size > limit_.ext()) {
            throw msgpack::ext_size_overflow("ext size overflow");
        }
        return true;
    }
    // A header that claims more than the whole document could hold marks a document that ends
    // before its elements do, whatever follows: it fails at once, as any cut-short one fails.
    bool start_array(std::uint32_t elements) {
        if (elements > limit_.array()) {
            insufficient_bytes(0, 0);
        }
        return enter();
    }
    bool end_array() { return leave(); }
    bool start_map(std::uint32_t entries) {
        if (entries > limit_.map()) {
            insufficient_bytes(0, 0);
        }
        return enter();
    }
    bool end_map() { return leave(); }
    void parse_error(std::size_t, std::size_t) { throw msgpack::parse_error("parse error"); }
    [[noreturn]] void insufficient_bytes(std::size_t, std::size_t) {
        throw msgpack::insufficient_bytes("insufficient bytes");
    }

private:
    // The decoder counts the document itself as one level before the first container opens.
    bool enter() {
        if (open_ + 1 > limit_.depth()) {
            throw msgpack::depth_size_overflow("depth size overflow");
        }
        ++open_;
        return true;
    }
    bool leave() {
        --open_;
        return true;
    }

    msgpack::unpack_limit limit_;
    std::size_t open_ = 0;
};

// Bin payloads (the centre data above all) are referenced where they lie in `data` instead of
// being copied into the decoder's zone: the document outlives the decoded objects.
bool reference_bins(msgpack::type::object_type type, std::size_t, void*) {
    return type == msgpack::type::BIN;
}

msgpack::object_handle decode(std::string_view data) {
    const msgpack::unpack_limit limit = limits_for(data.size());
    // Every way the walk can fail throws, so its result needs no test.
    DocumentCheck check(limit);
    msgpack::parse(data.data(), data.size(), check);
    return msgpack::unpack(data.data(), data.size(), reference_bins, nullptr, limit);
}

// A map of the document read in place as a string-keyed map. It accepts what msgpack-cxx's
// conversion to std::map<std::string, msgpack::object> accepts, with the same errors (a value
// that is not a map, a key that is neither str nor bin), and a repeated key keeps its last
// value; but it copies nothing, so a map of many entries costs no memory beyond the document.
class ObjectMap {
public:
    explicit ObjectMap(const msgpack::object& value) {
        if (value.type != msgpack::type::MAP) {
            throw msgpack::type_error();
        }
        entries_ = {value.via.map.ptr, value.via.map.size};
        for (const msgpack::object_kv& entry : entries_) {
            if (entry.key.type != msgpack::type::STR && entry.key.type != msgpack::type::BIN) {
                throw msgpack::type_error();
            }
        }
    }

    // The value of the last entry whose key has exactly these bytes; nullptr when there is none.
    const msgpack::object* find(std::string_view key) const {
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (name_of(entry->key) == key) {
                return &entry->val;
            }
        }
        return nullptr;
    }

private:
    static std::string_view name_of(const msgpack::object& key) {
        return key.type == msgpack::type::STR ? std::string_view(key.via.str.ptr, key.via.str.size)
                                              : std::string_view(key.via.bin.ptr, key.via.bin.size);
    }

    std::span<const msgpack::object_kv> entries_;
};

// Thrown by hand because libstdc++'s map::at would say "map::at", and callers match on the
// message that every required key shares.
const msgpack::object& required(const ObjectMap& map, std::string_view key) {
    const msgpack::object* found = map.find(key);
    if (found == nullptr) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return *found;
}

template <typename T>
T required_as(const ObjectMap& map, std::string_view key) {
    return required(map, key).as<T>();
}

// A present key is always converted, so a nil value fails rather than taking the default.
template <typename T>
T optional_as(const ObjectMap& map, std::string_view key, T fallback) {
    const msgpack::object* found = map.find(key);
    return found == nullptr ? std::move(fallback) : found->as<T>();
}

template <typename T>
void read_if_present(const ObjectMap& map, std::string_view key, std::optional<T>& target) {
    if (const msgpack::object* found = map.find(key)) {
        target = found->as<T>();
    }
}

EmbeddingConfig read_embedding(const ObjectMap& map) {
    EmbeddingConfig embedding;
    embedding.model = required_as<std::string>(map, "model");
    embedding.dtype = optional_as(map, "dtype", std::string(reader_defaults::dtype));
    embedding.trust_remote_code =
        optional_as(map, "trust_remote_code", reader_defaults::trust_remote_code);
    return embedding;
}

ClusteringConfig read_clustering(const ObjectMap& map) {
    ClusteringConfig clustering;
    clustering.n_clusters = required_as<std::int32_t>(map, "n_clusters");
    clustering.random_state = optional_as(map, "random_state", reader_defaults::random_state);
    clustering.max_iter = optional_as(map, "max_iter", reader_defaults::max_iter);
    clustering.n_init = optional_as(map, "n_init", reader_defaults::n_init);
    clustering.algorithm = optional_as(map, "algorithm", std::string(reader_defaults::algorithm));
    clustering.normalization =
        optional_as(map, "normalization", std::string(reader_defaults::normalization));
    return clustering;
}

RoutingConfig read_routing(const ObjectMap& map) {
    RoutingConfig routing;
    routing.cost_bias_min = optional_as(map, "cost_bias_min", reader_defaults::cost_bias_min);
    routing.cost_bias_max = optional_as(map, "cost_bias_max", reader_defaults::cost_bias_max);
    return routing;
}

std::vector<ModelFeatures> read_models(const msgpack::object& value) {
    if (value.type != msgpack::type::ARRAY) {
        throw msgpack::type_error();
    }
    // Grown as models are read rather than reserved for the array's length: a model needs a
    // hundred bytes or so, an array element as little as one, and the element count alone must
    // not decide how much memory a document claims.
    std::vector<ModelFeatures> models;
    for (const msgpack::object& element : std::span(value.via.array.ptr, value.via.array.size)) {
        const ObjectMap map(element);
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
        reject("cluster_centers dimensions too large: {}x{} would overflow", rows, cols);
    }
    const std::uint64_t expected = count * sizeof(T);
    if (bin.size != expected) {
        reject("cluster_centers data size mismatch: expected {} bytes, got {}", expected, bin.size);
    }
    // Only now, with the size matched against the payload, is the matrix allocated.
    Matrix<T> centers(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    std::memcpy(centers.data.data(), bin.ptr, expected);
    return centers;
}

ClusterCenters read_centers(const ObjectMap& root, std::int32_t n_clusters,
                            const std::string& dtype) {
    const msgpack::object* found = root.find("cluster_centers");
    if (found == nullptr) {
        throw std::invalid_argument("Missing required field: cluster_centers");
    }
    const ObjectMap map(*found);
    const msgpack::object* rows_value = map.find("rows");
    const msgpack::object* cols_value = map.find("cols");
    const msgpack::object* data = map.find("data");
    if (rows_value == nullptr || cols_value == nullptr || data == nullptr) {
        throw std::invalid_argument("cluster_centers must contain rows, cols, and data fields");
    }
    const auto rows = rows_value->as<std::int32_t>();
    const auto cols = cols_value->as<std::int32_t>();
    if (rows < 1 || cols < 1) {
        reject("cluster_centers dimensions must be positive: rows={}, cols={}", rows, cols);
    }
    if (rows != n_clusters) {
        reject("cluster_centers rows ({}) does not match n_clusters ({})", rows, n_clusters);
    }
    if (data->type != msgpack::type::BIN) {
        throw std::invalid_argument("cluster_centers data must be BIN type");
    }
    // Any dtype other than exactly "float64" is read as single precision.
    if (dtype == dtype_name<double>) {
        return centers_from_bin<double>(rows, cols, data->via.bin);
    }
    return centers_from_bin<float>(rows, cols, data->via.bin);
}

} // namespace

LumivorCheckpoint LumivorCheckpoint::from_msgpack_bytes(std::string_view data) {
    const msgpack::object_handle handle = decode(data);
    const ObjectMap root(handle.get());

    // The fields are read in a fixed order so that, of several faults, the same one is
    // always reported.
    LumivorCheckpoint checkpoint;
    checkpoint.version = optional_as(root, "version", std::string(reader_defaults::version));
    checkpoint.embedding = read_embedding(ObjectMap(required(root, "embedding")));
    checkpoint.clustering = read_clustering(ObjectMap(required(root, "clustering")));
    checkpoint.routing = read_routing(ObjectMap(required(root, "routing")));
    checkpoint.models = read_models(required(root, "models"));
    if (const msgpack::object* metrics = root.find("metrics")) {
        checkpoint.metrics = read_metrics(ObjectMap(*metrics));
    }
    checkpoint.cluster_centers =
        read_centers(root, checkpoint.clustering.n_clusters, checkpoint.embedding.dtype);
    return checkpoint;
}

} // namespace lumivor
