#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"
#include "core/checkpoint/reader_defaults.hpp"

namespace lumivor {

// The library finds this through argument-dependent lookup while converting "models", so a
// model list that is not an array fails with the library's own type error. Keys are read in a
// fixed order because the first failing one decides the error reported.
static void from_json(const nlohmann::json& entry, ModelFeatures& model) {
    model.model_id = entry.at("model_id").get<std::string>();
    model.cost_per_1m_input_tokens = entry.at("cost_per_1m_input_tokens").get<float>();
    model.cost_per_1m_output_tokens = entry.at("cost_per_1m_output_tokens").get<float>();
    model.error_rates = entry.at("error_rates").get<std::vector<float>>();
}

namespace {

using Json = nlohmann::json;

// A 32-bit integer field keeps the low 32 bits of the number's integer part, in two's
// complement: fractions truncate toward zero and integers beyond 32 bits wrap, as the library
// converts JSON integers. Floating-point numbers are converted here because the library casts
// them unchecked, which is undefined beyond the 32-bit range; so 1e10 reads as 10000000000 does,
// and 4294967338.5 as 42. The parser yields finite numbers only; anything else is refused.
std::int32_t low_32_bits(double value, std::string_view field) {
    if (!std::isfinite(value)) {
        reject("{} must be a finite number", field);
    }
    // fmod is exact, and leaves a whole number of magnitude below 2^32 with the sign of value.
    const double low = std::fmod(std::trunc(value), 4294967296.0);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(low)));
}

// Anything but a floating-point number (an integer, a boolean, or a value of the wrong type with
// the library's type error 302) goes through the library's own conversion.
std::int32_t to_int32(const Json& value, std::string_view field) {
    return value.is_number_float() ? low_32_bits(value.get<double>(), field)
                                   : value.get<std::int32_t>();
}

std::int32_t required_int32(const Json& section, const char* key) {
    return to_int32(section.at(key), key);
}

// A section that is not an object still fails in value(), with the library's 306.
std::int32_t optional_int32(const Json& section, const char* key, std::int32_t fallback) {
    if (section.is_object()) {
        const auto found = section.find(key);
        if (found != section.end() && found->is_number_float()) {
            return low_32_bits(found->get<double>(), key);
        }
    }
    return section.value(key, fallback);
}

std::vector<std::int32_t> int32_array(const Json& value, const char* field) {
    if (!value.is_array()) {
        // Not an array: the library's conversion raises its type error 302.
        return value.get<std::vector<std::int32_t>>();
    }
    std::vector<std::int32_t> numbers;
    numbers.reserve(value.size());
    for (const Json& element : value) {
        numbers.push_back(to_int32(element, field));
    }
    return numbers;
}

// Required keys go through at() and optional ones through value(), so a section that is not an
// object fails with the library's 304 or 306 respectively, whichever lookup comes first.
EmbeddingConfig read_embedding(const Json& section) {
    EmbeddingConfig embedding;
    embedding.model = section.at("model").get<std::string>();
    embedding.dtype = section.value("dtype", std::string(reader_defaults::dtype));
    embedding.trust_remote_code =
        section.value("trust_remote_code", reader_defaults::trust_remote_code);
    return embedding;
}

ClusteringConfig read_clustering(const Json& section) {
    ClusteringConfig clustering;
    clustering.n_clusters = required_int32(section, "n_clusters");
    clustering.random_state =
        optional_int32(section, "random_state", reader_defaults::random_state);
    clustering.max_iter = optional_int32(section, "max_iter", reader_defaults::max_iter);
    clustering.n_init = optional_int32(section, "n_init", reader_defaults::n_init);
    clustering.algorithm = section.value("algorithm", std::string(reader_defaults::algorithm));
    clustering.normalization =
        section.value("normalization", std::string(reader_defaults::normalization));
    return clustering;
}

RoutingConfig read_routing(const Json& section) {
    RoutingConfig routing;
    routing.cost_bias_min = section.value("cost_bias_min", reader_defaults::cost_bias_min);
    routing.cost_bias_max = section.value("cost_bias_max", reader_defaults::cost_bias_max);
    return routing;
}

