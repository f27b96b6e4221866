// lumivor._native: what the lumivor package asks of the engine beyond the public module. Batch
// routes as arrays (every candidate's terms, as the engine's scorer computes them), checkpoints
// built and edited in memory, and the static embedder. Engines and checkpoints are the objects
// of lumivor_core_ext.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/message_format.hpp"
#include "core/checkpoint/reader_defaults.hpp"
#include "core/embedding/static_embedder.hpp"
#include "core/embedding/unit_rows.hpp"
#include "core/routing/lumivor.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using lumivor::LumivorCheckpoint;
using lumivor::ModelFeatures;

// A NumPy-framework ndarray whose shape is set per array.
template <typename T>
using Numpy = nb::ndarray<nb::numpy, T>;

// A NumPy array that owns `values`, shaped `shape`.
template <typename T>
Numpy<T> to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    // Moves the vector to the heap without copying its elements. The capsule deletes it when NumPy
    // lets go of the array, so the array's data stays valid for the array's whole life.
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    // The array reads the owned vector's buffer with the given shape.
    return Numpy<T>(owned->data(), shape.size(), shape.begin(), owner);
}

// One cluster's ranking in arrays: model positions best first and each one's terms.
struct RankingTables {
    // Each table is clusters × width, row-major. Entries that are never filled keep -1 or NaN.
    std::vector<std::int32_t> ranked;
    std::vector<float> error;
    std::vector<float> normalized_cost;
    std::vector<float> score;

    // For example, 20 clusters and 8 candidates give 160 entries in each table.
    RankingTables(std::size_t clusters, std::size_t width)
        : ranked(clusters * width, -1), error(clusters * width, NAN),
          normalized_cost(clusters * width, NAN), score(clusters * width, NAN) {}

    // Writes one row from a ranking, best first. The error rate is the model's rate for `cluster`,
    // and the cost is the scorer's normalised cost of that model. Slots past the ranking's length
    // keep their -1 or NaN.
    void fill(std::size_t row, std::size_t width, std::size_t cluster,
              const std::vector<lumivor::RankedCandidate>& ranking,
              const lumivor::ModelScorer& scorer) {
        const auto& models = scorer.models();
        const auto& costs = scorer.normalized_costs();
        for (std::size_t i = 0; i < ranking.size(); ++i) {
            const auto model = ranking[i].model;
            ranked[row * width + i] = static_cast<std::int32_t>(model);
            error[row * width + i] = models[model].error_rates[cluster];
            normalized_cost[row * width + i] = costs[model];
            score[row * width + i] = ranking[i].score;
        }
    }
};

std::size_t candidate_count(const lumivor::ModelScorer& scorer,
                            const std::optional<std::vector<std::uint32_t>>& candidates) {
    // The width is the filtered candidate count when a list is given, otherwise every model: 8
    // models with no filter give width 8.
    return candidates ? candidates->size() : scorer.models().size();
}

template <typename T>
using RouteArrays = std::tuple<Numpy<std::int32_t>, Numpy<T>, Numpy<std::int32_t>, Numpy<float>,
                               Numpy<float>, Numpy<float>>;

