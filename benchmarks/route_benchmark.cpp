// Time per embedding of Lumivor<T>::route and route_batch on random checkpoints.
//   build/benchmarks/route_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/routing/cpu_cluster_backend.hpp"
#include "core/routing/lumivor.hpp"

namespace {

using lumivor::LumivorCheckpoint;

// Draws `count` values from the standard normal distribution. The generator is taken by reference,
// so successive calls continue one seeded stream: BM_NearestCentre draws its centres and then its
// embeddings from one generator, which keeps them distinct and the same on every run.
template <typename T>
std::vector<T> random_values(std::mt19937& generator, std::size_t count) {
    std::normal_distribution<T> normal(T(0), T(1));
    std::vector<T> values(count);
    for (T& value : values) {
        value = normal(generator);
    }
    return values;
}

// Random centres and eight models with random error rates and prices.
template <typename T>
LumivorCheckpoint random_checkpoint(std::int32_t n_clusters, std::int32_t dim) {
    // The fixed seed gives the same checkpoint for the same cluster count and dimension on every
    // run and in every benchmark. So BM_Route and BM_RouteBatch with equal arguments route against
    // identical centres, rates and prices.
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> rate(0.05f, 0.6f);
    std::uniform_real_distribution<float> price(0.1f, 60.0f);
    LumivorCheckpoint checkpoint;
    // The dtype names T, the precision random_engine builds the engine in.
    checkpoint.embedding.dtype = lumivor::dtype_name<T>;
    checkpoint.clustering.n_clusters = n_clusters;
    // Cost-bias range from 0 to 1, so the bias of 0.5 that the benchmarks pass lies inside it.
    checkpoint.routing = {0.0f, 1.0f};
    // A matrix of n_clusters rows by dim columns whose storage is then replaced whole with
    // n_clusters × dim normal draws, for example 100 × 1536 = 153600 values.
    lumivor::Matrix<T> centres(static_cast<std::size_t>(n_clusters), static_cast<std::size_t>(dim));
    centres.data = random_values<T>(generator, centres.data.size());
    checkpoint.cluster_centers = std::move(centres);
    for (int m = 0; m < 8; ++m) {
        lumivor::ModelFeatures model;
        model.model_id = "provider/model-" + std::to_string(m);
        // One error rate per cluster for each model, uniform in [0.05, 0.6).
        for (std::int32_t c = 0; c < n_clusters; ++c) {
            model.error_rates.push_back(rate(generator));
        }
        model.cost_per_1m_input_tokens = price(generator);
        model.cost_per_1m_output_tokens = price(generator);
        checkpoint.models.push_back(std::move(model));
    }
    return checkpoint;
}

// range(0) is the cluster count and range(1) the dimension, as the ArgNames below label them. The
// engine is built before each timed loop, so loading the checkpoint is never part of a
// measurement.
template <typename T>
lumivor::Lumivor<T> random_engine(const benchmark::State& state) {
    return lumivor::Lumivor<T>::from_checkpoint(
               random_checkpoint<T>(static_cast<std::int32_t>(state.range(0)),
                                    static_cast<std::int32_t>(state.range(1))))
        .value();
}

template <typename T>
void BM_Route(benchmark::State& state) {
    const auto engine = random_engine<T>(state);
    const auto dim = static_cast<std::size_t>(state.range(1));
    // The timed loop cycles through 64 different embeddings, so the calls do not all read one
    // vector.
    constexpr std::size_t pool = 64;
    std::mt19937 generator(99);
    const auto embeddings = random_values<T>(generator, pool * dim);
    std::size_t next = 0;
    for (auto _ : state) {
        // Cost bias 0.5 and an empty model list, which is the Python binding's default for
        // `models`.
        benchmark::DoNotOptimize(engine.route(embeddings.data() + next * dim, dim, 0.5f, {}));
        // Wraps after the last slot: from 63, next goes back to 0.
        next = (next + 1) % pool;
    }
    // One embedding per iteration, so items per second reads as routes per second.
    state.SetItemsProcessed(state.iterations());
}

// The nearest-centre scan alone: the floor under route().
template <typename T>
void BM_NearestCentre(benchmark::State& state) {
    const auto n_clusters = static_cast<std::int32_t>(state.range(0));
    const auto dim = static_cast<std::int32_t>(state.range(1));
    std::mt19937 generator(5);
    // Raw normal draws, not scaled to unit length as BM_ProductBatch's centres are.
    const auto centres = random_values<T>(generator, static_cast<std::size_t>(n_clusters) * dim);
    // The backend is used on its own, without an engine, so only the nearest-centre assignment is
    // timed.
    lumivor::CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), n_clusters, dim);
    constexpr std::size_t pool = 64;
    const auto embeddings = random_values<T>(generator, pool * static_cast<std::size_t>(dim));
    std::size_t next = 0;
    for (auto _ : state) {
        // assign takes just the pointer; the width comes from load_centroids.
        benchmark::DoNotOptimize(backend.assign(embeddings.data() + next * dim));
        next = (next + 1) % pool;
    }
    state.SetItemsProcessed(state.iterations());
}

