// The Python module lumivor_core_ext: conversions between Python and the core, nothing more.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/routing/lumivor.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using lumivor::LumivorCheckpoint;

// Messages can quote bytes from the input (a JSON parse error shows what it last read; dtypes
// and model ids from MessagePack files are not checked for UTF-8). Decoding such a message
// strictly would raise UnicodeDecodeError instead of the documented exception, so undecodable
// bytes are escaped instead.
nb::str escaped_message(std::string_view message) {
    // steal takes over the new reference that PyUnicode_DecodeUTF8 returns. With
    // "backslashreplace", each undecodable byte becomes an escape, so byte 0xff turns into the
    // four characters \xff.
    return nb::steal<nb::str>(PyUnicode_DecodeUTF8(
        message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
}

// Decodes strictly only to test the bytes. A failure leaves a Python error set, which is cleared
// so no exception stays pending.
bool is_utf8(std::string_view text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The decoded string is only a test result and is released at once.
    Py_DECREF(decoded);
    return true;
}

// Raises the exception the standard translation would, for messages it cannot decode; every
// other exception passes on to the standard translation.
void translate_undecodable_message(const std::exception_ptr& thrown, void*) {
    try {
        // Rethrows the stored exception so its type can be caught and inspected.
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        if (is_utf8(error.what())) {
            // A message that decodes as UTF-8 is rethrown unchanged for the next translator to
            // handle.
            throw;
        }
        // The mapping follows the standard translation: bad_alloc becomes MemoryError;
        // domain_error, invalid_argument, length_error and range_error become ValueError;
        // out_of_range becomes IndexError; overflow_error becomes OverflowError; anything else
        // becomes RuntimeError. Exceptions not derived from std::exception are not caught here and
        // leave the function as thrown.
        PyObject* kind = PyExc_RuntimeError;
        if (dynamic_cast<const std::bad_alloc*>(&error)) {
            kind = PyExc_MemoryError;
        } else if (dynamic_cast<const std::domain_error*>(&error) ||
                   dynamic_cast<const std::invalid_argument*>(&error) ||
                   dynamic_cast<const std::length_error*>(&error) ||
                   dynamic_cast<const std::range_error*>(&error)) {
            kind = PyExc_ValueError;
        } else if (dynamic_cast<const std::out_of_range*>(&error)) {
            kind = PyExc_IndexError;
        } else if (dynamic_cast<const std::overflow_error*>(&error)) {
            kind = PyExc_OverflowError;
        }
        // Setting the Python error and returning normally marks the exception as translated.
        PyErr_SetObject(kind, escaped_message(error.what()).ptr());
    }
}

// Embeddings as the engine reads them: the address of the first element and the shape.
template <typename T, std::size_t Dims>
struct HostArray {
    // A pointer that does not own the data. It stays valid only while the caster that filled it
    // holds the buffer view or the fallback ndarray.
    const T* data = nullptr;
    std::size_t shape[Dims] = {};
};

} // namespace

namespace nanobind::detail {

// Takes an array through the buffer protocol when it already has the declared element type,
// dimension count, C order and writable memory: the common case, read in place at a fraction
// of the cost of a DLPack exchange. Anything else goes through nanobind's ndarray conversion,
// whose rules (and annotation) this caster keeps.
template <typename T, std::size_t Dims>
struct type_caster<HostArray<T, Dims>> {
    using Array = nb::ndarray<T, nb::ndim<Dims>, nb::c_contig>;
    using Embeddings = HostArray<T, Dims>;
    // Reuses the ndarray caster's name, so signatures and type annotations look the same as for a
    // plain ndarray argument.
    NB_TYPE_CASTER(Embeddings, make_caster<Array>::Name)

    type_caster() = default;
    // Copying is deleted because the caster may hold a Py_buffer view, which must be released
    // exactly once.
    type_caster(const type_caster&) = delete;
    type_caster& operator=(const type_caster&) = delete;
    // A non-null view_.obj is the mark of a view that take_buffer kept.
    ~type_caster() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    // Tries the direct buffer first and falls back only when it is refused. Either way, value
    // points into memory that this caster keeps alive.
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        if (take_buffer(src)) {
            return true;
        }
        // Hands the object to nanobind's ndarray caster with the same flags and cleanup list.
        if (!fallback_.from_python(src, flags, cleanup)) {
            return false;
        }
        // Arrays of other frameworks may live in device memory, which the engine cannot read.
        if (fallback_.value.device_type() != nb::device::cpu::value) {
            return false;
        }
        // Points into the ndarray that fallback_ holds for the caster's lifetime.
        value.data = fallback_.value.data();
        for (std::size_t d = 0; d < Dims; ++d) {
            value.shape[d] = fallback_.value.shape(d);
        }
        return true;
    }

private:
    bool take_buffer(handle src) noexcept {
        if (!PyObject_CheckBuffer(src.ptr())) {
            return false;
        }
        // A read-only array fails this request and goes to the fallback, which accepts it.
        constexpr int request = PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
        if (PyObject_GetBuffer(src.ptr(), &view_, request) != 0) {
            // A refused request leaves a Python error set; it is cleared so the fallback starts
            // clean.
            PyErr_Clear();
            return false;
        }
        // For example, a float64 array offered where T is float has an itemsize of 8 rather than 4
        // and is handed back to the fallback.
        if (view_.ndim != static_cast<int>(Dims) || view_.itemsize != sizeof(T) ||
            !is_native_format(view_.format)) {
            PyBuffer_Release(&view_);
            // Clearing obj keeps the destructor from releasing the view a second time.
            view_.obj = nullptr;
            return false;
        }
        value.data = static_cast<const T*>(view_.buf);
        for (std::size_t d = 0; d < Dims; ++d) {
            value.shape[d] = static_cast<std::size_t>(view_.shape[d]);
        }
        return true;
    }

    // Accepts "f" for float or "d" for double, bare or after '=' or '@', or after '<' on a
    // little-endian host. So "<f" passes on x86-64 while ">f" and "ff" do not.
    static bool is_native_format(const char* format) {
        constexpr char code = std::is_same_v<T, float> ? 'f' : 'd';
        if (format == nullptr) {
            return false;
        }
        if (*format == '=' || *format == '@' ||
            (*format == '<' && std::endian::native == std::endian::little)) {
            ++format;
        }
        // Exactly one type code, then the end of the string.
        return format[0] == code && format[1] == '\0';
    }

    // Zero-initialised, so obj starts null and the destructor releases nothing unless a view was
    // kept.
    Py_buffer view_{};
    make_caster<Array> fallback_;
};

} // namespace nanobind::detail