// Routes every row as route_batch() does; the rankings come per cluster, for the clusters that
// rows landed in (the other clusters' rows hold -1 and NaN).
template <typename T>
RouteArrays<T> route(const lumivor::Lumivor<T>& engine,
                     nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu> embeddings,
                     float cost_bias, const std::vector<std::string>& models) {
    const std::size_t rows = embeddings.shape(0);
    const auto batch =
        engine.route_batch_ranked(embeddings.data(), rows, embeddings.shape(1), cost_bias, models);
    const auto& scorer = engine.scorer();
    // Width is computed from the same `models` filter that route_batch_ranked received, so each
    // ranking fits one table row.
    const std::size_t width = candidate_count(scorer, scorer.candidates(models));
    // A negative cluster count becomes 0 rather than wrapping to a huge size_t.
    const auto clusters = static_cast<std::size_t>(std::max(engine.n_clusters(), 0));
    RankingTables tables(clusters, width);
    for (std::size_t c = 0; c < batch.ranked.size(); ++c) {
        if (batch.ranked[c]) {
            // Table rows are indexed by cluster, so the row and the cluster are both c.
            tables.fill(c, width, c, batch.rankings[c], scorer);
        }
    }
    // Splits each (cluster, distance) pair into two arrays of length `rows`.
    std::vector<std::int32_t> cluster_ids(rows);
    std::vector<T> distances(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        cluster_ids[r] = batch.assignments[r].first;
        distances[r] = batch.assignments[r].second;
    }
    // Two arrays per row, then four clusters × width tables indexed by cluster id.
    return {to_numpy(std::move(cluster_ids), {rows}),
            to_numpy(std::move(distances), {rows}),
            to_numpy(std::move(tables.ranked), {clusters, width}),
            to_numpy(std::move(tables.error), {clusters, width}),
            to_numpy(std::move(tables.normalized_cost), {clusters, width}),
            to_numpy(std::move(tables.score), {clusters, width})};
}

// Every cluster's ranking at a cost bias.
template <typename T>
std::tuple<Numpy<std::int32_t>, Numpy<float>, Numpy<float>, Numpy<float>>
rank_clusters(const lumivor::Lumivor<T>& engine, float cost_bias,
              const std::vector<std::string>& models) {
    // Ranks every cluster at the given bias, not only those that some batch's rows landed in.
    const auto& scorer = engine.scorer();
    const auto candidates = scorer.candidates(models);
    const std::size_t width = candidate_count(scorer, candidates);
    const auto clusters = static_cast<std::size_t>(std::max(engine.n_clusters(), 0));
    RankingTables tables(clusters, width);
    // One ranking vector is reused for every cluster.
    std::vector<lumivor::RankedCandidate> ranking;
    for (std::size_t c = 0; c < clusters; ++c) {
        scorer.rank_candidates(static_cast<std::int32_t>(c), cost_bias, candidates, ranking);
        tables.fill(c, width, c, ranking, scorer);
    }
    return {to_numpy(std::move(tables.ranked), {clusters, width}),
            to_numpy(std::move(tables.error), {clusters, width}),
            to_numpy(std::move(tables.normalized_cost), {clusters, width}),
            to_numpy(std::move(tables.score), {clusters, width})};
}

// A price in the checkpoint's single precision; one beyond its range is refused rather than
// stored as infinity.
float price(double value, const std::string& model, const char* which) {
    // For example, 1e39 is finite as a double but becomes infinity as a float, so it is refused.
    // Infinite and NaN inputs fail the first test and pass through as they are.
    const auto narrowed = static_cast<float>(value);
    if (std::isfinite(value) && !std::isfinite(narrowed)) {
        lumivor::reject("the {} price {} of model '{}' is beyond single precision (at most {})",
                        which, value, model, std::numeric_limits<float>::max());
    }
    return narrowed;
}

// Narrows each double to float, one per cluster, through the view's strided indexing.
std::vector<float> rates_of(nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> rates) {
    std::vector<float> out(rates.shape(0));
    auto view = rates.view();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(view(i));
    }
    return out;
}

// Finds the first model with that id by a linear scan.
std::size_t position_of(const LumivorCheckpoint& checkpoint, const std::string& model) {
    for (std::size_t i = 0; i < checkpoint.models.size(); ++i) {
        if (checkpoint.models[i].model_id == model) {
            return i;
        }
    }
    lumivor::reject("model '{}' is not in the checkpoint", model);
}

// Every builder and edit below ends here, so each returns only what validate() accepts.
LumivorCheckpoint validated(LumivorCheckpoint checkpoint) {
    checkpoint.validate();
    return checkpoint;
}