// A single route up to the model ids (what the Python module does per call) beside the
// nearest-centre scan it starts with, on the same engine, timed in alternating blocks of calls:
// when the host changes the core's clock mid-run, both move alike and their ratio holds.
// Counters: route_us and scan_us per call, and ratio = route / (scan + 0.3 us).
template <typename T>
void BM_RouteBesideScan(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto engine = random_engine<T>(state);
    const auto dim = static_cast<std::size_t>(state.range(1));
    constexpr std::size_t pool = 64;
    // Each benchmark iteration runs 256 routes and then 256 scans, timing each half on its own.
    constexpr std::size_t block = 256;
    std::mt19937 generator(99);
    const auto embeddings = random_values<T>(generator, pool * dim);
    // An empty list, passed as the models argument on every call.
    const std::vector<std::string> every_model;
    // Declared once outside the loop and passed to every route_ranked call.
    std::vector<lumivor::RankedCandidate> ranked;
    // Receives the single (cluster, distance) pair that a one-row assign_batch writes.
    std::pair<std::int32_t, T> nearest;
    Clock::duration routing{};
    Clock::duration scanning{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < block; ++i) {
            // With i from 0 to 255 and a pool of 64, each embedding is read four times per block.
            const T* embedding = embeddings.data() + (i % pool) * dim;
            benchmark::DoNotOptimize(
                engine.route_ranked(embedding, dim, 0.5f, every_model, ranked));
        }
        const auto middle = Clock::now();
        for (std::size_t i = 0; i < block; ++i) {
            // The scan runs on the same engine as the routes, so both halves see the same centres.
            engine.assign_batch(embeddings.data() + (i % pool) * dim, 1, dim, &nearest);
            benchmark::DoNotOptimize(nearest);
        }
        const auto end = Clock::now();
        // The benchmark library times the whole iteration; these two sums split that time between
        // routing and scanning.
        routing += middle - start;
        scanning += end - middle;
    }
    // Calls in each half: for example 1000 iterations × 256 = 256000.
    const auto calls = static_cast<double>(state.iterations() * block);
    // Converts a summed duration to microseconds per call.
    const auto micros = [calls](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / calls;
    };
    state.counters["route_us"] = micros(routing);
    state.counters["scan_us"] = micros(scanning);
    // For example, routes of 2.0 µs and scans of 1.4 µs give 2.0 / (1.4 + 0.3) ≈ 1.18.
    state.counters["ratio"] = micros(routing) / (micros(scanning) + 0.3);
}

