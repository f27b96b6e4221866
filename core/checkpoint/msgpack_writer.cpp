#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <msgpack.hpp>

#include "core/checkpoint/checkpoint.hpp"

namespace lumivor {
namespace {

static_assert(std::endian::native == std::endian::little,
              "centre data is written as the matrix storage's bytes, which must be little-endian");

// The packer picks the smallest form of every int, str, bin and array header by itself; only
// floats need writing by hand (see float32).
class Encoder {
public:
    void key(std::string_view name) { packer_.pack(name); }
    void string(const std::string& text) { packer_.pack(text); }
    void integer(std::int32_t value) { packer_.pack_int32(value); }
    void boolean(bool value) { packer_.pack(value); }
    void map_header(std::uint32_t entries) { packer_.pack_map(entries); }
    void array_header(std::size_t count) {
        packer_.pack_array(msgpack::checked_get_container_size(count));
    }

    // msgpack-cxx's pack_float writes a whole-number float as an int, which would not read back
    // with the same bits (-0.0 would turn into 0); every float goes out as float 32 instead.
    void float32(float value) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        const char bytes[] = {static_cast<char>(0xCA), static_cast<char>(bits >> 24),
                              static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                              static_cast<char>(bits)};
        buffer_.write(bytes, sizeof(bytes));
    }

    void float_array(const std::vector<float>& values) {
        array_header(values.size());
        for (const float value : values) {
            float32(value);
        }
    }

    void integer_array(const std::vector<std::int32_t>& values) { packer_.pack(values); }

    // The matrix storage is written as it lies, as a bin of `size` bytes.
    template <typename T>
    void bin(const Matrix<T>& matrix, std::uint32_t size) {
        packer_.pack_bin(size);
        if (size != 0) {
            packer_.pack_bin_body(reinterpret_cast<const char*>(matrix.data.data()), size);
        }
    }

    std::string bytes() const { return std::string(buffer_.data(), buffer_.size()); }

private:
    msgpack::sbuffer buffer_;
    msgpack::packer<msgpack::sbuffer> packer_{buffer_};
};

void write_model(Encoder& out, const ModelFeatures& model) {
    out.map_header(4);
    out.key("model_id");
    out.string(model.model_id);
    out.key("cost_per_1m_input_tokens");
    out.float32(model.cost_per_1m_input_tokens);
    out.key("cost_per_1m_output_tokens");
    out.float32(model.cost_per_1m_output_tokens);
    out.key("error_rates");
    out.float_array(model.error_rates);
}

// The byte size of the centre data; throws std::overflow_error, before anything is copied, for
// a shape the encoding cannot hold: dimensions are 32-bit signed integers and the data one bin.
template <typename T>
std::uint32_t encoded_size(const Matrix<T>& centers) {
    constexpr std::uint64_t max_dimension = std::numeric_limits<std::int32_t>::max();
    constexpr std::uint64_t max_bytes = std::numeric_limits<std::uint32_t>::max();
    // Tested by division rather than by multiplying, so that dimensions set past what a matrix
    // could ever hold are refused too instead of wrapping around to a small size.
    if (centers.rows > max_dimension || centers.cols > max_dimension ||
        (centers.rows != 0 && centers.cols > max_bytes / sizeof(T) / centers.rows)) {
        throw std::overflow_error("Matrix data size exceeds uint32_t max for msgpack");
    }
    return static_cast<std::uint32_t>(centers.rows * centers.cols * sizeof(T));
}

template <typename T>
void write_centers(Encoder& out, const Matrix<T>& centers) {
    const std::uint32_t size = encoded_size(centers);
    out.map_header(3);
    out.key("rows");
    out.integer(static_cast<std::int32_t>(centers.rows));
    out.key("cols");
    out.integer(static_cast<std::int32_t>(centers.cols));
    out.key("data");
    out.bin(centers, size);
}

// Only the metrics that are set are written, so that unset ones read back unset.
void write_metrics(Encoder& out, const TrainingMetrics& metrics) {
    out.map_header(metrics.n_samples.has_value() + metrics.cluster_sizes.has_value() +
                   metrics.silhouette_score.has_value() + metrics.inertia.has_value());
    if (metrics.n_samples) {
        out.key("n_samples");
        out.integer(*metrics.n_samples);
    }
    if (metrics.cluster_sizes) {
        out.key("cluster_sizes");
        out.integer_array(*metrics.cluster_sizes);
    }
    if (metrics.silhouette_score) {
        out.key("silhouette_score");
        out.float32(*metrics.silhouette_score);
    }
    if (metrics.inertia) {
        out.key("inertia");
        out.float32(*metrics.inertia);
    }
}

} // namespace

std::string LumivorCheckpoint::to_msgpack_bytes() const {
    Encoder out;
    out.map_header(7);

    out.key("version");
    out.string(version);

    out.key("embedding");
    out.map_header(3);
    out.key("model");
    out.string(embedding.model);
    out.key("dtype");
    out.string(embedding.dtype);
    out.key("trust_remote_code");
    out.boolean(embedding.trust_remote_code);

    out.key("clustering");
    out.map_header(6);
    out.key("n_clusters");
    out.integer(clustering.n_clusters);
    out.key("random_state");
    out.integer(clustering.random_state);
    out.key("max_iter");
    out.integer(clustering.max_iter);
    out.key("n_init");
    out.integer(clustering.n_init);
    out.key("algorithm");
    out.string(clustering.algorithm);
    out.key("normalization");
    out.string(clustering.normalization);

    out.key("routing");
    out.map_header(2);
    out.key("cost_bias_min");
    out.float32(routing.cost_bias_min);
    out.key("cost_bias_max");
    out.float32(routing.cost_bias_max);

    out.key("models");
    out.array_header(models.size());
    for (const auto& model : models) {
        write_model(out, model);
    }

    out.key("cluster_centers");
    std::visit([&out](const auto& centers) { write_centers(out, centers); }, cluster_centers);

    out.key("metrics");
    write_metrics(out, metrics);

    return out.bytes();
}

} // namespace lumivor