template <typename T>
lumivor::Matrix<T> matrix_of(nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> centers) {
    // view() follows the array's strides, since this argument is not required to be C-contiguous;
    // the values are written row-major as T.
    lumivor::Matrix<T> matrix(centers.shape(0), centers.shape(1));
    auto view = centers.view();
    for (std::size_t r = 0; r < matrix.rows; ++r) {
        for (std::size_t c = 0; c < matrix.cols; ++c) {
            matrix.data[r * matrix.cols + c] = static_cast<T>(view(r, c));
        }
    }
    return matrix;
}

LumivorCheckpoint
build_checkpoint(nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> centers,
                 const std::string& dtype, const std::vector<std::string>& model_ids,
                 const std::vector<double>& input_prices, const std::vector<double>& output_prices,
                 nb::ndarray<const double, nb::ndim<2>, nb::device::cpu> error_rates,
                 const std::string& embedding_model, bool trust_remote_code,
                 std::int32_t random_state, std::int32_t max_iter, std::int32_t n_init,
                 const std::string& algorithm, const std::string& normalization,
                 float cost_bias_min, float cost_bias_max, std::optional<std::int32_t> n_samples,
                 std::optional<std::vector<std::int32_t>> cluster_sizes,
                 std::optional<float> silhouette_score, std::optional<float> inertia) {
    // For example, 3 ids need 3 input prices, 3 output prices and error_rates with 3 rows.
    const std::size_t count = model_ids.size();
    if (input_prices.size() != count || output_prices.size() != count ||
        error_rates.shape(0) != count) {
        lumivor::reject("{} model ids need as many prices and rows of error rates", count);
    }
    LumivorCheckpoint checkpoint;
    checkpoint.version = std::string(lumivor::reader_defaults::version);
    // Only the double dtype name gives a double matrix. Any other string gives a float matrix, and
    // the string is stored as given in the embedding config.
    if (dtype == lumivor::dtype_name<double>) {
        checkpoint.cluster_centers = matrix_of<double>(centers);
    } else {
        checkpoint.cluster_centers = matrix_of<float>(centers);
    }
    checkpoint.embedding = {embedding_model, dtype, trust_remote_code};
    // The cluster count is the number of centre rows.
    checkpoint.clustering = {static_cast<std::int32_t>(centers.shape(0)),
                             random_state,
                             max_iter,
                             n_init,
                             algorithm,
                             normalization};
    checkpoint.routing = {cost_bias_min, cost_bias_max};
    checkpoint.metrics = {n_samples, std::move(cluster_sizes), silhouette_score, inertia};
    auto rates = error_rates.view();
    for (std::size_t m = 0; m < count; ++m) {
        ModelFeatures model;
        model.model_id = model_ids[m];
        // Each model gets as many error rates as error_rates has columns.
        model.error_rates.resize(error_rates.shape(1));
        for (std::size_t c = 0; c < model.error_rates.size(); ++c) {
            model.error_rates[c] = static_cast<float>(rates(m, c));
        }
        model.cost_per_1m_input_tokens = price(input_prices[m], model.model_id, "input");
        model.cost_per_1m_output_tokens = price(output_prices[m], model.model_id, "output");
        checkpoint.models.push_back(std::move(model));
    }
    return validated(std::move(checkpoint));
}

LumivorCheckpoint with_model(const LumivorCheckpoint& checkpoint, const std::string& model_id,
                             double input_price, double output_price,
                             nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> error_rates) {
    // A duplicate id is refused before anything is copied.
    for (const auto& model : checkpoint.models) {
        if (model.model_id == model_id) {
            lumivor::reject("model '{}' is already in the checkpoint", model_id);
        }
    }
    // Copies the whole checkpoint, centres included, and leaves the caller's checkpoint untouched.
    LumivorCheckpoint edited = checkpoint;
    ModelFeatures model;
    model.model_id = model_id;
    model.error_rates = rates_of(error_rates);
    model.cost_per_1m_input_tokens = price(input_price, model_id, "input");
    model.cost_per_1m_output_tokens = price(output_price, model_id, "output");
    // Appended last, so every existing model keeps its position.
    edited.models.push_back(std::move(model));
    return validated(std::move(edited));
}