namespace {

// The docstrings of the two precisions differ only in the width: "32" or "64".
std::string with_width(std::string text, const char* width) {
    // Replaces every "32" in the text, including any outside the type names. The search resumes
    // two characters on, past the two-character replacement, so "Lumivor32 … float32" becomes
    // "Lumivor64 … float64".
    for (auto at = text.find("32"); at != std::string::npos; at = text.find("32", at + 2)) {
        text.replace(at, 2, width);
    }
    return text;
}

// What RouteResult32 and RouteResult64 hold: a decision with its models as positions in the
// engine's model list, best first, which the rows of a batch that land in one cluster share;
// the ids become strings when read. So routing copies no strings: copying and freeing eight
// ids took a tenth of a single route from Python over 20 centres of 384 dimensions, and two
// thirds of a batch's time per row beyond the nearest centres.
template <typename T>
struct RoutedModels {
    nb::object owner; // the engine, kept alive for its model list
    // Valid while `owner` holds the engine's Python object.
    const lumivor::Lumivor<T>* engine = nullptr;
    // Shared, so all rows of a batch that land in one cluster point to one ranking.
    std::shared_ptr<const std::vector<lumivor::RankedCandidate>> ranking;
    std::int32_t cluster_id = -1;
    T cluster_distance = 0;

