/*
 * Tests ModelScorer::rank on small model sets built with the helpers below, calling set_models and
 * set_cost_bias_range before each rank. With a cost-bias range of 0 to 1, the expected numbers fit
 * a score of error rate plus cost bias times a normalised price. That price is scaled between the
 * cheapest and dearest finite prices of all models, and results sort ascending with ties kept in
 * checkpoint order and NaN scores last. A filter picks the candidates but leaves the price
 * normalisation over all models. Further cases cover cost biases outside 0 to 1, non-finite
 * prices, empty model sets, and errors for a negative cluster or for a model without a rate at
 * that cluster index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/routing/model_scorer.hpp"
#include "support/case_name.hpp"

namespace lumivor {
namespace {

// Builds one model with an id, one error rate per cluster index, and an input and output cost.
ModelFeatures model(std::string id, std::vector<float> error_rates, float input_cost,
                    float output_cost) {
    return ModelFeatures{std::move(id), std::move(error_rates), input_cost, output_cost};
}

std::string numbered_id(int i) {
    std::string id = "m";
    id += std::to_string(i);
    return id;
}

// Reduces a ranking to its model ids in rank order, so whole orders can be compared at once.
std::vector<std::string> ids(const std::vector<ModelScore>& ranked) {
    std::vector<std::string> out;
    for (const auto& entry : ranked) {
        out.push_back(entry.model_id);
    }
    return out;
}

// A (error 0.1, price 2) against B (error 0.3, price 0) with cost weights from 0 to 1.
ModelScorer worked_example() {
    ModelScorer scorer;
    // A's normalised cost is (2-0)/(2-0) = 1 and B's is 0, so A scores 0.1 + bias and B scores 0.3
    // at every bias.
    scorer.set_models({model("A", {0.1f}, 2.0f, 2.0f), model("B", {0.3f}, 0.0f, 0.0f)});
    scorer.set_cost_bias_range(0.0f, 1.0f);
    return scorer;
}

TEST(ModelScorer, CostBiasMovesTheCheaperModelUp) {
    const auto scorer = worked_example();

    const auto quality = scorer.rank(0, 0.0f, {});
    ASSERT_EQ(ids(quality), (std::vector<std::string>{"A", "B"}));
    EXPECT_FLOAT_EQ(quality[0].score, 0.1f);
    // cost reports A's price of 2, while normalized_cost is its position in the 0 to 2 price span.
    EXPECT_EQ(quality[0].normalized_cost, 1.0f);
    EXPECT_EQ(quality[0].cost, 2.0f);
    EXPECT_EQ(quality[0].error_rate, 0.1f);
    EXPECT_EQ(quality[0].accuracy, 1.0f - 0.1f);
    EXPECT_EQ(quality[1].normalized_cost, 0.0f);

    // At a bias of 0.5, A rises to 0.6 and falls behind B at 0.3.
    const auto balanced = scorer.rank(0, 0.5f, {});
    ASSERT_EQ(ids(balanced), (std::vector<std::string>{"B", "A"}));
    EXPECT_FLOAT_EQ(balanced[1].score, 0.6f);

    // At a bias of 1, A scores 1.1 against B's unchanged 0.3.
    const auto cheapest = scorer.rank(0, 1.0f, {});
    ASSERT_EQ(ids(cheapest), (std::vector<std::string>{"B", "A"}));
    EXPECT_FLOAT_EQ(cheapest[1].score, 1.1f);
}

// A model whose price is not finite, placed anywhere among the worked example's two.
struct UnpricedCase {
    // Case suffix, printed by PrintTo and used for the instance name.
    std::string name;
    float price;
    // Index in the two-model list at which X is inserted, from 0 to 2.
    std::size_t position;
};

// Prints only the name, so failure output shows the case instead of the struct's raw bytes.
void PrintTo(const UnpricedCase& row, std::ostream* out) {
    *out << row.name;
}

class UnpricedModel : public ::testing::TestWithParam<UnpricedCase> {};

TEST_P(UnpricedModel, LeavesThePriceScaleOfTheOthers) {
    std::vector<ModelFeatures> models{model("A", {0.1f}, 2.0f, 2.0f),
                                      model("B", {0.3f}, 0.0f, 0.0f)};
    const auto& [name, price, position] = GetParam();
    // X has an error rate of 0 and would lead on quality alone, so its last place can only come
    // from its price.
    models.insert(models.begin() + static_cast<std::ptrdiff_t>(position),
                  model("X", {0.0f}, price, price));
    ModelScorer scorer;
    scorer.set_models(models);
    scorer.set_cost_bias_range(0.0f, 1.0f);

    // As in the worked example, a cost bias of 0.5 puts B before A; X ranks last.
    const auto ranked = scorer.rank(0, 0.5f, {});
    ASSERT_EQ(ids(ranked), (std::vector<std::string>{"B", "A", "X"}));
    // A and B keep normalised costs of 0 and 1, so X's price stayed out of the minimum and maximum
    // wherever it sat, including first.
    EXPECT_EQ(ranked[0].normalized_cost, 0.0f);
    EXPECT_EQ(ranked[1].normalized_cost, 1.0f);
    EXPECT_FLOAT_EQ(ranked[1].score, 0.6f);
    // A NaN price gives a NaN score and an infinite one does not; either way X ranks last.
    EXPECT_EQ(std::isnan(ranked[2].score), std::isnan(price));
}

const float nan_price = std::numeric_limits<float>::quiet_NaN();
const float infinite_price = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(ModelScorer, UnpricedModel,
                         ::testing::Values(UnpricedCase{"NaNFirst", nan_price, 0},
                                           UnpricedCase{"NaNBetween", nan_price, 1},
                                           UnpricedCase{"NaNLast", nan_price, 2},
                                           UnpricedCase{"InfinityFirst", infinite_price, 0},
                                           UnpricedCase{"InfinityLast", infinite_price, 2}),
                         testing::CaseName{});

TEST(ModelScorer, EqualScoresKeepCheckpointOrder) {
    // At a cost bias of 0.2 both scores round to the same single-precision value.
    const auto ranked = worked_example().rank(0, 0.2f, {});
    ASSERT_EQ(ranked.size(), 2u);
    // The two equal scores leave only the sort's stability to decide their order.
    EXPECT_EQ(ranked[0].score, ranked[1].score);
    EXPECT_EQ(ids(ranked), (std::vector<std::string>{"A", "B"}));
}

TEST(ModelScorer, CostBiasExtrapolatesOutsideTheUnitRange) {
    const auto ranked = worked_example().rank(0, 2.0f, {});
    // A weight of 2 puts A at 0.1 + 2 * 1.
    EXPECT_FLOAT_EQ(ranked[1].score, 2.1f);
    // A negative bias rewards price: A scores 0.1 - 1 = -0.9 and leads B at 0.3.
    const auto reversed = worked_example().rank(0, -1.0f, {});
    EXPECT_EQ(reversed[0].model_id, "A");
    EXPECT_FLOAT_EQ(reversed[0].score, -0.9f);
}

TEST(ModelScorer, EqualPricesRankByErrorRateAlone) {
    ModelScorer scorer;
    // x and y differ in both input and output cost, yet y scores its bare error rate of 0.2 at
    // every bias, so its normalised cost stays 0.
    scorer.set_models({model("x", {0.5f}, 1.0f, 3.0f), model("y", {0.2f}, 2.0f, 2.0f)});
    scorer.set_cost_bias_range(0.0f, 10.0f);
    for (const float bias : {0.0f, 0.5f, 1.0f}) {
        const auto ranked = scorer.rank(0, bias, {});
        EXPECT_EQ(ids(ranked), (std::vector<std::string>{"y", "x"}));
        EXPECT_EQ(ranked[0].normalized_cost, 0.0f);
        EXPECT_EQ(ranked[0].score, 0.2f);
    }
}

TEST(ModelScorer, FilterChoosesCandidatesButNotTheirScores) {
    ModelScorer scorer;
    // Prices of 0, 5 and 10 normalise to 0, 0.5 and 1, so at a bias of 0.5 the scores are 0.4,
    // 0.45 and 0.6.
    scorer.set_models({model("cheap", {0.4f}, 0.0f, 0.0f), model("mid", {0.2f}, 5.0f, 5.0f),
                       model("dear", {0.1f}, 10.0f, 10.0f)});
    scorer.set_cost_bias_range(0.0f, 1.0f);

    const auto all = scorer.rank(0, 0.5f, {});
    ASSERT_EQ(ids(all), (std::vector<std::string>{"cheap", "mid", "dear"}));
    // Listing every model in another order changes nothing, because output follows score and not
    // filter order.
    EXPECT_EQ(ids(all), ids(scorer.rank(0, 0.5f, {"dear", "mid", "cheap"})));

    // The duplicate "dear" yields one entry, and the unknown id is ignored.
    const auto two = scorer.rank(0, 0.5f, {"dear", "mid", "dear", "unknown"});
    ASSERT_EQ(ids(two), (std::vector<std::string>{"mid", "dear"}));
    // Prices stay normalised over all models: "mid" sits halfway even without "cheap".
    EXPECT_EQ(two[0].normalized_cost, 0.5f);
    EXPECT_EQ(two[0].score, all[1].score);

    EXPECT_EQ(ids(scorer.rank(0, 0.5f, {"cheap"})), (std::vector<std::string>{"cheap"}));
    // A filter matching no model gives an empty ranking, not an error.
    EXPECT_TRUE(scorer.rank(0, 0.5f, {"unknown"}).empty());
}

TEST(ModelScorer, NegativeClusterIsRejected) {
    try {
        worked_example().rank(-3, 0.5f, {});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "cluster_id must be non-negative, got -3");
    }
}

TEST(ModelScorer, FirstCandidateWithoutTheClusterRateIsReported) {
    ModelScorer scorer;
    // full has rates for clusters 0 to 2, short/one only for cluster 0, and short/two none at all.
    scorer.set_models({model("full", {0.1f, 0.2f, 0.3f}, 1.0f, 1.0f),
                       model("short/one", {0.1f}, 1.0f, 1.0f), model("short/two", {}, 1.0f, 1.0f)});
    scorer.set_cost_bias_range(0.0f, 1.0f);
    // Cluster 0 is in range for both filtered models, so no error is raised.
    EXPECT_EQ(scorer.rank(0, 0.5f, {"full", "short/one"}).size(), 2u);
    try {
        // Both short models lack cluster 2; the message names short/one, the first of them in
        // checkpoint order.
        scorer.rank(2, 0.5f, {});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "cluster_id 2 is out of bounds for model 'short/one' which has 1 error rates");
    }
    // A filter that leaves the short models out avoids the error.
    EXPECT_EQ(ids(scorer.rank(2, 0.5f, {"full"})), (std::vector<std::string>{"full"}));
}

TEST(ModelScorer, WithoutModelsThePriceRangeKeepsItsInitialValues) {
    ModelScorer scorer;
    // With no models there are no prices to set the span from, yet ranking still returns empty
    // instead of failing.
    scorer.set_models({});
    scorer.set_cost_bias_range(0.0f, 1.0f);
    EXPECT_TRUE(scorer.rank(0, 0.5f, {}).empty());
}

// More candidates than an insertion sort handles, so the sort's own algorithm is exercised.
TEST(ModelScorer, NaNScoresRankLastAndTiesKeepCheckpointOrder) {
    constexpr int count = 100;
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    std::vector<ModelFeatures> models;
    for (int i = 0; i < count; ++i) {
        // Every third model has a NaN error rate; the others share four distinct rates.
        const float rate = i % 3 == 0 ? nan_value : 0.1f * static_cast<float>(i % 4);
        // Every price is 1, so cost adds nothing between models and the order follows error rate
        // alone.
        models.push_back(model(numbered_id(i), {rate}, 1.0f, 1.0f));
    }
    ModelScorer scorer;
    scorer.set_models(models);
    scorer.set_cost_bias_range(0.0f, 1.0f);

    const auto ranked = scorer.rank(0, 0.5f, {});
    ASSERT_EQ(ranked.size(), static_cast<std::size_t>(count));
    std::vector<std::string> expected;
    // Expected order: non-NaN models grouped by ascending rate, each group in index order,
    // followed by every NaN model in index order.
    for (const float rate : {0.0f, 0.1f, 0.2f, 0.3f}) {
        for (int i = 0; i < count; ++i) {
            if (i % 3 != 0 && models[i].error_rates[0] == rate) {
                expected.push_back(models[i].model_id);
            }
        }
    }
    for (int i = 0; i < count; i += 3) {
        expected.push_back(models[i].model_id);
    }
    EXPECT_EQ(ids(ranked), expected);
}

TEST(ModelScorer, NaNCostBiasGivesCheckpointOrder) {
    ModelScorer scorer;
    std::vector<ModelFeatures> models;
    for (int i = 0; i < 40; ++i) {
        // Error rates fall as i rises, so at a cost bias of 0 the ranked order would be reversed
        // from the checkpoint order.
        models.push_back(model(numbered_id(i), {0.01f * static_cast<float>(40 - i)},
                               static_cast<float>(i), 1.0f));
    }
    scorer.set_models(models);
    scorer.set_cost_bias_range(0.0f, 1.0f);
    // The cheapest model has a normalised cost of 0, but 0 times NaN is still NaN.
    const auto ranked = scorer.rank(0, std::numeric_limits<float>::quiet_NaN(), {});
    ASSERT_EQ(ranked.size(), models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Every score is NaN, so the stable sort leaves the models exactly as they were given.
        EXPECT_TRUE(std::isnan(ranked[i].score));
        EXPECT_EQ(ranked[i].model_id, models[i].model_id);
    }
}

} // namespace
} // namespace lumivor