LumivorCheckpoint without_model(const LumivorCheckpoint& checkpoint, const std::string& model_id) {
    const std::size_t at = position_of(checkpoint, model_id);
    LumivorCheckpoint edited = checkpoint;
    // Later models move down one position, so model positions from an engine built on the old
    // checkpoint do not carry over.
    edited.models.erase(edited.models.begin() + static_cast<std::ptrdiff_t>(at));
    return validated(std::move(edited));
}

LumivorCheckpoint with_prices(const LumivorCheckpoint& checkpoint, const std::string& model_id,
                              double input_price, double output_price) {
    const std::size_t at = position_of(checkpoint, model_id);
    LumivorCheckpoint edited = checkpoint;
    edited.models[at].cost_per_1m_input_tokens = price(input_price, model_id, "input");
    edited.models[at].cost_per_1m_output_tokens = price(output_price, model_id, "output");
    return validated(std::move(edited));
}

LumivorCheckpoint with_cost_bias_range(const LumivorCheckpoint& checkpoint, float cost_bias_min,
                                       float cost_bias_max) {
    LumivorCheckpoint edited = checkpoint;
    edited.routing = {cost_bias_min, cost_bias_max};
    return validated(std::move(edited));
}

template <typename T>
float price_weight(const lumivor::Lumivor<T>& engine, float cost_bias) {
    return engine.scorer().price_weight(cost_bias);
}

template <typename T>
void bind_routes(nb::module_& m) {
    // Each of these names is defined once per precision; a call takes the overload whose engine
    // type matches.
    m.def("route", &route<T>, "engine"_a, "embeddings"_a, "cost_bias"_a, "models"_a,
          "(cluster ids, distances, and per cluster: ranked model positions, error rates, "
          "normalised prices, scores) of a batch, as route_batch() routes it.");
    m.def("rank_clusters", &rank_clusters<T>, "engine"_a, "cost_bias"_a, "models"_a,
          "Per cluster: ranked model positions, error rates, normalised prices and scores.");
    m.def("price_weight", &price_weight<T>, "engine"_a, "cost_bias"_a,
          "The weight of the normalised price in the scores at a cost bias.");
}

// The UTF-8 of each str of `texts`, with references that keep it alive while the GIL is released.
struct Utf8Texts {
    // Each str stays referenced here because the UTF-8 buffer CPython hands out for a str is
    // stored in that str and lasts as long as it does.
    std::vector<nb::object> owners;
    std::vector<std::string_view> views;
};

Utf8Texts utf8_texts(nb::handle texts) {
    // A list or tuple comes back as is; anything else is materialised as a list. A non-sequence
    // sets a TypeError with the given message, which is then raised.
    const nb::object sequence =
        nb::steal(PySequence_Fast(texts.ptr(), "texts must be a sequence of str"));
    if (!sequence.is_valid()) {
        throw nb::python_error();
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
    Utf8Texts result;
    result.owners.reserve(static_cast<std::size_t>(count));
    result.views.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A borrowed reference, kept alive by `sequence` until the borrow below.
        PyObject* item = PySequence_Fast_GET_ITEM(sequence.ptr(), i);
        // Positions in the message start at 1: the third of five items reads "text 3 of 5".
        if (!PyUnicode_Check(item)) {
            throw nb::type_error(
                lumivor::format_message("text {} of {} is not a str", i + 1, count).c_str());
        }
        Py_ssize_t size = 0;
        // Fails for a str holding a lone surrogate. That error is cleared and replaced by the
        // TypeError below.
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
            PyErr_Clear();
            throw nb::type_error(lumivor::format_message("text {} of {} is not valid Unicode: it "
                                                         "holds a lone surrogate",
                                                         i + 1, count)
                                     .c_str());
        }
        result.owners.push_back(nb::borrow(item));
        result.views.emplace_back(data, static_cast<std::size_t>(size));
    }
    return result;
}