    // Each ranking entry's `model` is a position in the scorer's model list, which is turned into
    // the id only here.
    const std::string& model_id(std::size_t i) const {
        return engine->scorer().models()[(*ranking)[i].model].model_id;
    }
    const std::string& selected_model() const {
        // A static object, because the accessor returns a reference that must outlive the call
        // when the ranking is empty.
        static const std::string none;
        return ranking->empty() ? none : model_id(0);
    }
};

template <typename T>
void bind_route_result(nb::module_& m) {
    using Routed = RoutedModels<T>;
    const char* width = std::is_same_v<T, float> ? "32" : "64";
    // "RouteResult32" for float and "RouteResult64" for double.
    const std::string name = with_width("RouteResult32", width);
    nb::class_<Routed>(m, name.c_str(),
                       with_width("Routing result for float32 precision", width).c_str())
        .def_prop_ro("selected_model", &Routed::selected_model, "Selected model ID")
        .def_prop_ro(
            "alternatives",
            [](const Routed& result) {
                // Starts at position 1, skipping the selected model, so a ranking of zero or one
                // model gives an empty list.
                nb::typed<nb::list, nb::str> ids;
                for (std::size_t i = 1; i < result.ranking->size(); ++i) {
                    // nb::cast raises UnicodeDecodeError for an id that is not UTF-8, as a
                    // string read alone does.
                    ids.append(nb::cast(result.model_id(i)));
                }
                return ids;
            },
            "List of alternative model IDs")
        .def_ro("cluster_id", &Routed::cluster_id, "Assigned cluster ID")
        .def_ro("cluster_distance", &Routed::cluster_distance, "Distance to cluster center")
        .def("__repr__", [name](const Routed& result) {
            // name is captured by value, giving for example "<RouteResult32 model='p/m'
            // cluster=3>".
            return "<" + name + " model='" + result.selected_model() +
                   "' cluster=" + std::to_string(result.cluster_id) + ">";
        });
}

template <typename T>
void bind_engine(nb::module_& m) {
    using Engine = lumivor::Lumivor<T>;
    const char* width = std::is_same_v<T, float> ? "32" : "64";
    // Each docstring is written once in its float32 form and rewritten for the width being bound.
    const auto doc = [width](const char* text) { return with_width(text, width); };
    nb::class_<Engine>(
        m, doc("Lumivor32").c_str(),
        doc("High-performance routing engine with float32 precision\n\n"
            "This class provides intelligent model selection based on prompt clustering.\n"
            "Use Lumivor32.from_checkpoint() to load a trained model.")
            .c_str())
        .def_static(
            "from_checkpoint",
            [](LumivorCheckpoint checkpoint) {
                // The result is tested with has_value and read with error or value. A failure
                // becomes a ValueError whose message is escaped, since it may quote bytes that are
                // not UTF-8.
                auto result = Engine::from_checkpoint(std::move(checkpoint));
                if (!result.has_value()) {
                    PyErr_SetObject(PyExc_ValueError, escaped_message(result.error()).ptr());
                    // Raises the Python error set on the line above.
                    throw nb::python_error();
                }
                return result.value();
            },
            "checkpoint"_a,
            doc("Load engine from checkpoint\n\n"
                "Args:\n    checkpoint: LumivorCheckpoint instance with float32 dtype\n\n"
                "Returns:\n    Lumivor32 engine instance\n\n"
                "Raises:\n    ValueError: If checkpoint dtype doesn't match float32")
                .c_str())
        .def(
            "route",
            [](nb::pointer_and_handle<Engine> self, const HostArray<T, 1>& embedding,
               float cost_bias, const std::vector<std::string>& models) {
                std::vector<lumivor::RankedCandidate> ranked;
                // Fills `ranked` with positions, best first, and returns the assigned cluster and
                // its distance.
                const auto [cluster_id, distance] = self.p->route_ranked(
                    embedding.data, embedding.shape[0], cost_bias, models, ranked);
                // The local ranking moves into the shared pointer without copying any model id.
                return RoutedModels<T>{
                    nb::borrow(self.h), self.p,
                    std::make_shared<const std::vector<lumivor::RankedCandidate>>(
                        std::move(ranked)),
                    cluster_id, distance};
            },
            "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
            doc("Route an embedding to the best model\n\n"
                "Args:\n    embedding: 1D numpy array of float32\n"
                "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
                "    models: Optional list of model IDs to consider\n\n"
                "Returns:\n    RouteResult32 with selected model and alternatives")
                .c_str())
        .def(
            "route_batch",
            [](nb::pointer_and_handle<Engine> self, const HostArray<T, 2>& embeddings,
               float cost_bias, const std::vector<std::string>& models) {
                // Returns each row's (cluster, distance) and, for each cluster, a flag and the
                // ranking computed for it.
                auto batch = self.p->route_batch_ranked(embeddings.data, embeddings.shape[0],
                                                        embeddings.shape[1], cost_bias, models);
                // One ranking per cluster, shared by the cluster's rows.
                std::vector<std::shared_ptr<const std::vector<lumivor::RankedCandidate>>> shared(
                    batch.rankings.size());
                // Only flagged clusters get a shared ranking; the pointers of the others stay
                // null.
                for (std::size_t c = 0; c < shared.size(); ++c) {
                    if (batch.ranked[c]) {
                        shared[c] = std::make_shared<const std::vector<lumivor::RankedCandidate>>(
                            std::move(batch.rankings[c]));
                    }
                }
                nb::typed<nb::list, RoutedModels<T>> results;
                // One result per row, each taking its cluster's shared ranking. For example, 1024
                // rows falling in 3 clusters give 1024 results over 3 ranking vectors.
                for (const auto& [cluster_id, distance] : batch.assignments) {
                    results.append(RoutedModels<T>{nb::borrow(self.h), self.p,
                                                   shared[static_cast<std::size_t>(cluster_id)],
                                                   cluster_id, distance});
                }
                return results;
            },
            "embeddings"_a, "cost_bias"_a = 0.5f, "models"_a = std::vector<std::string>(),
            doc("Batch route multiple embeddings\n\n"
                "Args:\n    embeddings: 2D numpy array of float32, shape (n_samples, "
                "embedding_dim)\n"
                "    cost_bias: Cost preference (0.0=highest quality, 1.0=cheapest)\n"
                "    models: Optional list of model IDs to consider\n\n"
                "Returns:\n    List of RouteResult32")
                .c_str())
        .def("get_supported_models", &Engine::get_supported_models,
             "Get list of all supported model IDs")
        .def_prop_ro("n_clusters", &Engine::n_clusters, "Number of clusters in the model")
        .def_prop_ro("embedding_dim", &Engine::embedding_dim, "Expected embedding dimensionality")
        .def_prop_ro(
            "dtype", [](const Engine&) { return Engine::dtype(); }, "Data type of the engine");
}

// The centre matrix as a new NumPy array of its own precision, copied from the checkpoint.
nb::object centers_as_numpy(const LumivorCheckpoint& checkpoint) {
    // cluster_centers holds a float or a double matrix; Scalar is taken from whichever one is
    // present.
    return std::visit(
        [](const auto& centers) {
            using Scalar = typename std::decay_t<decltype(centers.data)>::value_type;
            // This view does not own the checkpoint's storage. The copy policy gives NumPy its own
            // buffer, so the returned array never points into the checkpoint.
            const nb::ndarray<nb::numpy, const Scalar, nb::ndim<2>, nb::c_contig> view(
                centers.data.data(), {centers.rows, centers.cols});
            return nb::cast(view, nb::rv_policy::copy);
        },
        checkpoint.cluster_centers);
}

} // namespace

