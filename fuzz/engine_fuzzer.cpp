// Builds an engine from whatever reads as a MessagePack checkpoint (which is not validated, so
// its parts may disagree in size) and routes fixed and fuzzed embeddings with it. The routing
// parameters come from the end of the input, the checkpoint from its start: the reader ignores
// the bytes after the document.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <msgpack.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "core/routing/cpu_cluster_backend.hpp"
#include "core/routing/lumivor.hpp"
#include "fuzz_support.hpp"

namespace {

using lumivor::Lumivor;
using lumivor::LumivorCheckpoint;
using lumivor::Matrix;
using lumivor::RouteResult;
using lumivor::fuzzing::require;

// What a call came to: its result, or the type and message of what it threw.
template <typename R>
struct Outcome {
    std::optional<R> result;
    std::string failure;
};

template <typename T>
bool same_result(const RouteResult<T>& a, const RouteResult<T>& b) {
    return a.selected_model == b.selected_model && a.alternatives == b.alternatives &&
           a.cluster_id == b.cluster_id &&
           lumivor::fuzzing::same(a.cluster_distance, b.cluster_distance);
}

// Routing fails only in the documented ways: no comparable centre (std::runtime_error), or a
// candidate without an error rate for the chosen cluster or an embedding of the wrong length
// (std::invalid_argument). Anything else escapes and counts as a finding.
template <typename Call>
auto outcome_of(Call&& call) -> Outcome<decltype(call())> {
    try {
        return {call(), {}};
    } catch (const std::invalid_argument& error) {
        return {std::nullopt, std::string("invalid_argument: ") + error.what()};
    } catch (const std::runtime_error& error) {
        return {std::nullopt, std::string("runtime_error: ") + error.what()};
    }
}

template <typename T>
void check_result(const RouteResult<T>& result, const LumivorCheckpoint& checkpoint,
                  const std::vector<std::string>& filter) {
    require(result.cluster_id >= 0 && result.cluster_id < checkpoint.n_clusters(),
            "the cluster is one of the checkpoint's");
    require(result.cluster_distance >= 0 && std::isfinite(result.cluster_distance),
            "the distance to the chosen centre is a finite, non-negative number");
    // The candidates, in checkpoint order: every model, or those the filter names.
    const std::unordered_set<std::string> wanted(filter.begin(), filter.end());
    std::vector<std::string> candidates;
    for (const auto& model : checkpoint.models) {
        if (wanted.empty() || wanted.count(model.model_id) != 0) {
            candidates.push_back(model.model_id);
        }
    }
    if (candidates.empty()) {
        require(result.selected_model.empty() && result.alternatives.empty(),
                "no candidate means no selection");
        return;
    }
    std::vector<std::string> ranked{result.selected_model};
    ranked.insert(ranked.end(), result.alternatives.begin(), result.alternatives.end());
    std::sort(candidates.begin(), candidates.end());
    std::sort(ranked.begin(), ranked.end());
    require(ranked == candidates, "the selection and the alternatives are the candidates");
}

// The models filter: none, or up to three names, each a model of the checkpoint or not.
std::vector<std::string> make_filter(FuzzedDataProvider& tail,
                                     const LumivorCheckpoint& checkpoint) {
    std::vector<std::string> filter;
    const int count = tail.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        if (!checkpoint.models.empty() && tail.ConsumeBool()) {
            const auto index =
                tail.ConsumeIntegralInRange<std::size_t>(0, checkpoint.models.size() - 1);
            filter.push_back(checkpoint.models[index].model_id);
        } else {
            filter.push_back("absent/model");
        }
    }
    return filter;
}