lumivor::StaticEmbedder load_embedder(const std::string& tokenizer, const std::string& weights,
                                      const std::string& tensor, std::size_t max_tokens,
                                      bool keep_end) {
    // keep_end selects KeepTokens::end, the last tokens; otherwise KeepTokens::start.
    return lumivor::StaticEmbedder(
        lumivor::BpeTokenizer::from_file(tokenizer),
        lumivor::TokenTable::from_safetensors(weights, tensor), max_tokens,
        keep_end ? lumivor::KeepTokens::end : lumivor::KeepTokens::start);
}

Numpy<float> embed(const lumivor::StaticEmbedder& embedder, nb::typed<nb::sequence, nb::str> texts,
                   unsigned threads) {
    // Every str is checked and converted while the GIL is still held.
    const Utf8Texts utf8 = utf8_texts(texts);
    const std::size_t rows = utf8.views.size();
    // Zero-filled rows × dim floats, one row per text.
    std::vector<float> vectors(rows * embedder.dim());
    {
        // Released only around work that reads the UTF-8 views and the C++ buffers; no Python
        // object is touched until the block ends.
        const nb::gil_scoped_release unlocked;
        embedder.embed_batch(utf8.views.data(), rows, vectors.data(), threads);
    }
    return to_numpy(std::move(vectors), {rows, embedder.dim()});
}

template <typename T>
std::optional<Numpy<T>> embed_unit(const lumivor::StaticEmbedder& embedder,
                                   nb::typed<nb::sequence, nb::str> texts, unsigned threads) {
    const Utf8Texts utf8 = utf8_texts(texts);
    const std::size_t rows = utf8.views.size();
    const std::size_t width = embedder.dim();
    std::vector<float> vectors(rows * width);
    std::vector<T> unit(rows * width);
    bool all_unit = true;
    {
        const nb::gil_scoped_release unlocked;
        embedder.embed_batch(utf8.views.data(), rows, vectors.data(), threads);
        // Stops at the first row that unit_row refuses, and the whole batch then gives None rather
        // than a partial array.
        for (std::size_t i = 0; i < rows && all_unit; ++i) {
            all_unit =
                lumivor::unit_row(vectors.data() + i * width, width, unit.data() + i * width);
        }
    }
    if (!all_unit) {
        return std::nullopt;
    }
    return to_numpy(std::move(unit), {rows, width});
}

std::vector<std::uint32_t> token_ids(const lumivor::StaticEmbedder& embedder, nb::str text) {
    // Wraps the one str in a tuple to reuse utf8_texts' checks; the tuple's owner keeps the text
    // alive while it is read.
    const Utf8Texts utf8 = utf8_texts(nb::make_tuple(text));
    return embedder.token_ids(utf8.views[0]);
}

