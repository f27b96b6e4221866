/*
 * Checks the checkpoint's JSON writer. It covers the exact text for a hand-built checkpoint, the
 * output of empty and default records, raw UTF-8 strings, the library's error for invalid UTF-8,
 * round trips through from_json_string, and refusal of NaN or infinity. Tests build a
 * LumivorCheckpoint, change a few fields, and then either compare the output with expected text or
 * read it back and compare with expect_same_checkpoint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "support/checkpoint_equality.hpp"
#include "support/checkpoint_fixtures.hpp"

namespace lumivor {
namespace {

using testing::centers_of;
using testing::expect_same_checkpoint;
using testing::make_checkpoint;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Keys come out sorted at every level with two-space indentation, and floats are widened to double
// before printing: 0.1f appears as 0.10000000149011612, the exact value of that float, while 2.5f,
// 0.5f and 30.0f print exactly, with a trailing .0 when whole.
TEST(JsonWriter, WritesSortedIndentedDocumentWithWidenedFloats) {
    LumivorCheckpoint checkpoint;
    checkpoint.version = "2.0";
    checkpoint.embedding = {"e", "float32", true};
    // Positional order, as the expected text shows: n_clusters 2, random_state 7, max_iter 100,
    // n_init 3, then algorithm and normalization.
    checkpoint.clustering = {2, 7, 100, 3, "elkan", "none"};
    checkpoint.routing = {0.1f, 1.0f};
    checkpoint.models = {{"openai/gpt-4", {0.5f, 0.1f}, 30.0f, 0.25f}};
    checkpoint.metrics.n_samples = 10;
    checkpoint.metrics.cluster_sizes = std::vector<std::int32_t>{4, 6};
    checkpoint.metrics.inertia = 2.5f;
    // The data is row-major, so the first written row is [0.1, -2.0] and the second is [1.0, 0.0].
    Matrix<float> centers(2, 2);
    centers.data = {0.1f, -2.0f, 1.0f, 0.0f};
    checkpoint.cluster_centers = centers;

    EXPECT_EQ(checkpoint.to_json_string(), R"({
  "cluster_centers": [
    [
      0.10000000149011612,
      -2.0
    ],
    [
      1.0,
      0.0
    ]
  ],
  "clustering": {
    "algorithm": "elkan",
    "max_iter": 100,
    "n_clusters": 2,
    "n_init": 3,
    "normalization": "none",
    "random_state": 7
  },
  "embedding": {
    "dtype": "float32",
    "model": "e",
    "trust_remote_code": true
  },
  "metrics": {
    "cluster_sizes": [
      4,
      6
    ],
    "inertia": 2.5,
    "n_samples": 10
  },
  "models": [
    {
      "cost_per_1m_input_tokens": 30.0,
      "cost_per_1m_output_tokens": 0.25,
      "error_rates": [
        0.5,
        0.10000000149011612
      ],
      "model_id": "openai/gpt-4"
    }
  ],
  "routing": {
    "cost_bias_max": 1.0,
    "cost_bias_min": 0.10000000149011612
  },
  "version": "2.0"
})");
}

// Nothing is validated or defaulted: empty strings, empty sequences, rows without columns and
// a missing set of metrics are written as they are.
TEST(JsonWriter, WritesWhatTheRecordsHoldWithoutValidating) {
    LumivorCheckpoint checkpoint;
    // Two rows of zero columns are written as two empty arrays, so the row count survives even
    // though there are no values.
    checkpoint.cluster_centers = Matrix<double>(2, 0);
    // The empty id and empty error list are kept, and the negative zero output cost keeps its sign
    // as -0.0.
    checkpoint.models = {{"", {}, 0.0f, -0.0f}};

    EXPECT_EQ(checkpoint.to_json_string(), R"({
  "cluster_centers": [
    [],
    []
  ],
  "clustering": {
    "algorithm": "",
    "max_iter": 0,
    "n_clusters": 0,
    "n_init": 0,
    "normalization": "",
    "random_state": 0
  },
  "embedding": {
    "dtype": "",
    "model": "",
    "trust_remote_code": false
  },
  "metrics": null,
  "models": [
    {
      "cost_per_1m_input_tokens": 0.0,
      "cost_per_1m_output_tokens": -0.0,
      "error_rates": [],
      "model_id": ""
    }
  ],
  "routing": {
    "cost_bias_max": 0.0,
    "cost_bias_min": 0.0
  },
  "version": ""
})");
}

TEST(JsonWriter, WritesNonAsciiAsRawUtf8) {
    auto checkpoint = make_checkpoint<float>();
    checkpoint.models[0].model_id = "mistral/ñandú-模型-🚀";
    const std::string text = checkpoint.to_json_string();
    EXPECT_NE(text.find(R"("model_id": "mistral/ñandú-模型-🚀")"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
}

TEST(JsonWriter, InvalidUtf8IsTheLibraryTypeError) {
    // The writer lets nlohmann's type_error 316 pass through unchanged; its index counts bytes, so
    // the 0xFF after "bad" is at index 3.
    auto checkpoint = make_checkpoint<float>();
    checkpoint.models[1].model_id = "bad\xff";
    try {
        checkpoint.to_json_string();
        FAIL() << "expected a type error";
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
    }
}

// The document does not record the precision the centres are held in; "dtype" decides it when
// reading, so a mismatch between the two is repaired by a round trip.
TEST(JsonWriter, SinglePrecisionCentresUnderFloat64ReadBackInDoublePrecision) {
    // std::get throws if the read centres are not Matrix<double>, and the first value must equal
    // 0.1f widened to double, not 0.1, because that widened value is what the text holds.
    auto checkpoint = make_checkpoint<float>(1, 2);
    checkpoint.embedding.dtype = "float64";
    centers_of<float>(checkpoint).data = {0.1f, -3.0f};

    const auto read = LumivorCheckpoint::from_json_string(checkpoint.to_json_string());
    const auto& centers = std::get<Matrix<double>>(read.cluster_centers);
    EXPECT_EQ(centers.data, (std::vector<double>{static_cast<double>(0.1f), -3.0}));
}

// Values chosen so that a lossy step anywhere (float to text, text to float, double to float)
// changes at least one bit.
template <typename T>
void fill_centers(LumivorCheckpoint& checkpoint) {
    auto& centers = centers_of<T>(checkpoint);
    for (std::size_t i = 0; i < centers.data.size(); ++i) {
        // For i = 0, 1 and 3 this gives -2/3, -1/3 and 1/3, none of them exact in binary, while i
        // = 2 gives exactly 0.
        centers.data[i] = static_cast<T>(i + 1) / T{3} - T{1};
    }
}

LumivorCheckpoint single_precision_with_every_metric() {
    // 3x4 float centres with every metric set; the third error rate, 1/3, and the inertia,
    // 98765.4321f, are values a float holds only approximately.
    auto c = make_checkpoint<float>(3, 4);
    fill_centers<float>(c);
    c.routing = {0.1f, 0.9f};
    c.models[1].error_rates = {0.7f, 1.0f / 3.0f, 0.0f};
    c.metrics = {1234, std::vector<std::int32_t>{1000, 200, 34}, 0.42f, 98765.4321f};
    return c;
}

LumivorCheckpoint double_precision_without_metrics() {
    // Ten double centres, the first four replaced by negative zero, the largest finite double, the
    // smallest subnormal and a tiny normal value; the other six keep their fill_centers values.
    auto c = make_checkpoint<double>(2, 5);
    fill_centers<double>(c);
    auto& data = centers_of<double>(c).data;
    data[0] = -0.0;
    data[1] = std::numeric_limits<double>::max();
    data[2] = std::numeric_limits<double>::denorm_min();
    data[3] = 1e-300;
    return c;
}

LumivorCheckpoint non_ascii_strings() {
    auto c = make_checkpoint<float>(1, 1);
    c.version = "";
    c.embedding.model = "modèle-d'intégration";
    c.clustering.algorithm = "k-平均";
    c.models[2].model_id = "mistral/ñandú-模型-🚀";
    return c;
}

LumivorCheckpoint extreme_values() {
    using limits = std::numeric_limits<float>;
    // Float extremes: largest finite, smallest subnormal, negated smallest normal and negative
    // zero as centres, both int32 bounds, biases of minus and plus 1e30, the float just below 1.0
    // as an error rate, and an empty but present cluster_sizes.
    auto c = make_checkpoint<float>(2, 2);
    centers_of<float>(c).data = {limits::max(), limits::denorm_min(), -limits::min(), -0.0f};
    c.embedding.trust_remote_code = true;
    c.clustering.random_state = std::numeric_limits<std::int32_t>::min();
    c.clustering.max_iter = std::numeric_limits<std::int32_t>::max();
    c.routing = {-1e30f, 1e30f};
    c.models[0].cost_per_1m_input_tokens = -0.0f;
    c.models[0].cost_per_1m_output_tokens = limits::max();
    c.models[1].error_rates = {limits::denorm_min(), std::nextafter(1.0f, 0.0f)};
    c.metrics.cluster_sizes = std::vector<std::int32_t>{};
    c.metrics.silhouette_score = -1.0f;
    return c;
}

struct RoundTripCase {
    std::string name;
    LumivorCheckpoint (*make)();
};

// gtest calls this to print the parameter in messages, so it shows the case name instead of raw
// bytes.
void PrintTo(const RoundTripCase& round_trip, std::ostream* out) {
    *out << round_trip.name;
}

class JsonRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Besides matching field by field, writing the read-back checkpoint must reproduce the first text
// exactly, so reading loses nothing the writer puts out.
TEST_P(JsonRoundTrip, ReadsBackTheSameCheckpoint) {
    const LumivorCheckpoint original = GetParam().make();
    const std::string text = original.to_json_string();
    const auto read = LumivorCheckpoint::from_json_string(text);
    expect_same_checkpoint(original, read);
    EXPECT_EQ(read.to_json_string(), text);
}

INSTANTIATE_TEST_SUITE_P(JsonWriter, JsonRoundTrip,
                         ::testing::Values(RoundTripCase{"single_precision_with_every_metric",
                                                         single_precision_with_every_metric},
                                           RoundTripCase{"double_precision_without_metrics",
                                                         double_precision_without_metrics},
                                           RoundTripCase{"non_ascii_strings", non_ascii_strings},
                                           RoundTripCase{"extreme_values", extreme_values}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return info.param.name;
                         });

// A value that JSON cannot spell makes the writer refuse the whole checkpoint, naming the field.
struct NonFiniteCase {
    // Puts a NaN or infinity into one field of a valid checkpoint; field is the path the error
    // message must end with.
    std::function<void(LumivorCheckpoint&)> change;
    std::string field;
};

void PrintTo(const NonFiniteCase& non_finite, std::ostream* out) {
    *out << non_finite.field;
}

class JsonNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(JsonNonFinite, RefusesToWriteIt) {
    // 2x3 float centres; both metrics get finite values first, so only what the case changes is
    // non-finite.
    auto checkpoint = make_checkpoint<float>(2, 3);
    checkpoint.metrics.silhouette_score = 0.5f;
    checkpoint.metrics.inertia = 10.0f;
    GetParam().change(checkpoint);
    try {
        checkpoint.to_json_string();
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot write non-finite value to JSON: " + GetParam().field);
    }
}

INSTANTIATE_TEST_SUITE_P(
    JsonWriter, JsonNonFinite,
    ::testing::Values(
        NonFiniteCase{[](auto& c) { c.routing.cost_bias_min = nan_value; },
                      "routing.cost_bias_min"},
        NonFiniteCase{[](auto& c) { c.routing.cost_bias_max = -infinity; },
                      "routing.cost_bias_max"},
        NonFiniteCase{[](auto& c) { c.models[1].cost_per_1m_input_tokens = infinity; },
                      "models[1].cost_per_1m_input_tokens"},
        NonFiniteCase{[](auto& c) { c.models[2].cost_per_1m_output_tokens = -nan_value; },
                      "models[2].cost_per_1m_output_tokens"},
        NonFiniteCase{[](auto& c) { c.models[0].error_rates[1] = nan_value; },
                      "models[0].error_rates[1]"},
        NonFiniteCase{[](auto& c) { c.metrics.silhouette_score = -infinity; },
                      "metrics.silhouette_score"},
        NonFiniteCase{[](auto& c) { c.metrics.inertia = infinity; }, "metrics.inertia"},
        NonFiniteCase{[](auto& c) { centers_of<float>(c).data[5] = nan_value; },
                      "cluster_centers[1][2]"},
        NonFiniteCase{[](auto& c) {
                          // A fresh 2x3 double matrix replaces the float one, and index 1 is
                          // reported as row 1 / 3 = 0, column 1 % 3 = 1; in the same way, index 5
                          // in the float case above becomes row 1, column 2.
                          Matrix<double> centers(2, 3);
                          centers.data[1] = -std::numeric_limits<double>::infinity();
                          c.cluster_centers = centers;
                      },
                      "cluster_centers[0][1]"},
        NonFiniteCase{[](auto& c) {
                          // With a NaN in the centres and an infinity in a model's error rate, the
                          // message names the model field, so models are checked before the
                          // centres even though cluster_centers is written first.
                          centers_of<float>(c).data[0] = nan_value;
                          c.models[2].error_rates[0] = infinity;
                      },
                      "models[2].error_rates[0]"}));

} // namespace
} // namespace lumivor
