/*
 * Tests Lumivor<T> for float and double, building each engine from the checkpoint helpers. The
 * tests cover three areas: construction results, routing one embedding to its nearest cluster
 * centre and ranking that cluster's models, and batch routing. from_checkpoint returns a Result
 * that is checked with has_value() before value() or error() is read; value() moves the engine
 * out, so each Result gives up one engine. A route result carries the cluster id, the Euclidean
 * distance to that centre, the top model and the remaining models in rank order. Failures take
 * three forms: a dtype mismatch is reported inside the Result, centres of the other precision
 * throw, and bad input to route() or route_batch() throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/routing/lumivor.hpp"
#include "support/checkpoint_fixtures.hpp"

namespace lumivor {
namespace {

using testing::centers_of;
using testing::make_checkpoint;

template <typename T>
class LumivorTest : public ::testing::Test {
protected:
    // Two clusters in three dimensions: cluster 0 at the origin, cluster 1 at (10, 0, 0).
    // The three models of the fixture have error rates 0.1, 0.2, 0.3 and falling prices.
    static Lumivor<T> engine(LumivorCheckpoint checkpoint = two_cluster_checkpoint()) {
        // A failed build is flagged by EXPECT_TRUE, and value() then throws a runtime_error, which
        // ends the test instead of handing back an unusable engine.
        auto result = Lumivor<T>::from_checkpoint(std::move(checkpoint));
        EXPECT_TRUE(result.has_value());
        return result.value();
    }

    static LumivorCheckpoint two_cluster_checkpoint() {
        auto checkpoint = make_checkpoint<T>(2, 3);
        // The 2-by-3 centre matrix is stored by rows, so index 3 is the first coordinate of row 1.
        centers_of<T>(checkpoint).data[3] = T(10);
        return checkpoint;
    }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LumivorTest, Precisions);

// Takes the default checkpoint, replaces only its embedding dtype, and returns the error text that
// from_checkpoint reports for that dtype.
template <typename T>
std::string expect_error(const std::string& dtype) {
    auto checkpoint = make_checkpoint<T>();
    checkpoint.embedding.dtype = dtype;
    auto result = Lumivor<T>::from_checkpoint(checkpoint);
    EXPECT_FALSE(result.has_value());
    return result.error();
}

TYPED_TEST(LumivorTest, PrecisionMismatchIsReportedNotThrown) {
    using T = TypeParam;
    const std::string prefix =
        std::is_same_v<T, float>
            ? "Lumivor<float> requires float32 checkpoint, but checkpoint dtype is "
            : "Lumivor<double> requires float64 checkpoint, but checkpoint dtype is ";
    // The other precision's name is refused, so a mismatch comes back as an error value rather
    // than as an exception.
    const std::string other = std::is_same_v<T, float> ? "float64" : "float32";
    EXPECT_EQ(expect_error<T>(other), prefix + other);
    // The engine's own precision name in a different case is also refused, so the dtype comparison
    // is exact and case-sensitive.
    const std::string upper = std::is_same_v<T, float> ? "FLOAT32" : "Float64";
    EXPECT_EQ(expect_error<T>(upper), prefix + upper);
    // An empty dtype leaves the message ending at the prefix, which shows that the dtype is
    // appended exactly as it was given.
    EXPECT_EQ(expect_error<T>(""), prefix);
}

TYPED_TEST(LumivorTest, ResultRefusesTheWrongAccessor) {
    using T = TypeParam;
    auto built = Lumivor<T>::from_checkpoint(make_checkpoint<T>());
    ASSERT_TRUE(built.has_value());
    // error() on a successful Result throws rather than returning an empty message.
    try {
        (void)built.error();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Result contains value");
    }
    auto checkpoint = make_checkpoint<T>();
    // "none" names neither precision, so the build fails and value() has nothing to hand out.
    checkpoint.embedding.dtype = "none";
    auto refused = Lumivor<T>::from_checkpoint(checkpoint);
    EXPECT_THROW((void)refused.value(), std::runtime_error);
}

TYPED_TEST(LumivorTest, ResultHandsItsEngineOverOnce) {
    using T = TypeParam;
    auto built = Lumivor<T>::from_checkpoint(this->two_cluster_checkpoint());
    // The query (9,0,0) is 1 from cluster 1 and 9 from cluster 0, so the moved-out engine works.
    const auto engine = built.value();
    const std::vector<T> embedding = {9, 0, 0};
    EXPECT_EQ(engine.route(embedding.data(), 3, 0.0f, {}).cluster_id, 1);

    // The engine has moved out: a second hand-over would give an engine without a backend.
    EXPECT_FALSE(built.has_value());
    // The unary plus turns each captureless lambda into a plain function pointer, so both entries
    // share one type in the initializer list.
    for (const auto& access : {+[](Result<T>& result) { (void)result.value(); },
                               +[](Result<T>& result) { (void)result.error(); }}) {
        try {
            access(built);
            ADD_FAILURE() << "expected std::runtime_error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Result value already taken");
        }
    }
}

TYPED_TEST(LumivorTest, CentresOfTheOtherPrecisionThrow) {
    using T = TypeParam;
    using Other = std::conditional_t<std::is_same_v<T, float>, double, float>;
    auto checkpoint = make_checkpoint<T>();
    // The embedding dtype still matches T and only the centres hold the other precision;
    // from_checkpoint lets the variant's bad_variant_access escape instead of returning an error.
    checkpoint.cluster_centers = Matrix<Other>(2, 3);
    EXPECT_THROW(Lumivor<T>::from_checkpoint(checkpoint), std::bad_variant_access);
}

TYPED_TEST(LumivorTest, DescribesItself) {
    using T = TypeParam;
    const auto engine = this->engine();
    EXPECT_EQ(engine.n_clusters(), 2);
    EXPECT_EQ(engine.embedding_dim(), 3);
    EXPECT_EQ(Lumivor<T>::dtype(), (std::is_same_v<T, float> ? "float32" : "float64"));
    // Supported models come back in checkpoint order, not in any ranked order.
    EXPECT_EQ(engine.get_supported_models(),
              (std::vector<std::string>{"openai/gpt-4", "anthropic/claude", "meta/llama"}));
}

TYPED_TEST(LumivorTest, RoutesToTheNearestClusterAndRanksModels) {
    using T = TypeParam;
    const auto engine = this->engine();
    // (7,4,0) is sqrt(9+16) = 5 from (10,0,0) and sqrt(65), about 8.06, from the origin, so
    // cluster 1 wins with an exact distance of 5 in either precision.
    const std::vector<T> near_second = {7, 4, 0};

    // At a cost bias of 0 only error rates count (0.1, 0.2, 0.3). The alternatives are the
    // runners-up in rank order, without the selected model.
    const auto quality = engine.route(near_second.data(), 3, 0.0f, {});
    EXPECT_EQ(quality.cluster_id, 1);
    EXPECT_EQ(quality.cluster_distance, T(5));
    EXPECT_EQ(quality.selected_model, "openai/gpt-4");
    EXPECT_EQ(quality.alternatives, (std::vector<std::string>{"anthropic/claude", "meta/llama"}));

    // At a cost bias of 1 the cheapest model leads, and gpt-4's top price now outweighs its lower
    // error rate, so it drops to last.
    const auto cheapest = engine.route(near_second.data(), 3, 1.0f, {});
    EXPECT_EQ(cheapest.selected_model, "meta/llama");
    EXPECT_EQ(cheapest.alternatives,
              (std::vector<std::string>{"anthropic/claude", "openai/gpt-4"}));
}

TYPED_TEST(LumivorTest, FilterNarrowsTheCandidates) {
    using T = TypeParam;
    const auto engine = this->engine();
    const std::vector<T> origin = {0, 0, 0};

    // A filter with one model leaves no alternatives.
    const auto single = engine.route(origin.data(), 3, 0.5f, {"meta/llama"});
    EXPECT_EQ(single.selected_model, "meta/llama");
    EXPECT_TRUE(single.alternatives.empty());

    // A filter that matches nothing still routes: the cluster id and distance are filled in, and
    // the model is an empty string rather than an error.
    const auto none = engine.route(origin.data(), 3, 0.5f, {"nobody/none"});
    EXPECT_EQ(none.selected_model, "");
    EXPECT_TRUE(none.alternatives.empty());
    EXPECT_EQ(none.cluster_id, 0);
    EXPECT_EQ(none.cluster_distance, T(0));

    // Filtering a query does not shrink the engine's model list.
    EXPECT_EQ(engine.get_supported_models().size(), 3u);
}

TYPED_TEST(LumivorTest, WrongLengthNamesBothDimensions) {
    using T = TypeParam;
    const auto engine = this->engine();
    const std::vector<T> embedding(4, T(0));
    // Both a shorter and a longer length are refused; the message gives the engine's dimension
    // first and the length it was passed second.
    for (const std::uint64_t length : {2u, 4u}) {
        try {
            engine.route(embedding.data(), length, 0.5f, {});
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "dimension mismatch: 3 vs " + std::to_string(length));
        }
    }
}

TYPED_TEST(LumivorTest, NoValidClusterIsAnError) {
    using T = TypeParam;
    const auto engine = this->engine();
    // A NaN coordinate makes the distance to every centre NaN, so no cluster can be chosen.
    const std::vector<T> with_nan = {0, std::numeric_limits<T>::quiet_NaN(), 0};
    try {
        engine.route(with_nan.data(), 3, 0.5f, {});
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no valid cluster");
    }

    // A checkpoint with zero centre rows still builds and reports no clusters, but any route then
    // fails.
    auto no_rows = make_checkpoint<T>(2, 3);
    no_rows.cluster_centers = Matrix<T>(0, 3);
    const auto empty = this->engine(no_rows);
    EXPECT_EQ(empty.n_clusters(), 0);
    const std::vector<T> origin = {0, 0, 0};
    EXPECT_THROW(empty.route(origin.data(), 3, 0.5f, {}), std::runtime_error);
}

TYPED_TEST(LumivorTest, ScorerErrorsPassThrough) {
    using T = TypeParam;
    auto checkpoint = this->two_cluster_checkpoint();
    // Claude keeps only its rate for cluster 0, so ranking cluster 1 fails while cluster 0 still
    // ranks all three models.
    checkpoint.models[1].error_rates.resize(1);
    const auto engine = this->engine(checkpoint);
    const std::vector<T> near_second = {9, 0, 0};
    try {
        engine.route(near_second.data(), 3, 0.5f, {});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(),
            "cluster_id 1 is out of bounds for model 'anthropic/claude' which has 1 error rates");
    }
    const std::vector<T> origin = {0, 0, 0};
    // Routing to cluster 0 at the origin ranks all three models, leaving two alternatives.
    EXPECT_EQ(engine.route(origin.data(), 3, 0.5f, {}).alternatives.size(), 2u);

    // A batch ranks each cluster once, when a row first lands in it: rows of the good cluster
    // route, the first row of the other fails as route() does, and a filter without the short
    // model avoids the failure.
    const std::vector<T> block = {0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0};
    // The first two rows both sit at the origin, so only cluster 0 is ever ranked.
    EXPECT_EQ(engine.route_batch(block.data(), 2, 3, 0.5f, {}).size(), 2u);
    try {
        // Row 2 lands in cluster 1, and the whole call throws the scorer's message unchanged.
        engine.route_batch(block.data(), 4, 3, 0.5f, {});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(),
            "cluster_id 1 is out of bounds for model 'anthropic/claude' which has 1 error rates");
    }
    // With only gpt-4 allowed, claude's short rate list is never read, so all four rows route.
    const auto filtered = engine.route_batch(block.data(), 4, 3, 0.5f, {"openai/gpt-4"});
    ASSERT_EQ(filtered.size(), 4u);
    EXPECT_EQ(filtered[2].cluster_id, 1);
    EXPECT_EQ(filtered[3].selected_model, "openai/gpt-4");
}

TYPED_TEST(LumivorTest, EngineKeepsItsOwnCopyOfTheCheckpoint) {
    using T = TypeParam;
    auto checkpoint = this->two_cluster_checkpoint();
    const auto engine = this->engine(checkpoint);
    // Edits to the caller's checkpoint must not reach the engine: with the centre moved to
    // (-10,0,0) and no models, the same query would land in cluster 0 with nothing to select.
    centers_of<T>(checkpoint).data[3] = T(-10);
    checkpoint.models.clear();
    const std::vector<T> query = {9, 0, 0};
    const auto result = engine.route(query.data(), 3, 0.0f, {});
    EXPECT_EQ(result.cluster_id, 1);
    EXPECT_EQ(result.selected_model, "openai/gpt-4");
}

TYPED_TEST(LumivorTest, BatchEqualsRowByRowRoute) {
    using T = TypeParam;
    // A fixed seed gives the same 64 rows on every run, and a spread of 6 is comparable to the gap
    // of 10 between the centres.
    std::mt19937 generator(7);
    std::normal_distribution<T> normal(T(0), T(6));
    const auto engine = this->engine();
    constexpr std::uint64_t rows = 64;
    std::vector<T> block(rows * 3);
    for (T& value : block) {
        value = normal(generator);
    }
    // The filter lists models in a non-checkpoint order and leaves out claude.
    const std::vector<std::string> filter = {"meta/llama", "openai/gpt-4"};
    const auto batch = engine.route_batch(block.data(), rows, 3, 0.7f, filter);
    ASSERT_EQ(batch.size(), rows);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const auto single = engine.route(block.data() + row * 3, 3, 0.7f, filter);
        EXPECT_EQ(batch[row].selected_model, single.selected_model);
        EXPECT_EQ(batch[row].alternatives, single.alternatives);
        EXPECT_EQ(batch[row].cluster_id, single.cluster_id);
        // Distances are compared exactly, so batch and single routing must compute them
        // identically.
        EXPECT_EQ(batch[row].cluster_distance, single.cluster_distance);
    }
}

TYPED_TEST(LumivorTest, BatchEdgeCases) {
    using T = TypeParam;
    const auto engine = this->engine();
    const std::vector<T> block(12, T(0));
    // No rows: nothing is checked, whatever the width.
    EXPECT_TRUE(engine.route_batch(block.data(), 0, 5, 0.5f, {}).empty());
    // A wrong width fails on the first row, even for a huge number of empty rows.
    try {
        // Rows times width is 0, so no element of the block is read. The call returns quickly only
        // because the width check fires at the first row rather than after 2^60 empty rows.
        engine.route_batch(block.data(), std::uint64_t{1} << 60, 0, 0.5f, {});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "dimension mismatch: 3 vs 0");
    }
    // The first failing row ends the batch.
    std::vector<T> with_bad_row(9, T(0));
    // Index 4 is row 1, column 1, so the middle of the three rows fails with the NaN error that
    // route() would raise.
    with_bad_row[4] = std::numeric_limits<T>::quiet_NaN();
    EXPECT_THROW(engine.route_batch(with_bad_row.data(), 3, 3, 0.5f, {}), std::runtime_error);
}

} // namespace
} // namespace lumivor