void bind_embedder(nb::module_& m) {
    // Registered with ValueError as its base, so Python code that catches ValueError also catches
    // it.
    nb::exception<lumivor::UnsupportedTokenizer>(m, "UnsupportedTokenizer", PyExc_ValueError);
    nb::class_<lumivor::StaticEmbedder>(
        m, "StaticEmbedder",
        "Mean of token vectors: a BPE tokenizer file and a safetensors table, in the engine.")
        .def(
            "__init__",
            [](lumivor::StaticEmbedder* self, const std::string& tokenizer,
               const std::string& weights, const std::string& tensor, std::size_t max_tokens,
               bool keep_end) {
                // Constructs in place in the storage nanobind provides for __init__.
                new (self) lumivor::StaticEmbedder(
                    load_embedder(tokenizer, weights, tensor, max_tokens, keep_end));
            },
            "tokenizer"_a, "weights"_a, nb::kw_only(), "tensor"_a = "embedding.weight",
            "max_tokens"_a = 0, "keep_end"_a = false,
            "Load a tokenizer file and the token table `tensor` of a safetensors file; keep at "
            "most `max_tokens` tokens (0: all), the last ones with `keep_end`. Raises "
            "UnsupportedTokenizer for a tokenizer file of a kind the engine does not implement.")
        .def("embed", &embed, "texts"_a, "threads"_a = 1,
             "One float32 row per text (zeros for a text without tokens), the GIL released, "
             "spread over up to `threads` threads. Raises TypeError for an item that is not a "
             "str or holds a lone surrogate.")
        .def("embed_unit", &embed_unit<float>, "texts"_a, "threads"_a = 1,
             "embed() with each row scaled to unit length in float64 and rounded to float32, bit "
             "for bit as NumPy does it; None when a row is all zeros (a text without tokens) or "
             "not finite.")
        .def("embed_unit_f64", &embed_unit<double>, "texts"_a, "threads"_a = 1,
             "embed_unit() in float64.")
        .def("token_ids", &token_ids, "text"_a,
             "The ids whose vectors embed() averages, truncated (ids past the table included).")
        .def_prop_ro(
            "dim", [](const lumivor::StaticEmbedder& e) { return e.dim(); }, "The vectors' width.")
        .def_prop_ro(
            "rows", [](const lumivor::StaticEmbedder& e) { return e.table().rows(); },
            "Rows of the token table.")
        .def_prop_ro(
            "mapped", [](const lumivor::StaticEmbedder& e) { return e.table().mapped(); },
            "Whether the table is read in place from the mapped file rather than converted.");
}

} // namespace

NB_MODULE(_native, m) {
    m.doc() = "The engine's routing terms and checkpoint edits for the lumivor package.";
    // The engines and checkpoints passed in and out are the public module's types.
    nb::module_::import_("lumivor_core_ext");

    bind_routes<float>(m);
    bind_routes<double>(m);
    bind_embedder(m);

    m.def("build_checkpoint", &build_checkpoint, nb::kw_only(), "centers"_a, "dtype"_a,
          "model_ids"_a, "input_prices"_a, "output_prices"_a, "error_rates"_a, "embedding_model"_a,
          "trust_remote_code"_a, "random_state"_a, "max_iter"_a, "n_init"_a, "algorithm"_a,
          "normalization"_a, "cost_bias_min"_a, "cost_bias_max"_a, "n_samples"_a = nb::none(),
          "cluster_sizes"_a = nb::none(), "silhouette_score"_a = nb::none(),
          "inertia"_a = nb::none(), "A validated checkpoint from its parts.");
    m.def("with_model", &with_model, "checkpoint"_a, "model_id"_a, "input_price"_a,
          "output_price"_a, "error_rates"_a, "A validated copy with one more model, last.");
    m.def("without_model", &without_model, "checkpoint"_a, "model_id"_a,
          "A validated copy without one model.");
    m.def("with_prices", &with_prices, "checkpoint"_a, "model_id"_a, "input_price"_a,
          "output_price"_a, "A validated copy with one model's prices changed.");
    m.def("with_cost_bias_range", &with_cost_bias_range, "checkpoint"_a, "cost_bias_min"_a,
          "cost_bias_max"_a, "A validated copy with another cost-bias range.");

    namespace defaults = lumivor::reader_defaults;
    // reader_defaults' values, exposed to Python as a plain dict.
    nb::dict values;
    values["version"] = std::string(defaults::version);
    values["dtype"] = std::string(defaults::dtype);
    values["random_state"] = defaults::random_state;
    values["max_iter"] = defaults::max_iter;
    values["n_init"] = defaults::n_init;
    values["algorithm"] = std::string(defaults::algorithm);
    values["normalization"] = std::string(defaults::normalization);
    values["cost_bias_min"] = defaults::cost_bias_min;
    values["cost_bias_max"] = defaults::cost_bias_max;
    m.attr("defaults") = values;
}