// Training metrics are informational, so a malformed "metrics" that is not an object is ignored
// rather than rejected, and null stands for an absent metric (unlike anywhere else).
TrainingMetrics read_metrics(const Json& root) {
    TrainingMetrics metrics;
    const auto section = root.find("metrics");
    if (section == root.end()) {
        return metrics;
    }
    // find() on a non-object finds nothing.
    const auto member = [&section](const char* key) -> const Json* {
        const auto found = section->find(key);
        return found == section->end() || found->is_null() ? nullptr : &*found;
    };
    if (const Json* value = member("n_samples")) {
        metrics.n_samples = to_int32(*value, "n_samples");
    }
    if (const Json* value = member("cluster_sizes")) {
        metrics.cluster_sizes = int32_array(*value, "cluster_sizes");
    }
    if (const Json* value = member("silhouette_score")) {
        metrics.silhouette_score = value->get<float>();
    }
    if (const Json* value = member("inertia")) {
        metrics.inertia = value->get<float>();
    }
    return metrics;
}

// Verifies the whole shape of the centre table before any element is converted, so a shape
// fault is reported even when an earlier element is also unconvertible. Returns the row length.
std::size_t check_center_shape(const Json& centers, std::int32_t n_clusters) {
    if (!centers.is_array() || centers.empty()) {
        reject("cluster_centers must be a non-empty array");
    }
    if (n_clusters <= 0) {
        reject("n_clusters must be positive, got {}", n_clusters);
    }
    if (centers.size() != static_cast<std::size_t>(n_clusters)) {
        reject("cluster_centers has {} rows but n_clusters is {}", centers.size(), n_clusters);
    }
    const Json& first = centers.front();
    if (!first.is_array() || first.empty()) {
        reject("cluster_centers[0] must be a non-empty array");
    }
    const std::size_t cols = first.size();
    for (std::size_t i = 1; i < centers.size(); ++i) {
        const Json& row = centers[i];
        if (!row.is_array()) {
            reject("cluster_centers[{}] is not an array", i);
        }
        if (row.size() != cols) {
            reject("cluster_centers[{}] has {} columns but expected {}", i, row.size(), cols);
        }
    }
    return cols;
}

// The library's conversion to T decides what an element may be: double precision rejects
// booleans, single precision takes them as 1 and 0.
template <typename T>
Matrix<T> read_centers(const Json& centers, std::size_t cols) {
    Matrix<T> matrix(centers.size(), cols);
    auto out = matrix.data.begin();
    for (const Json& row : centers) {
        for (const Json& element : row) {
            *out++ = element.get<T>();
        }
    }
    return matrix;
}

} // namespace

LumivorCheckpoint LumivorCheckpoint::from_json_string(const std::string& json_str) {
    const Json root =
        Json::parse(json_str, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);

    LumivorCheckpoint checkpoint;
    // The first lookup in the root: a root that is not an object fails here, with 306.
    checkpoint.version = root.value("version", std::string(reader_defaults::version));
    checkpoint.embedding = read_embedding(root.at("embedding"));
    checkpoint.clustering = read_clustering(root.at("clustering"));
    checkpoint.routing = read_routing(root.at("routing"));
    checkpoint.models = root.at("models").get<std::vector<ModelFeatures>>();
    checkpoint.metrics = read_metrics(root);

    const auto centers = root.find("cluster_centers");
    if (centers == root.end()) {
        reject("Missing required field: cluster_centers");
    }
    const std::size_t cols = check_center_shape(*centers, checkpoint.clustering.n_clusters);
    // Any dtype other than "float64" reads in single precision; validation then rejects the
    // unsupported names.
    if (checkpoint.embedding.dtype == dtype_name<double>) {
        checkpoint.cluster_centers = read_centers<double>(*centers, cols);
    } else {
        checkpoint.cluster_centers = read_centers<float>(*centers, cols);
    }

    checkpoint.validate();
    return checkpoint;
}

} // namespace lumivor
