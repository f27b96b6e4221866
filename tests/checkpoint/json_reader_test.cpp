/*
 * Tests LumivorCheckpoint::from_json_string: the defaults it fills in, how JSON values convert
 * into typed fields, and which exception and message each malformed document produces first. Most
 * tests start from valid_document, change one thing through a JSON pointer or a lambda, dump the
 * result back to text and read that text. The conversion table pins down truncation, wrapping to
 * 32 bits and narrowing to single precision. The fault tables pin down the order in which sections
 * are read, that the shape of cluster_centers is checked before its elements, and that validation
 * comes after every field has converted.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "support/case_name.hpp"
#include "support/checkpoint_equality.hpp"

namespace lumivor {
namespace {

using nlohmann::json;
using testing::expect_same_checkpoint;

// A valid checkpoint with two clusters of two columns and one model; the tables below each
// change one thing in it.
json valid_document() {
    // Two columns per centre row and two error rates for the one model match n_clusters, so the
    // document passes validation as is; dtype float32 makes the centres a Matrix<float>.
    return json::parse(R"({
        "version": "3.1",
        "embedding": {"model": "test-embedder", "dtype": "float32", "trust_remote_code": false},
        "clustering": {"n_clusters": 2, "random_state": 7, "max_iter": 100, "n_init": 3,
                       "algorithm": "elkan", "normalization": "none"},
        "routing": {"cost_bias_min": 0.25, "cost_bias_max": 0.75},
        "models": [{"model_id": "openai/gpt-4", "cost_per_1m_input_tokens": 30,
                    "cost_per_1m_output_tokens": 60, "error_rates": [0.1, 0.2]}],
        "cluster_centers": [[0.5, -1.0], [2.0, 0.25]]
    })");
}

TEST(JsonReader, FillsDefaultsForAbsentOptionalKeys) {
    // Only the required keys appear; routing must still be present as an object but may be empty,
    // and metrics is left out entirely.
    const auto read = LumivorCheckpoint::from_json_string(R"({
        "embedding": {"model": "e"},
        "clustering": {"n_clusters": 1},
        "routing": {},
        "models": [{"model_id": "a/b", "cost_per_1m_input_tokens": 1,
                    "cost_per_1m_output_tokens": 2, "error_rates": [0.5]}],
        "cluster_centers": [[0.25, -1]]
    })");

    // Every absent optional key takes a fixed default, and the absent metrics section leaves each
    // metric without a value.
    LumivorCheckpoint expected;
    expected.version = "2.0";
    expected.embedding = {"e", "float32", false};
    expected.clustering = {1, 42, 300, 10, "lloyd", "l2"};
    expected.routing = {0.0f, 1.0f};
    expected.models = {{"a/b", {0.5f}, 1.0f, 2.0f}};
    // Matrix(1, 2) is one row of two columns with data in row order; the integer -1 in the text
    // reads as -1.0f.
    Matrix<float> centers(1, 2);
    centers.data = {0.25f, -1.0f};
    expected.cluster_centers = centers;
    expect_same_checkpoint(expected, read);
}

TEST(JsonReader, ReadsEveryKeyAndIgnoresUnknownOnes) {
    // Unknown keys named x and extra are ignored at every level, and an empty version is kept
    // rather than replaced by the default.
    const auto read = LumivorCheckpoint::from_json_string(R"({
        "version": "", "extra": [1, 2],
        "embedding": {"model": "e", "dtype": "float64", "trust_remote_code": true, "x": null},
        "clustering": {"n_clusters": 2, "random_state": -1, "max_iter": 5, "n_init": 0,
                       "algorithm": "elkan", "normalization": "none", "x": {}},
        "routing": {"cost_bias_min": 2, "cost_bias_max": -0.5, "x": "y"},
        "models": [{"model_id": "ü/模型", "cost_per_1m_input_tokens": 0.1,
                    "cost_per_1m_output_tokens": 1e3, "error_rates": [0, 1], "x": 1},
                   {"model_id": "b", "cost_per_1m_input_tokens": 0,
                    "cost_per_1m_output_tokens": 0, "error_rates": [1, 0]}],
        "metrics": {"n_samples": 1000, "cluster_sizes": [600, 400],
                    "silhouette_score": -0.25, "inertia": 12.5, "x": false},
        "cluster_centers": [[0.1, 1e-300, -0.0], [3, -4, 5]]
    }
    )"); // whitespace may follow the document

    // Neither the reader nor validation requires cost_bias_min below cost_bias_max, a non-negative
    // random_state or a positive n_init.
    LumivorCheckpoint expected;
    expected.version = "";
    expected.embedding = {"e", "float64", true};
    expected.clustering = {2, -1, 5, 0, "elkan", "none"};
    expected.routing = {2.0f, -0.5f};
    // Non-ASCII model ids are kept unchanged, 1e3 reads as 1000, and integer rates read as floats.
    expected.models = {{"ü/模型", {0.0f, 1.0f}, 0.1f, 1000.0f}, {"b", {1.0f, 0.0f}, 0.0f, 0.0f}};
    expected.metrics = {1000, std::vector<std::int32_t>{600, 400}, -0.25f, 12.5f};
    // float64 selects Matrix<double>, which keeps 1e-300 and the sign of -0.0; three columns are
    // accepted, since only the row count is tied to n_clusters.
    Matrix<double> centers(2, 3);
    centers.data = {0.1, 1e-300, -0.0, 3.0, -4.0, 5.0};
    expected.cluster_centers = centers;
    expect_same_checkpoint(expected, read);
}

// How each JSON value converts into the field it fills.
struct ConversionCase {
    std::string name;
    std::string pointer; // where the value goes in the valid document
    json value;
    // Reads the filled member back as a double, so integer and floating-point members share one
    // comparison.
    std::function<double(const LumivorCheckpoint&)> field;
    double expected;
};

void PrintTo(const ConversionCase& conversion, std::ostream* out) {
    *out << conversion.name;
}

class JsonConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(JsonConversion, ConvertsTheValue) {
    json document = valid_document();
    // Assigning through a non-const json_pointer creates missing parents, so a /metrics/...
    // pointer adds a metrics object holding only that key.
    document[json::json_pointer(GetParam().pointer)] = GetParam().value;
    const auto read = LumivorCheckpoint::from_json_string(document.dump());
    // Exact equality is intended; each expected value is exactly representable as a double.
    EXPECT_EQ(GetParam().field(read), GetParam().expected);
}

double random_state(const LumivorCheckpoint& c) {
    // Shared accessor for the many cases that target random_state.
    return c.clustering.random_state;
}

// Worked wraps: 4294967338 is 2^32 + 42 and keeps 42; -4294967291 is -2^32 + 5 and keeps 5; 2^31
// becomes -2147483648 as a signed 32-bit value; 1e10 minus 2 × 2^32 leaves 1410065408, and -1e10
// gives its negation; 4294967298 is 2^32 + 2, so n_clusters still matches the two centre rows and
// validation passes. Fractions truncate toward zero before wrapping, booleans read as 1 and 0, and
// 0.1 narrows to the nearest float.
INSTANTIATE_TEST_SUITE_P(
    JsonReader, JsonConversion,
    ::testing::Values(
        ConversionCase{"integer fraction truncates", "/clustering/random_state", 2.9, random_state,
                       2},
        ConversionCase{"negative integer fraction truncates toward zero",
                       "/clustering/random_state", -2.9, random_state, -2},
        ConversionCase{"integer from true", "/clustering/random_state", true, random_state, 1},
        ConversionCase{"integer from false", "/clustering/n_init", false,
                       [](const auto& c) { return double(c.clustering.n_init); }, 0},
        ConversionCase{"integer keeps low 32 bits", "/clustering/random_state",
                       std::uint64_t{4294967338}, random_state, 42},
        ConversionCase{"negative integer keeps low 32 bits", "/clustering/random_state",
                       std::int64_t{-4294967291}, random_state, 5},
        ConversionCase{"2 to the 31 wraps to the lowest integer", "/clustering/max_iter",
                       std::uint64_t{2147483648},
                       [](const auto& c) { return double(c.clustering.max_iter); }, -2147483648.0},
        // Floating-point numbers keep the low 32 bits of their integer part, as integers do.
        ConversionCase{"float beyond 32 bits keeps its low 32 bits", "/clustering/random_state",
                       1e10, random_state, 1410065408},
        ConversionCase{"negative float beyond 32 bits keeps its low 32 bits",
                       "/clustering/random_state", -1e10, random_state, -1410065408},
        ConversionCase{"float fraction beyond 32 bits truncates, then wraps",
                       "/clustering/random_state", 4294967338.5, random_state, 42},
        ConversionCase{"2 to the 31 as a float wraps to the lowest integer", "/clustering/n_init",
                       2147483648.0, [](const auto& c) { return double(c.clustering.n_init); },
                       -2147483648.0},
        ConversionCase{"float beyond 64 bits has zero low bits", "/clustering/max_iter", 1e30,
                       [](const auto& c) { return double(c.clustering.max_iter); }, 0},
        ConversionCase{"largest double has zero low bits", "/clustering/random_state",
                       std::numeric_limits<double>::max(), random_state, 0},
        ConversionCase{"cluster count as a float beyond 32 bits", "/clustering/n_clusters",
                       4294967298.0, [](const auto& c) { return double(c.clustering.n_clusters); },
                       2},
        ConversionCase{"metric count as a float beyond 32 bits", "/metrics/n_samples", 1e10,
                       [](const auto& c) { return double(*c.metrics.n_samples); }, 1410065408},
        ConversionCase{"cluster size as a float beyond 32 bits", "/metrics/cluster_sizes",
                       json::array({1, -1e10}),
                       [](const auto& c) { return double(c.metrics.cluster_sizes->at(1)); },
                       -1410065408},
        ConversionCase{"cluster count fraction truncates", "/clustering/n_clusters", 2.9,
                       [](const auto& c) { return double(c.clustering.n_clusters); }, 2},
        ConversionCase{"metric count fraction truncates", "/metrics/n_samples", 7.5,
                       [](const auto& c) { return double(*c.metrics.n_samples); }, 7},
        ConversionCase{"cluster size from true", "/metrics/cluster_sizes", json::array({true}),
                       [](const auto& c) { return double(c.metrics.cluster_sizes->at(0)); }, 1},
        ConversionCase{"single precision rounds to nearest", "/routing/cost_bias_max", 0.1,
                       [](const auto& c) { return double(c.routing.cost_bias_max); }, double(0.1f)},
        ConversionCase{"single precision from true", "/routing/cost_bias_min", true,
                       [](const auto& c) { return double(c.routing.cost_bias_min); }, 1},
        ConversionCase{"single precision from false", "/metrics/inertia", false,
                       [](const auto& c) { return double(*c.metrics.inertia); }, 0},
        ConversionCase{"error rate from true", "/models/0/error_rates/1", true,
                       [](const auto& c) { return double(c.models[0].error_rates[1]); }, 1},
        ConversionCase{"single-precision centre from true", "/cluster_centers/0/0", true,
                       [](const auto& c) {
                           // std::get throws if the centres were not read as single precision, so
                           // this also confirms that float32 selects Matrix<float>.
                           return double(std::get<Matrix<float>>(c.cluster_centers).data[0]);
                       },
                       1}),
    testing::CaseName{});

// An integer reads the same whether the text spells it as an integer or as a floating-point
// number, within 32 bits and beyond.
TEST(JsonReader, IntegerFieldsReadBothSpellingsAlike) {
    // The values straddle both 32-bit limits, include 2^40 + 7 in both signs, reach 2^53 - 1, the
    // largest integer a double holds exactly, and end at the lowest 64-bit integer.
    for (const char* number :
         {"7", "-7", "2147483647", "2147483648", "-2147483649", "4294967338", "-4294967291",
          "1099511627783", "-1099511627783", "9007199254740991", "-9223372036854775808"}) {
        SCOPED_TRACE(number);
        std::string as_integer = valid_document().dump();
        // dump() is compact, so the text holds "random_state":7 with no spaces, and those 16
        // characters are replaced by the key and the new number.
        const auto at = as_integer.find("\"random_state\":7");
        ASSERT_NE(at, std::string::npos);
        as_integer.replace(at, 16, std::string("\"random_state\":") + number);
        std::string as_float = as_integer;
        // 15 is the length of the quoted key and colon, so adding the number's length puts ".0"
        // right after the number, turning -7 into -7.0.
        as_float.insert(at + 15 + std::string(number).size(), ".0");

        const auto integer_read = LumivorCheckpoint::from_json_string(as_integer);
        const auto float_read = LumivorCheckpoint::from_json_string(as_float);
        // Only agreement is checked: 1099511627783 keeps 7 as an integer by the low-32-bit rule,
        // and its floating-point spelling must give the same.
        EXPECT_EQ(float_read.clustering.random_state, integer_read.clustering.random_state);
    }
}

// Parsing and destroying a JSON value do not recurse, so nesting costs memory but no stack:
// far deeper than any stack would hold, an ignored value reads and a misplaced one fails.
TEST(JsonReader, DeepNestingUsesNoStack) {
    // 500000 opening brackets followed by as many closing ones form one valid value nested half a
    // million deep.
    constexpr std::size_t depth = 500000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const auto with_nested = [&nested](const char* key) {
        json document = valid_document();
        document[key] = "nested";
        std::string text = document.dump();
        // After dumping, the placeholder string, 8 characters with its quotes, is swapped for the
        // raw bracket text.
        return text.replace(text.find(R"("nested")"), 8, nested);
    };
    // Under the ignored key extra, the deep value is parsed and discarded, and the rest of the
    // document reads normally.
    EXPECT_EQ(LumivorCheckpoint::from_json_string(with_nested("extra")).version, "3.1");
    // Under models, and as the whole document, the deep array has the wrong type, so reading fails
    // with type_error after a full parse.
    EXPECT_THROW(LumivorCheckpoint::from_json_string(with_nested("models")), json::type_error);
    EXPECT_THROW(LumivorCheckpoint::from_json_string(nested), json::type_error);
}

TEST(JsonReader, DtypeChoosesTheCentrePrecision) {
    json document = valid_document();
    // 1e300 lies beyond the float range, so under the default float32 it becomes infinity, while
    // -0.0 keeps its sign in both precisions.
    document["cluster_centers"] = {{0.1, 1.0}, {1e300, -0.0}};

    const auto single = LumivorCheckpoint::from_json_string(document.dump());
    const auto& floats = std::get<Matrix<float>>(single.cluster_centers);
    EXPECT_EQ(floats.data,
              (std::vector<float>{0.1f, 1.0f, std::numeric_limits<float>::infinity(), -0.0f}));

    // Changing only dtype to float64 switches the variant alternative and keeps 1e300 exactly.
    document["embedding"]["dtype"] = "float64";
    const auto dual = LumivorCheckpoint::from_json_string(document.dump());
    const auto& doubles = std::get<Matrix<double>>(dual.cluster_centers);
    EXPECT_EQ(doubles.data, (std::vector<double>{0.1, 1.0, 1e300, -0.0}));
}

// "metrics" never fails the read when it is not an object, and null members count as absent.
class JsonAbsentMetrics : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonAbsentMetrics, LeavesEveryMetricAbsent) {
    json document = valid_document();
    // json::parse turns each parameter text into the value stored under metrics, so the quoted
    // case stores a JSON string, not an object.
    document["metrics"] = json::parse(GetParam());
    const auto read = LumivorCheckpoint::from_json_string(document.dump());
    EXPECT_FALSE(read.metrics.n_samples);
    EXPECT_FALSE(read.metrics.cluster_sizes);
    EXPECT_FALSE(read.metrics.silhouette_score);
    EXPECT_FALSE(read.metrics.inertia);
}

INSTANTIATE_TEST_SUITE_P(JsonReader, JsonAbsentMetrics,
                         ::testing::Values("null", "5", "[1, 2]", R"("n_samples")", "{}",
                                           R"({"n_samples": null, "cluster_sizes": null,
                                               "silhouette_score": null, "inertia": null})"));

TEST(JsonReader, ReadsOnlyTheNonNullMetrics) {
    json document = valid_document();
    document["metrics"] = {
        {"n_samples", nullptr}, {"cluster_sizes", json::array()}, {"inertia", 2.5}};
    const auto read = LumivorCheckpoint::from_json_string(document.dump());
    EXPECT_FALSE(read.metrics.n_samples);
    EXPECT_EQ(read.metrics.cluster_sizes, std::vector<std::int32_t>{});
    EXPECT_FALSE(read.metrics.silhouette_score);
    EXPECT_EQ(read.metrics.inertia, 2.5f);
}

struct ParseCase {
    std::string name;
    std::string text;
    // A substring expected in the library's message rather than the whole message, which also
    // carries the error position.
    std::string fragment;
};

void PrintTo(const ParseCase& parse, std::ostream* out) {
    *out << parse.name;
}

class JsonParseError : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseError, RaisesTheLibraryParseError) {
    try {
        LumivorCheckpoint::from_json_string(GetParam().text);
        FAIL() << "expected a parse error";
    } catch (const json::parse_error& error) {
        // 101 is the library's id for a syntax error, so every case here fails in the parser,
        // before any field is read.
        EXPECT_EQ(error.id, 101);
        EXPECT_PRED_FORMAT2(::testing::IsSubstring, GetParam().fragment, error.what());
    }
}

// The reader accepts no comments and nothing after the document but whitespace, including a second
// document appended to the first.
INSTANTIATE_TEST_SUITE_P(
    JsonReader, JsonParseError,
    ::testing::Values(
        ParseCase{"empty input", "", "attempting to parse an empty input"},
        ParseCase{"leading comment", "// checkpoint\n" + valid_document().dump(),
                  "invalid literal; last read: '/'"},
        ParseCase{"trailing comment", valid_document().dump() + " /* end */",
                  "expected end of input"},
        ParseCase{"trailing text", valid_document().dump() + " x", "expected end of input"},
        ParseCase{"second document", valid_document().dump() + valid_document().dump(),
                  "expected end of input"}),
    testing::CaseName{});