template <typename T>
void BM_RouteBatch(benchmark::State& state) {
    const auto engine = random_engine<T>(state);
    const auto dim = static_cast<std::size_t>(state.range(1));
    // range(2) is the number of rows routed in one call.
    const auto rows = static_cast<std::size_t>(state.range(2));
    std::mt19937 generator(99);
    // All rows lie in one contiguous block of rows × dim values.
    const auto embeddings = random_values<T>(generator, rows * dim);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.route_batch(embeddings.data(), rows, dim, 0.5f, {}));
    }
    // Counts each row, so items per second reads as embeddings per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
    // A rate counter of `rows` per iteration, inverted, reports the time per embedding. For
    // example, 1024 rows routed in 2 ms show about 1.95 µs.
    state.counters["per_embedding"] = benchmark::Counter(
        static_cast<double>(rows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The nearest centres of a batch alone, with each product kernel this CPU runs (range 2: the
// ProductKernel), on random unit vectors as the Python suite draws them.
template <typename T>
void BM_ProductBatch(benchmark::State& state) {
#if LUMIVOR_AVX2_SCAN
    const auto n_clusters = static_cast<std::int32_t>(state.range(0));
    const auto dim = static_cast<std::int32_t>(state.range(1));
    const auto kernel = static_cast<lumivor::ProductKernel>(state.range(2));
    // AVX2 with FMA is required for every kernel; AVX-512F is also needed for the avx512 kernel,
    // and AMX-BF16 for the amx_bf16 kernel.
    const bool runs = lumivor::cpu_has_avx2_fma() &&
                      (kernel != lumivor::ProductKernel::avx512 || lumivor::cpu_has_avx512f()) &&
                      (kernel != lumivor::ProductKernel::amx_bf16 || lumivor::cpu_has_amx_bf16());
    if (!runs) {
        // Marks this argument set as skipped with an error. The return keeps the timed loop from
        // running at all.
        state.SkipWithError("this CPU does not run the kernel");
        return;
    }
    constexpr std::size_t rows = 1024;
    std::mt19937 generator(7);
    // Draws count × dim normal values and divides every element of a row by that row's Euclidean
    // length. It captures the generator by reference, so the centres and the embeddings come from
    // one stream and differ.
    const auto unit = [&](std::size_t count) {
        auto values = random_values<T>(generator, count * static_cast<std::size_t>(dim));
        for (std::size_t r = 0; r < count; ++r) {
            T squared = 0;
            for (std::int32_t k = 0; k < dim; ++k) {
                squared += values[r * dim + k] * values[r * dim + k];
            }
            for (std::int32_t k = 0; k < dim; ++k) {
                values[r * dim + k] /= std::sqrt(squared);
            }
        }
        return values;
    };
    const auto centres = unit(static_cast<std::size_t>(n_clusters));
    const auto embeddings = unit(rows);
    lumivor::CpuClusterBackendT<T> backend;
    backend.load_centroids(centres.data(), n_clusters, dim);
    // Selects the kernel under test for the assign_batch calls that follow.
    backend.use_product_kernel(kernel);
    // One (cluster, distance) pair per row, written by each assign_batch call.
    std::vector<std::pair<std::int32_t, T>> nearest(rows);
    for (auto _ : state) {
        backend.assign_batch(embeddings.data(), rows, nearest.data());
        benchmark::DoNotOptimize(nearest.data());
    }
    state.counters["per_embedding"] = benchmark::Counter(
        static_cast<double>(rows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
#else
    // On builds without LUMIVOR_AVX2_SCAN, every BM_ProductBatch case is reported as skipped.
    state.SkipWithError("the product kernels are x86-64 code");
#endif
}

// Three shapes times kernel codes 0 to 3 gives twelve argument sets for each precision.
void product_kernels(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"clusters", "dim", "kernel"});
    for (const auto& [n_clusters, dim] : {std::pair{100, 1536}, {1000, 1536}, {4096, 3072}}) {
        for (const int kernel : {0, 1, 2, 3}) {
            bench->Args({n_clusters, dim, kernel});
        }
    }
}

// Loads one all-zero centre of width 8 into the backend and returns the kernel name it reports.
// Taking an rvalue lets main pass a temporary `{}`.
const char* bound_kernel(lumivor::CpuClusterBackendT<float>&& backend) {
    const std::vector<float> centre(8, 0.0f);
    backend.load_centroids(centre.data(), 1, 8);
    return backend.kernel_name();
}

} // namespace

BENCHMARK(BM_Route<float>)
    ->ArgNames({"clusters", "dim"})
    ->Args({20, 384})
    ->Args({100, 1536})
    ->Args({1000, 1536})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NearestCentre<float>)
    ->ArgNames({"clusters", "dim"})
    ->Args({20, 384})
    ->Args({100, 1536})
    ->Args({1000, 1536})
    ->Args({4096, 3072})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteBesideScan<float>)
    ->ArgNames({"clusters", "dim"})
    ->Args({20, 384})
    ->Args({100, 1536})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteBesideScan<double>)
    ->ArgNames({"clusters", "dim"})
    ->Args({20, 384})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Route<double>)
    ->ArgNames({"clusters", "dim"})
    ->Args({100, 1536})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteBatch<float>)
    ->ArgNames({"clusters", "dim", "rows"})
    ->Args({20, 384, 1024})
    ->Args({100, 1536, 1024})
    ->Args({1000, 1536, 1024})
    ->Args({4096, 3072, 1024})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteBatch<double>)
    ->ArgNames({"clusters", "dim", "rows"})
    ->Args({20, 384, 1024})
    ->Args({100, 1536, 1024})
    ->Args({1000, 1536, 1024})
    ->Args({4096, 3072, 1024})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ProductBatch<float>)->Apply(product_kernels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductBatch<double>)->Apply(product_kernels)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Added before Initialize so the kernel name appears in the report's context header.
    benchmark::AddCustomContext("distance_kernel", bound_kernel({}));
    benchmark::Initialize(&argc, argv);
    // An unrecognised argument ends the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
