/*
 * Checks the plain accessors and defaults of ModelFeatures and LumivorCheckpoint, and that copying
 * a checkpoint shares no storage with the original.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/checkpoint/checkpoint.hpp"
#include "support/checkpoint_fixtures.hpp"

namespace lumivor {
namespace {

struct ModelIdCase {
    std::string model_id;
    std::string provider;
    std::string model_name;
};

class ModelIdSplit : public ::testing::TestWithParam<ModelIdCase> {};

TEST_P(ModelIdSplit, SplitsAtTheFirstSlash) {
    ModelFeatures model;
    model.model_id = GetParam().model_id;
    EXPECT_EQ(model.provider(), GetParam().provider);
    EXPECT_EQ(model.model_name(), GetParam().model_name);
}

// Splits at the first slash only: "a/b/c" gives a and b/c; with no slash the provider is empty and
// the whole id is the name; a leading or trailing slash leaves that side empty.
INSTANTIATE_TEST_SUITE_P(Records, ModelIdSplit,
                         ::testing::Values(ModelIdCase{"openai/gpt-4", "openai", "gpt-4"},
                                           ModelIdCase{"a/b/c", "a", "b/c"},
                                           ModelIdCase{"gpt-4", "", "gpt-4"},
                                           ModelIdCase{"/x", "", "x"}, ModelIdCase{"x/", "x", ""},
                                           ModelIdCase{"", "", ""}));

TEST(Records, AverageCostIsTheMeanOfBothPrices) {
    ModelFeatures model;
    model.cost_per_1m_input_tokens = 1.0f;
    model.cost_per_1m_output_tokens = 3.0f;
    // The mean (1 + 3) / 2 = 2 is exact in float, so an exact comparison holds.
    EXPECT_EQ(model.cost_per_1m_tokens(), 2.0f);
}

TEST(Records, SilhouetteScoreFallsBackOnlyWhenAbsent) {
    LumivorCheckpoint checkpoint;
    // Unset gives -1, while a stored 0 or -1 is returned as stored, so a result of -1 alone cannot
    // tell unset from set.
    EXPECT_EQ(checkpoint.silhouette_score(), -1.0f);
    checkpoint.metrics.silhouette_score = 0.0f;
    EXPECT_EQ(checkpoint.silhouette_score(), 0.0f);
    checkpoint.metrics.silhouette_score = -1.0f;
    EXPECT_EQ(checkpoint.silhouette_score(), -1.0f);
}

TEST(Records, DefaultCheckpointIsEmptySinglePrecision) {
    const LumivorCheckpoint checkpoint;
    EXPECT_TRUE(checkpoint.version.empty());
    // ASSERT stops here if another alternative is held, before the shape checks read the matrix.
    ASSERT_TRUE(std::holds_alternative<Matrix<float>>(checkpoint.cluster_centers));
    EXPECT_EQ(checkpoint.n_clusters(), 0);
    EXPECT_EQ(checkpoint.feature_dim(), 0);
    EXPECT_TRUE(checkpoint.models.empty());
    EXPECT_FALSE(checkpoint.metrics.n_samples.has_value());
    EXPECT_FALSE(checkpoint.metrics.cluster_sizes.has_value());
    EXPECT_FALSE(checkpoint.metrics.silhouette_score.has_value());
    EXPECT_FALSE(checkpoint.metrics.inertia.has_value());
}

TEST(Records, ShapeComesFromTheCentreMatrixNotTheSettings) {
    auto checkpoint = testing::make_checkpoint<double>(4, 6);
    // n_clusters is set to 9, yet both accessors still report the 4 x 6 matrix's shape.
    checkpoint.clustering.n_clusters = 9;
    EXPECT_EQ(checkpoint.n_clusters(), 4);
    EXPECT_EQ(checkpoint.feature_dim(), 6);
}

TEST(Records, ConvenienceAccessorsReadTheirFields) {
    auto checkpoint = testing::make_checkpoint<float>();
    checkpoint.embedding.trust_remote_code = true;
    checkpoint.clustering.random_state = -7;
    EXPECT_EQ(checkpoint.dtype(), "float32");
    EXPECT_EQ(checkpoint.embedding_model(), "test-embedder");
    EXPECT_EQ(checkpoint.random_state(), -7);
    EXPECT_TRUE(checkpoint.allow_trust_remote_code());
}

TEST(Records, CopiesAreDeepAndIndependent) {
    auto original = testing::make_checkpoint<float>();
    // The fixture values read back below are the first centre 0.0f, the first model's first rate
    // 0.1f and the second model's id; each must be unchanged after the copy is altered.
    auto copy = original;
    testing::centers_of<float>(copy).data[0] = 5.0f;
    copy.models[0].error_rates[0] = 0.9f;
    copy.models[1].model_id = "changed";
    copy.metrics.cluster_sizes = std::vector<std::int32_t>{1, 2};
    EXPECT_EQ(testing::centers_of<float>(original).data[0], 0.0f);
    EXPECT_EQ(original.models[0].error_rates[0], 0.1f);
    EXPECT_EQ(original.models[1].model_id, "anthropic/claude");
    EXPECT_FALSE(original.metrics.cluster_sizes.has_value());
}

} // namespace
} // namespace lumivor