float make_cost_bias(FuzzedDataProvider& tail) {
    constexpr float fixed[] = {0.0f,
                               0.5f,
                               1.0f,
                               -1.0f,
                               2.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    const auto pick = tail.ConsumeIntegralInRange<std::size_t>(0, std::size(fixed));
    return pick < std::size(fixed) ? fixed[pick] : tail.ConsumeFloatingPoint<float>();
}

// One embedding of `dim` values: zeros, a centre, a centre moved a little, a centre with one
// NaN or infinite value, huge values, or fuzzed values.
template <typename T>
std::vector<T> make_embedding(FuzzedDataProvider& tail, const Matrix<T>& centers) {
    const std::size_t dim = centers.cols;
    std::vector<T> embedding(dim, T(0));
    const auto row = tail.ConsumeIntegralInRange<std::size_t>(0, centers.rows - 1);
    const auto centre = centers.data.begin() + static_cast<std::ptrdiff_t>(row * dim);
    const auto at = tail.ConsumeIntegralInRange<std::size_t>(0, dim - 1);
    switch (tail.ConsumeIntegralInRange(0, 6)) {
    case 0:
        break;
    case 1:
        std::copy(centre, centre + static_cast<std::ptrdiff_t>(dim), embedding.begin());
        break;
    case 2:
        std::copy(centre, centre + static_cast<std::ptrdiff_t>(dim), embedding.begin());
        embedding[at] += tail.ConsumeFloatingPointInRange<T>(T(-1), T(1));
        break;
    case 3:
        std::copy(centre, centre + static_cast<std::ptrdiff_t>(dim), embedding.begin());
        embedding[at] = std::numeric_limits<T>::quiet_NaN();
        break;
    case 4:
        std::copy(centre, centre + static_cast<std::ptrdiff_t>(dim), embedding.begin());
        embedding[at] = tail.ConsumeBool() ? std::numeric_limits<T>::infinity()
                                           : -std::numeric_limits<T>::infinity();
        break;
    case 5:
        std::fill(embedding.begin(), embedding.end(), std::numeric_limits<T>::max() / T(2));
        break;
    default:
        for (auto& value : embedding) {
            value = tail.ConsumeFloatingPoint<T>();
        }
        break;
    }
    return embedding;
}

// The engine's backend with each product kernel this CPU runs, whichever the engine picks:
// every row of the batch bitwise what assign() gives for it alone.
template <typename T>
void same_nearest_with_every_kernel(const Matrix<T>& centers, const std::vector<T>& block,
                                    std::size_t rows) {
#if LUMIVOR_AVX2_SCAN
    using lumivor::ProductKernel;
    if (!lumivor::cpu_has_avx2_fma() || centers.data.size() != centers.rows * centers.cols) {
        return;
    }
    for (const ProductKernel kernel : {ProductKernel::avx2, ProductKernel::avx2_int16,
                                       ProductKernel::avx512, ProductKernel::amx_bf16}) {
        if ((kernel == ProductKernel::avx512 && !lumivor::cpu_has_avx512f()) ||
            (kernel == ProductKernel::amx_bf16 && !lumivor::cpu_has_amx_bf16())) {
            continue;
        }
        lumivor::CpuClusterBackendT<T> backend;
        backend.load_centroids(centers.data.data(), static_cast<std::int32_t>(centers.rows),
                               static_cast<std::int32_t>(centers.cols));
        backend.use_product_kernel(kernel);
        std::vector<std::pair<std::int32_t, T>> batch(rows);
        backend.assign_batch(block.data(), rows, batch.data());
        for (std::size_t row = 0; row < rows; ++row) {
            const auto single = backend.assign(block.data() + row * centers.cols);
            require(batch[row].first == single.first &&
                        lumivor::fuzzing::same(batch[row].second, single.second),
                    "every product kernel gives each row what assign() gives");
        }
    }
#else
    (void)centers;
    (void)block;
    (void)rows;
#endif
}

template <typename T>
void route_with(const LumivorCheckpoint& checkpoint, FuzzedDataProvider& tail) {
    auto built = Lumivor<T>::from_checkpoint(checkpoint);
    require(built.has_value(), "an engine of the checkpoint's own precision is built");
    const Lumivor<T> engine = built.value();
    const auto& centers = std::get<Matrix<T>>(checkpoint.cluster_centers);
    require(engine.n_clusters() == checkpoint.n_clusters() &&
                engine.embedding_dim() == checkpoint.feature_dim(),
            "the engine has the checkpoint's shape");
    require(engine.get_supported_models().size() == checkpoint.models.size(),
            "the engine lists every model");

    const auto filter = make_filter(tail, checkpoint);
    const float cost_bias = make_cost_bias(tail);
    const std::size_t dim = centers.cols;
    // Up to 96 rows: from six on, a batch over enough centres takes the product pass, and past
    // 40 the 16-bit integer product scales a block's rows while the block before runs.
    const auto rows = tail.ConsumeIntegralInRange<std::size_t>(1, 96);
    std::vector<T> block;
    std::vector<Outcome<RouteResult<T>>> single;
    for (std::size_t row = 0; row < rows; ++row) {
        const auto embedding = make_embedding(tail, centers);
        block.insert(block.end(), embedding.begin(), embedding.end());
        single.push_back(
            outcome_of([&] { return engine.route(embedding.data(), dim, cost_bias, filter); }));
        if (single.back().result) {
            check_result(*single.back().result, checkpoint, filter);
        }
    }

    // A batch routes each row as route() does, and fails as the first row that fails.
    const auto batch =
        outcome_of([&] { return engine.route_batch(block.data(), rows, dim, cost_bias, filter); });
    const auto failed = std::find_if(single.begin(), single.end(),
                                     [](const auto& outcome) { return !outcome.result; });
    if (failed != single.end()) {
        require(!batch.result && batch.failure == failed->failure,
                "a batch fails as its first failing row does");
    } else {
        require(batch.result && batch.result->size() == rows, "a batch has one result per row");
        for (std::size_t row = 0; row < rows; ++row) {
            require(same_result(*single[row].result, (*batch.result)[row]),
                    "a batch row routes as route() does");
        }
    }

    same_nearest_with_every_kernel(centers, block, rows);

    // An embedding of another length is refused before anything is read from it.
    const std::vector<T> longer(dim + 1, T(0));
    const auto wrong =
        outcome_of([&] { return engine.route(longer.data(), dim + 1, cost_bias, filter); });
    require(!wrong.result && wrong.failure.rfind("invalid_argument: dimension mismatch", 0) == 0,
            "a longer embedding is refused");
    const auto none = engine.route_batch(nullptr, 0, dim + 7, cost_bias, filter);
    require(none.empty(), "an empty batch routes to nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LumivorCheckpoint checkpoint;
    try {
        checkpoint = LumivorCheckpoint::from_msgpack_bytes(
            std::string(reinterpret_cast<const char*>(data), size));
    } catch (const msgpack::unpack_error&) {
        return 0;
    } catch (const msgpack::type_error&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    }
    try {
        checkpoint.validate();
    } catch (const std::invalid_argument&) {
        // Engines are built from unvalidated checkpoints too.
    }

    FuzzedDataProvider tail(data, size);
    const std::string& dtype = checkpoint.embedding.dtype;
    // An engine of the other precision, or for a dtype that names neither, is refused.
    if (dtype != lumivor::dtype_name<float>) {
        require(!Lumivor<float>::from_checkpoint(checkpoint).has_value(),
                "a float engine refuses other dtypes");
    }
    if (dtype != lumivor::dtype_name<double>) {
        require(!Lumivor<double>::from_checkpoint(checkpoint).has_value(),
                "a double engine refuses other dtypes");
    }
    if (dtype == lumivor::dtype_name<float>) {
        route_with<float>(checkpoint, tail);
    } else if (dtype == lumivor::dtype_name<double>) {
        route_with<double>(checkpoint, tail);
    }
    return 0;
}
