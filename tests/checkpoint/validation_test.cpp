/*
 * Checks that validate throws std::invalid_argument naming the first broken rule, in a fixed
 * order: cluster count, dtype, centre element type, centre rows, column count, models present,
 * then for each model in index order its error-rate count, each rate's range and the two costs.
 * Cases that break two rules show which one is reported, and the last tests show values that
 * validate lets through.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/checkpoint/checkpoint.hpp"
#include "support/case_name.hpp"
#include "support/checkpoint_fixtures.hpp"

namespace lumivor {
namespace {

using testing::make_checkpoint;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

struct RuleCase {
    std::string name;
    std::function<void(LumivorCheckpoint&)> change;
    // Compared with what() in full, so wording and number formatting must match exactly.
    std::string message;
};

void PrintTo(const RuleCase& rule, std::ostream* out) {
    *out << rule.name;
}

// Each case breaks a valid 3-cluster, 2-column float32 checkpoint with three models.
class ValidationRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRule, ReportsTheFirstBrokenRule) {
    auto checkpoint = make_checkpoint<float>(3, 2);
    GetParam().change(checkpoint);
    // Any other exception type escapes the catch and fails the test; returning normally reaches
    // FAIL.
    try {
        checkpoint.validate();
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// dtype must match exactly, so case and trailing blanks count. Numbers print in shortest form
// (1.5, 2), NaN prints as nan or -nan, and a NaN rate fails the range check whatever its sign.
INSTANTIATE_TEST_SUITE_P(
    Validation, ValidationRule,
    ::testing::Values(
        RuleCase{"cluster count before dtype",
                 [](auto& c) {
                     // Both rules are broken; n_clusters is reported because it is checked first.
                     c.clustering.n_clusters = 0;
                     c.embedding.dtype = "float16";
                 },
                 "n_clusters must be positive, got 0"},
        RuleCase{"negative cluster count", [](auto& c) { c.clustering.n_clusters = -2; },
                 "n_clusters must be positive, got -2"},
        RuleCase{"dtype differs in case", [](auto& c) { c.embedding.dtype = "Float32"; },
                 "dtype must be 'float32' or 'float64', got 'Float32'"},
        RuleCase{"dtype with trailing blank", [](auto& c) { c.embedding.dtype = "float32 "; },
                 "dtype must be 'float32' or 'float64', got 'float32 '"},
        RuleCase{"single-precision centres before shape",
                 [](auto& c) {
                     // 2 rows against 3 clusters is also wrong, but the element type is reported
                     // first.
                     c.embedding.dtype = "float64";
                     c.cluster_centers = Matrix<float>(2, 2);
                 },
                 "Cluster centers are float32 but dtype is not 'float32'"},
        RuleCase{"double-precision centres under float32",
                 [](auto& c) { c.cluster_centers = Matrix<double>(3, 2); },
                 "Cluster centers are float64 but dtype is not 'float64'"},
        RuleCase{"too few centre rows", [](auto& c) { c.cluster_centers = Matrix<float>(2, 2); },
                 "Cluster centers rows (2) does not match n_clusters (3)"},
        RuleCase{"centres without columns",
                 [](auto& c) { c.cluster_centers = Matrix<float>(3, 0); },
                 "feature_dim must be positive, got 0"},
        RuleCase{"no models", [](auto& c) { c.models.clear(); }, "models array cannot be empty"},
        RuleCase{"error rate count, numbered from zero",
                 [](auto& c) { c.models[1].error_rates = {0.1f, 0.2f}; },
                 "Model 1 error_rates size (2) does not match n_clusters (3)"},
        RuleCase{"error rate above one",
                 [](auto& c) { c.models[0].error_rates = {0.2f, 1.5f, 0.1f}; },
                 "Model 0 error_rate[1] (1.5) must be in range [0.0, 1.0]"},
        RuleCase{"error rate below zero", [](auto& c) { c.models[2].error_rates[2] = -0.1f; },
                 "Model 2 error_rate[2] (-0.1) must be in range [0.0, 1.0]"},
        RuleCase{"NaN error rate", [](auto& c) { c.models[0].error_rates[0] = nan_value; },
                 "Model 0 error_rate[0] (nan) must be in range [0.0, 1.0]"},
        RuleCase{"negative NaN error rate",
                 [](auto& c) { c.models[0].error_rates[0] = -nan_value; },
                 "Model 0 error_rate[0] (-nan) must be in range [0.0, 1.0]"},
        RuleCase{"negative input cost",
                 [](auto& c) { c.models[0].cost_per_1m_input_tokens = -0.5f; },
                 "Model 0 cost_per_1m_input_tokens (-0.5) must be non-negative"},
        RuleCase{"negative infinite output cost",
                 [](auto& c) { c.models[2].cost_per_1m_output_tokens = -infinity; },
                 "Model 2 cost_per_1m_output_tokens (-inf) must be non-negative"},
        RuleCase{"error rate before cost within a model",
                 [](auto& c) {
                     // Within one model the error rates are checked before the costs.
                     c.models[1].cost_per_1m_input_tokens = -1.0f;
                     c.models[1].error_rates[0] = 2.0f;
                 },
                 "Model 1 error_rate[0] (2) must be in range [0.0, 1.0]"},
        RuleCase{"earlier model first",
                 [](auto& c) {
                     // Model 1's missing rates would also fail, but model 0 is checked first, down
                     // to its costs.
                     c.models[0].cost_per_1m_output_tokens = -3.0f;
                     c.models[1].error_rates.clear();
                 },
                 "Model 0 cost_per_1m_output_tokens (-3) must be non-negative"}),
    testing::CaseName{});

TEST(Validation, AcceptsBoundaryAndUncheckedValues) {
    auto checkpoint = make_checkpoint<float>(3, 2);
    // 0, 1 and -0.0 all lie within the closed range [0, 1].
    checkpoint.models[0].error_rates = {0.0f, 1.0f, -0.0f};
    // Costs are only checked for being negative: NaN and infinity pass, and -0.0 does not count as
    // negative.
    checkpoint.models[1].cost_per_1m_input_tokens = nan_value;
    checkpoint.models[1].cost_per_1m_output_tokens = infinity;
    checkpoint.models[2].cost_per_1m_input_tokens = -0.0f;
    // Routing bounds, version and cluster_sizes are not checked, so min above max, an empty
    // version and a negative size all pass.
    checkpoint.routing = {2.0f, -1.0f};
    checkpoint.version.clear();
    checkpoint.metrics.cluster_sizes = std::vector<std::int32_t>{-5};
    EXPECT_NO_THROW(checkpoint.validate());
}

TEST(Validation, AcceptsDoublePrecisionCheckpoint) {
    // make_checkpoint<double> gives double centres with a dtype that validate accepts for them.
    EXPECT_NO_THROW(make_checkpoint<double>(4, 5).validate());
}

} // namespace
} // namespace lumivor