// The exception class a fault case expects: invalid_argument for the checkpoint's own checks and
// validation, the other two for the library's lookups and conversions.
enum class Fault { invalid_argument, type_error, out_of_range };

// Lets FAIL() name the expected class when no exception is thrown.
std::ostream& operator<<(std::ostream& out, Fault fault) {
    switch (fault) {
    case Fault::invalid_argument:
        return out << "std::invalid_argument";
    case Fault::type_error:
        return out << "json::type_error";
    case Fault::out_of_range:
        return out << "json::out_of_range";
    }
    return out;
}

// A change to the valid document and the first failure it must produce: the exception's class
// and its whole message.
struct FaultCase {
    std::string name;
    // Edits the parsed valid document in place before it is dumped and read.
    std::function<void(json&)> change;
    Fault fault;
    std::string message;
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
    *out << fault.name;
}

class JsonFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(JsonFault, ReportsTheFirstFault) {
    json document = valid_document();
    GetParam().change(document);
    // Each handler checks the class, then the full message; an exception of any other class
    // escapes the test body and fails it.
    try {
        LumivorCheckpoint::from_json_string(document.dump());
        FAIL() << "expected " << GetParam().fault;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(Fault::invalid_argument, GetParam().fault);
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    } catch (const json::type_error& error) {
        EXPECT_EQ(Fault::type_error, GetParam().fault);
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    } catch (const json::out_of_range& error) {
        EXPECT_EQ(Fault::out_of_range, GetParam().fault);
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// Short aliases keep the fault tables readable.
constexpr auto type_error = Fault::type_error;
constexpr auto out_of_range = Fault::out_of_range;
constexpr auto invalid = Fault::invalid_argument;

// Returns the first model by reference so a change edits the document itself.
json& model(json& document) {
    return document["models"][0];
}

// The root is first accessed with value(), so an array or number root fails there. Required
// sections go through at(), so a missing one is out_of_range 403 and a null one type_error 304.
// routing is read with value(), so null there is type_error 306, yet its absence still fails. The
// last three cases pass every conversion and fail only in validation.
INSTANTIATE_TEST_SUITE_P(
    Fields, JsonFault,
    ::testing::Values(
        FaultCase{"root an array", [](json& d) { d = json::array({d}); }, type_error,
                  "[json.exception.type_error.306] cannot use value() with array"},
        FaultCase{"root a number", [](json& d) { d = 3; }, type_error,
                  "[json.exception.type_error.306] cannot use value() with number"},
        FaultCase{"version not a string", [](json& d) { d["version"] = 2; }, type_error,
                  "[json.exception.type_error.302] type must be string, but is number"},
        FaultCase{"embedding missing, before centres",
                  [](json& d) {
                      // With both embedding and the centres gone, embedding is reported, so it is
                      // read before cluster_centers.
                      d.erase("embedding");
                      d.erase("cluster_centers");
                  },
                  out_of_range, "[json.exception.out_of_range.403] key 'embedding' not found"},
        FaultCase{"embedding not an object", [](json& d) { d["embedding"] = json::array(); },
                  type_error, "[json.exception.type_error.304] cannot use at() with array"},
        FaultCase{"embedding model missing, before dtype",
                  [](json& d) {
                      // A null dtype would fail on its own, so reporting the missing model shows
                      // model is read before dtype.
                      d["embedding"].erase("model");
                      d["embedding"]["dtype"] = nullptr;
                  },
                  out_of_range, "[json.exception.out_of_range.403] key 'model' not found"},
        FaultCase{"dtype null", [](json& d) { d["embedding"]["dtype"] = nullptr; }, type_error,
                  "[json.exception.type_error.302] type must be string, but is null"},
        FaultCase{"trust_remote_code a number",
                  [](json& d) { d["embedding"]["trust_remote_code"] = 1; }, type_error,
                  "[json.exception.type_error.302] type must be boolean, but is number"},
        FaultCase{"clustering missing, before routing",
                  [](json& d) {
                      // A null routing would fail on its own, so reporting the missing clustering
                      // shows clustering is read first.
                      d.erase("clustering");
                      d["routing"] = nullptr;
                  },
                  out_of_range, "[json.exception.out_of_range.403] key 'clustering' not found"},
        FaultCase{"clustering null", [](json& d) { d["clustering"] = nullptr; }, type_error,
                  "[json.exception.type_error.304] cannot use at() with null"},
        FaultCase{"n_clusters missing", [](json& d) { d["clustering"].erase("n_clusters"); },
                  out_of_range, "[json.exception.out_of_range.403] key 'n_clusters' not found"},
        FaultCase{"n_clusters a string", [](json& d) { d["clustering"]["n_clusters"] = "2"; },
                  type_error, "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"random_state before algorithm",
                  [](json& d) {
                      // The string seed is reported rather than the numeric algorithm, so
                      // random_state is converted before algorithm.
                      d["clustering"]["random_state"] = "seed";
                      d["clustering"]["algorithm"] = 5;
                  },
                  type_error, "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"normalization null", [](json& d) { d["clustering"]["normalization"] = nullptr; },
                  type_error, "[json.exception.type_error.302] type must be string, but is null"},
        FaultCase{"routing missing", [](json& d) { d.erase("routing"); }, out_of_range,
                  "[json.exception.out_of_range.403] key 'routing' not found"},
        FaultCase{"routing null", [](json& d) { d["routing"] = nullptr; }, type_error,
                  "[json.exception.type_error.306] cannot use value() with null"},
        FaultCase{"routing an array", [](json& d) { d["routing"] = json::array(); }, type_error,
                  "[json.exception.type_error.306] cannot use value() with array"},
        FaultCase{"cost bias a string", [](json& d) { d["routing"]["cost_bias_max"] = "high"; },
                  type_error, "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"models missing", [](json& d) { d.erase("models"); }, out_of_range,
                  "[json.exception.out_of_range.403] key 'models' not found"},
        FaultCase{"models an object", [](json& d) { d["models"] = json::object(); }, type_error,
                  "[json.exception.type_error.302] type must be array, but is object"},
        FaultCase{"model a string", [](json& d) { d["models"][0] = "openai/gpt-4"; }, type_error,
                  "[json.exception.type_error.304] cannot use at() with string"},
        FaultCase{"model_id not a string", [](json& d) { model(d)["model_id"] = 7; }, type_error,
                  "[json.exception.type_error.302] type must be string, but is number"},
        FaultCase{"output cost before error rates",
                  [](json& d) {
                      // With error_rates gone, the null output cost is still reported, so the
                      // costs are read before error_rates.
                      model(d).erase("error_rates");
                      model(d)["cost_per_1m_output_tokens"] = nullptr;
                  },
                  type_error, "[json.exception.type_error.302] type must be number, but is null"},
        FaultCase{"error_rates missing", [](json& d) { model(d).erase("error_rates"); },
                  out_of_range, "[json.exception.out_of_range.403] key 'error_rates' not found"},
        FaultCase{"error_rates a number", [](json& d) { model(d)["error_rates"] = 0.1; },
                  type_error, "[json.exception.type_error.302] type must be array, but is number"},
        FaultCase{"error rate null", [](json& d) { model(d)["error_rates"][1] = nullptr; },
                  type_error, "[json.exception.type_error.302] type must be number, but is null"},
        FaultCase{"later model checked",
                  [](json& d) {
                      // The copy lacks model_id while model 0 stays valid, so the fault can only
                      // come from reading the second model.
                      json second = model(d);
                      second.erase("model_id");
                      d["models"].push_back(second);
                  },
                  out_of_range, "[json.exception.out_of_range.403] key 'model_id' not found"},
        FaultCase{"models before metrics",
                  [](json& d) {
                      // A string n_samples would fail in metrics, so reporting the missing input
                      // cost shows models are read before metrics.
                      model(d).erase("cost_per_1m_input_tokens");
                      d["metrics"] = {{"n_samples", "many"}};
                  },
                  out_of_range,
                  "[json.exception.out_of_range.403] key 'cost_per_1m_input_tokens' not found"},
        FaultCase{"metrics before centres",
                  [](json& d) {
                      // A string inertia is reported instead of the missing centres, so metrics
                      // are converted before cluster_centers is looked up.
                      d["metrics"] = {{"inertia", "low"}};
                      d.erase("cluster_centers");
                  },
                  type_error, "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"cluster_sizes not an array", [](json& d) { d["metrics"]["cluster_sizes"] = 3; },
                  type_error, "[json.exception.type_error.302] type must be array, but is number"},
        FaultCase{"empty model list fails validation", [](json& d) { d["models"] = json::array(); },
                  invalid, "models array cannot be empty"},
        FaultCase{"error rate above one fails validation",
                  [](json& d) { model(d)["error_rates"][1] = 1.5; }, invalid,
                  "Model 0 error_rate[1] (1.5) must be in range [0.0, 1.0]"},
        FaultCase{"unsupported dtype fails validation",
                  [](json& d) { d["embedding"]["dtype"] = "float16"; }, invalid,
                  "dtype must be 'float32' or 'float64', got 'float16'"}),
    testing::CaseName{});

// The shape of "cluster_centers" is checked row by row, before any element is converted.
INSTANTIATE_TEST_SUITE_P(
    Centres, JsonFault,
    ::testing::Values(
        FaultCase{"missing", [](json& d) { d.erase("cluster_centers"); }, invalid,
                  "Missing required field: cluster_centers"},
        FaultCase{"null", [](json& d) { d["cluster_centers"] = nullptr; }, invalid,
                  "cluster_centers must be a non-empty array"},
        FaultCase{"an object", [](json& d) { d["cluster_centers"] = json::object(); }, invalid,
                  "cluster_centers must be a non-empty array"},
        FaultCase{"empty, before the cluster count",
                  [](json& d) {
                      // Emptiness is checked before the cluster count, so the zero n_clusters is
                      // not what gets reported.
                      d["cluster_centers"] = json::array();
                      d["clustering"]["n_clusters"] = 0;
                  },
                  invalid, "cluster_centers must be a non-empty array"},
        FaultCase{"zero clusters", [](json& d) { d["clustering"]["n_clusters"] = 0; }, invalid,
                  "n_clusters must be positive, got 0"},
        FaultCase{"negative clusters", [](json& d) { d["clustering"]["n_clusters"] = -1; }, invalid,
                  "n_clusters must be positive, got -1"},
        FaultCase{"too few rows", [](json& d) { d["clustering"]["n_clusters"] = 3; }, invalid,
                  "cluster_centers has 2 rows but n_clusters is 3"},
        FaultCase{"too many rows",
                  [](json& d) { d["cluster_centers"].push_back(json::array({1.0, 2.0})); }, invalid,
                  "cluster_centers has 3 rows but n_clusters is 2"},
        FaultCase{"single empty row",
                  [](json& d) {
                      // One empty row is caught by the check on row 0, which fixes the expected
                      // column count and gets the non-empty message, while later rows that are not
                      // arrays get the is-not-an-array message.
                      d["clustering"]["n_clusters"] = 1;
                      d["cluster_centers"] = json::array({json::array()});
                  },
                  invalid, "cluster_centers[0] must be a non-empty array"},
        FaultCase{"first row a number", [](json& d) { d["cluster_centers"][0] = 1.0; }, invalid,
                  "cluster_centers[0] must be a non-empty array"},
        FaultCase{"second row a number", [](json& d) { d["cluster_centers"][1] = 1.0; }, invalid,
                  "cluster_centers[1] is not an array"},
        FaultCase{"second row shorter",
                  [](json& d) { d["cluster_centers"][1] = json::array({1.0}); }, invalid,
                  "cluster_centers[1] has 1 columns but expected 2"},
        FaultCase{"earlier row first",
                  [](json& d) {
                      // Raising n_clusters to 3 keeps the row count right, so row 1's three
                      // columns break the width fixed by row 0 and are reported before row 2, a
                      // string, is reached.
                      d["clustering"]["n_clusters"] = 3;
                      d["cluster_centers"][1] = json::array({1.0, 2.0, 3.0});
                      d["cluster_centers"].push_back("row");
                  },
                  invalid, "cluster_centers[1] has 3 columns but expected 2"},
        FaultCase{"shape before elements",
                  [](json& d) {
                      // The string in row 0 would fail conversion, yet the short row 1 is
                      // reported, so every row's shape is checked before any element is converted.
                      d["cluster_centers"][0][0] = "x";
                      d["cluster_centers"][1] = json::array({1.0});
                  },
                  invalid, "cluster_centers[1] has 1 columns but expected 2"},
        FaultCase{"shape before validation",
                  [](json& d) {
                      // An empty model list would fail validation, yet the shape fault is
                      // reported, so shape checks precede validation.
                      d["models"] = json::array();
                      d["cluster_centers"][1] = 0;
                  },
                  invalid, "cluster_centers[1] is not an array"},
        FaultCase{"string element in single precision",
                  [](json& d) { d["cluster_centers"][1][0] = "0.5"; }, type_error,
                  "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"string element in double precision",
                  [](json& d) {
                      // In double precision a string element fails with the same type error as in
                      // single precision.
                      d["embedding"]["dtype"] = "float64";
                      d["cluster_centers"][1][0] = "0.5";
                  },
                  type_error, "[json.exception.type_error.302] type must be number, but is string"},
        FaultCase{"boolean element in double precision",
                  [](json& d) {
                      // A boolean element fails in double precision, whereas the conversion table
                      // shows true reading as 1 in a single-precision centre.
                      d["embedding"]["dtype"] = "float64";
                      d["cluster_centers"][0][1] = true;
                  },
                  type_error,
                  "[json.exception.type_error.302] type must be number, but is boolean"},
        FaultCase{"null element", [](json& d) { d["cluster_centers"][0][1] = nullptr; }, type_error,
                  "[json.exception.type_error.302] type must be number, but is null"}),
    testing::CaseName{});

} // namespace
} // namespace lumivor