NB_MODULE(lumivor_core_ext, m) {
    using namespace lumivor;
    m.doc() = "Lumivor Core - High-performance routing engine";
    // Registered when the module loads, before any bound function can throw.
    nb::register_exception_translator(&translate_undecodable_message);

    nb::class_<TrainingMetrics>(m, "TrainingMetrics", "Training metrics (optional fields)")
        .def_ro("n_samples", &TrainingMetrics::n_samples,
                "Number of training samples (None if not available)")
        .def_ro("cluster_sizes", &TrainingMetrics::cluster_sizes,
                "Cluster sizes (None if not available)")
        .def_ro("silhouette_score", &TrainingMetrics::silhouette_score,
                "Silhouette score (None if not available)")
        .def_ro("inertia", &TrainingMetrics::inertia, "Inertia (None if not available)");

    nb::class_<EmbeddingConfig>(m, "EmbeddingConfig", "Embedding configuration")
        .def_ro("model", &EmbeddingConfig::model, "Embedding model ID")
        .def_ro("dtype", &EmbeddingConfig::dtype, "Data type ('float32' or 'float64')")
        .def_ro("trust_remote_code", &EmbeddingConfig::trust_remote_code,
                "Whether to trust remote code");

    nb::class_<ClusteringConfig>(m, "ClusteringConfig", "Clustering configuration parameters")
        .def_ro("n_clusters", &ClusteringConfig::n_clusters, "Number of clusters")
        .def_ro("random_state", &ClusteringConfig::random_state, "Random state for reproducibility")
        .def_ro("max_iter", &ClusteringConfig::max_iter, "Maximum iterations")
        .def_ro("n_init", &ClusteringConfig::n_init, "Number of initializations")
        .def_ro("algorithm", &ClusteringConfig::algorithm, "Clustering algorithm")
        .def_ro("normalization", &ClusteringConfig::normalization, "Normalization strategy");

    nb::class_<RoutingConfig>(m, "RoutingConfig", "Routing configuration parameters")
        .def_ro("cost_bias_min", &RoutingConfig::cost_bias_min, "Minimum cost bias")
        .def_ro("cost_bias_max", &RoutingConfig::cost_bias_max, "Maximum cost bias");

    nb::class_<ModelFeatures>(m, "ModelFeatures", "Model configuration with error rates")
        .def_ro("model_id", &ModelFeatures::model_id, "Full model ID (e.g., 'openai/gpt-4')")
        .def_ro("error_rates", &ModelFeatures::error_rates, "Per-cluster error rates")
        .def_ro("cost_per_1m_input_tokens", &ModelFeatures::cost_per_1m_input_tokens,
                "Cost per 1M input tokens")
        .def_ro("cost_per_1m_output_tokens", &ModelFeatures::cost_per_1m_output_tokens,
                "Cost per 1M output tokens")
        .def("provider", &ModelFeatures::provider, "Extract provider from model_id")
        .def("model_name", &ModelFeatures::model_name, "Extract model name from model_id")
        .def("cost_per_1m_tokens", &ModelFeatures::cost_per_1m_tokens,
             "Average cost per 1M tokens");

    // Both result classes are registered, one for each precision.
    bind_route_result<float>(m);
    bind_route_result<double>(m);

    nb::class_<LumivorCheckpoint>(
        m, "LumivorCheckpoint",
        "Serialized Lumivor model checkpoint containing cluster centers and model metadata")
        .def_static("from_json_file", &LumivorCheckpoint::from_json_file, "path"_a,
                    "Load checkpoint from JSON file\n\nArgs:\n    path: Path to JSON file\n\n"
                    "Returns:\n    LumivorCheckpoint instance")
        .def_static("from_json_string", &LumivorCheckpoint::from_json_string, "json_str"_a,
                    "Load checkpoint from JSON string")
        .def_static("from_msgpack_file", &LumivorCheckpoint::from_msgpack_file, "path"_a,
                    "Load checkpoint from MessagePack file")
        .def_static(
            "from_msgpack_bytes",
            [](const nb::bytes& data) {
                // Decoded where it lies: the bytes object outlives the call.
                return LumivorCheckpoint::from_msgpack_bytes(
                    std::string_view(data.c_str(), data.size()));
            },
            "data"_a, "Load checkpoint from MessagePack bytes")
        .def("to_json_string", &LumivorCheckpoint::to_json_string,
             "Serialize checkpoint to JSON string")
        .def("to_json_file", &LumivorCheckpoint::to_json_file, "path"_a,
             "Write checkpoint to JSON file")
        .def(
            "to_msgpack_bytes",
            [](const LumivorCheckpoint& checkpoint) {
                // The serialised string is copied into a new Python bytes object.
                const std::string bytes = checkpoint.to_msgpack_bytes();
                return nb::bytes(bytes.data(), bytes.size());
            },
            "Serialize checkpoint to MessagePack bytes")
        .def("to_msgpack_file", &LumivorCheckpoint::to_msgpack_file, "path"_a,
             "Write checkpoint to MessagePack file")
        .def("validate", &LumivorCheckpoint::validate, "Validate checkpoint data integrity")
        .def_ro("version", &LumivorCheckpoint::version, "Checkpoint format version")
        .def_prop_ro("cluster_centers", &centers_as_numpy, "Cluster centers as numpy array")
        .def_ro("models", &LumivorCheckpoint::models, "List of model configurations")
        .def_ro("embedding", &LumivorCheckpoint::embedding, "Embedding configuration")
        .def_ro("clustering", &LumivorCheckpoint::clustering, "Clustering configuration")
        .def_ro("routing", &LumivorCheckpoint::routing, "Routing configuration")
        .def_ro("metrics", &LumivorCheckpoint::metrics, "Training metrics (optional fields)")
        .def_prop_ro("n_clusters", &LumivorCheckpoint::n_clusters, "Number of clusters (computed)")
        .def_prop_ro("feature_dim", &LumivorCheckpoint::feature_dim,
                     "Feature dimensionality (computed)")
        .def_prop_ro("dtype", &LumivorCheckpoint::dtype, "Data type ('float32' or 'float64')")
        .def_prop_ro("embedding_model", &LumivorCheckpoint::embedding_model, "Embedding model ID")
        .def_prop_ro("random_state", &LumivorCheckpoint::random_state, "Random state")
        .def_prop_ro("allow_trust_remote_code", &LumivorCheckpoint::allow_trust_remote_code,
                     "Trust remote code flag")
        .def_prop_ro("silhouette_score", &LumivorCheckpoint::silhouette_score,
                     "Silhouette score (-1.0 if not available)");

    // The engines of both precisions are bound, with their docstrings rewritten by with_width.
    bind_engine<float>(m);
    bind_engine<double>(m);

    m.def("load_checkpoint", &load_checkpoint, "path"_a,
          "Load checkpoint from file (auto-detects format)\n\n"
          "Args:\n    path: Path to checkpoint file (.json or .msgpack)\n\n"
          "Returns:\n    LumivorCheckpoint instance");
    // The version string comes from the LUMIVOR_VERSION macro given at build time.
    m.attr("__version__") = LUMIVOR_VERSION;
}
