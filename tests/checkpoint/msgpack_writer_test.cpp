/*
 * Pins down the exact MessagePack bytes that LumivorCheckpoint::to_msgpack_bytes produces. One
 * test compares a whole small checkpoint byte for byte. Parameterised cases change one field of a
 * make_checkpoint fixture and search the output for that field's key followed by its expected
 * bytes, or check the bytes the output must end with after the metrics key. Further cases set
 * matrix shapes too large for the format and expect an overflow_error, write and read back
 * checkpoints expecting the same fields and bytes, and write checkpoints that from_msgpack_bytes
 * then refuses.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "support/case_name.hpp"
#include "support/checkpoint_equality.hpp"
#include "support/checkpoint_fixtures.hpp"
#include "support/msgpack_support.hpp"

namespace lumivor {
namespace {

using namespace std::string_literals;
using testing::centers_of;
using testing::expect_same_checkpoint;
using testing::failure_of;
using testing::hex;
using testing::make_checkpoint;

// Edge values shared by the cases below; int32_min and int32_max reach the widest signed and
// unsigned integer forms.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

// A key or short string as written: fixstr header, then the bytes.
std::string fixstr(std::string_view text) {
    // The header is 0xA0 plus the length, so "version" (7 bytes) gets 0xA7. This holds only up to
    // 31 bytes, since longer text would push the header out of the fixstr range; every key
    // searched for below is shorter.
    return static_cast<char>(0xA0 + text.size()) + std::string(text);
}

// Bytes as hex pairs, for failure messages.
std::string dump(const std::string& bytes) {
    // Each byte becomes two lowercase hex digits and a space, so 0x3F prints as "3f "; comparing
    // dumps rather than raw strings makes a mismatch readable in gtest's output.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        // The cast to unsigned char keeps bytes above 0x7F from turning negative before the shift
        // and mask.
        const auto value = static_cast<unsigned char>(byte);
        text += {digits[value >> 4], digits[value & 0xF], ' '};
    }
    return text;
}

// Checks the whole output: a 7-entry map with keys in a fixed order, each integer in its smallest
// form (300 as cd 01 2c, -1 as ff), each float as a big-endian float 32 even when whole, and the
// centres as one bin holding the matrix's own little-endian elements. The trailing s on the
// expected literal keeps its embedded zero bytes.
TEST(MsgpackWriter, WritesEveryByteOfASmallCheckpoint) {
    LumivorCheckpoint checkpoint;
    checkpoint.version = "2.0";
    checkpoint.embedding = {"e", "float32", true};
    // The expected bytes pair these, in order, with n_clusters, random_state, max_iter, n_init,
    // algorithm and normalization.
    checkpoint.clustering = {1, -1, 300, 10, "lloyd", "l2"};
    checkpoint.routing = {0.0f, 1.0f};
    // Given here as id, error rates, input cost, output cost, but written as id, both costs, then
    // error rates, so the written key order does not follow this initialiser.
    checkpoint.models = {{"a/b", {0.5f}, 1.0f, 2.5f}};
    Matrix<float> centers(1, 2);
    // 1.0f and -2.0f appear in the bin as 00 00 80 3f and 00 00 00 c0, low byte first, unlike the
    // big-endian float 32 values elsewhere; 2 floats give the 8-byte length c4 08.
    centers.data = {1.0f, -2.0f};
    checkpoint.cluster_centers = std::move(centers);
    // Only these two metrics are set, so the metrics map has two entries (0x82) and the unset ones
    // are left out entirely.
    checkpoint.metrics.n_samples = 7;
    checkpoint.metrics.inertia = 0.25f;

    // clang-format off
    const std::string expected =
        "\x87"
        "\xa7" "version" "\xa3" "2.0"
        "\xa9" "embedding" "\x83"
            "\xa5" "model" "\xa1" "e"
            "\xa5" "dtype" "\xa7" "float32"
            "\xb1" "trust_remote_code" "\xc3"
        "\xaa" "clustering" "\x86"
            "\xaa" "n_clusters" "\x01"
            "\xac" "random_state" "\xff"
            "\xa8" "max_iter" "\xcd\x01\x2c"
            "\xa6" "n_init" "\x0a"
            "\xa9" "algorithm" "\xa5" "lloyd"
            "\xad" "normalization" "\xa2" "l2"
        "\xa7" "routing" "\x82"
            "\xad" "cost_bias_min" "\xca\x00\x00\x00\x00"
            "\xad" "cost_bias_max" "\xca\x3f\x80\x00\x00"
        "\xa6" "models" "\x91"
            "\x84"
            "\xa8" "model_id" "\xa3" "a/b"
            "\xb8" "cost_per_1m_input_tokens" "\xca\x3f\x80\x00\x00"
            "\xb9" "cost_per_1m_output_tokens" "\xca\x40\x20\x00\x00"
            "\xab" "error_rates" "\x91" "\xca\x3f\x00\x00\x00"
        "\xaf" "cluster_centers" "\x83"
            "\xa4" "rows" "\x01"
            "\xa4" "cols" "\x02"
            "\xa4" "data" "\xc4\x08" "\x00\x00\x80\x3f" "\x00\x00\x00\xc0"
        "\xa7" "metrics" "\x82"
            "\xa9" "n_samples" "\x07"
            "\xa7" "inertia" "\xca\x3e\x80\x00\x00"s;
    // clang-format on

    EXPECT_EQ(dump(checkpoint.to_msgpack_bytes()), dump(expected));
}

// --- Forms of single values ----------------------------------------------------------------

struct FieldCase {
    std::string name;
    std::function<void(LumivorCheckpoint&)> change;
    // Matched through fixstr, so it must be at most 31 bytes.
    std::string key;
    // Must follow the key directly; because the test searches for key plus these bytes, this may
    // be only the start of the value, as in the long-string cases that give just the header.
    std::string value_bytes;
};

// gtest calls this to print a parameter; printing only the name keeps failures from dumping long
// byte strings.
void PrintTo(const FieldCase& field, std::ostream* out) {
    *out << field.name;
}

// Each case changes one field of a 2-cluster, 3-column float32 fixture and looks for the
// field's key followed by the bytes its value must be written as.
class EncodedField : public ::testing::TestWithParam<FieldCase> {};

// bytes.find accepts the pair anywhere, and keys such as model_id and error_rates recur for each
// model, so the expected bytes must be ones only the changed field produces.
TEST_P(EncodedField, IsWrittenInItsExpectedForm) {
    auto checkpoint = make_checkpoint<float>(2, 3);
    GetParam().change(checkpoint);
    const std::string bytes = checkpoint.to_msgpack_bytes();
    EXPECT_NE(bytes.find(fixstr(GetParam().key) + GetParam().value_bytes), std::string::npos)
        << "expected " << dump(GetParam().value_bytes) << "after the key in\n"
        << dump(bytes);
}

// Captures the value by copy so the returned change still holds it when the test runs it later.
std::function<void(LumivorCheckpoint&)> random_state(std::int32_t value) {
    return [value](LumivorCheckpoint& c) { c.clustering.random_state = value; };
}

// Relies on the fixture having a first model; filling with 'm' lets the expected bytes be built
// the same way.
std::function<void(LumivorCheckpoint&)> first_model_id(std::size_t length) {
    return [length](LumivorCheckpoint& c) { c.models[0].model_id = std::string(length, 'm'); };
}

// 0.5f is written ca 3f 00 00 00, the element the 15- and 16-element cases expect right after the
// array header.
std::function<void(LumivorCheckpoint&)> first_error_rates(std::size_t count) {
    return [count](LumivorCheckpoint& c) { c.models[0].error_rates.assign(count, 0.5f); };
}

// Every float is written as ca and its 4 bytes big-endian, with no shorter integer form even for
// 1.0f or 16777216.0f; the sign of -0.0f is kept and a NaN's payload bits are copied as they are.
INSTANTIATE_TEST_SUITE_P(
    Floats, EncodedField,
    ::testing::Values(FieldCase{"whole number", [](auto& c) { c.routing.cost_bias_max = 1.0f; },
                                "cost_bias_max", hex("ca 3f 80 00 00")},
                      FieldCase{"zero", [](auto& c) { c.routing.cost_bias_min = 0.0f; },
                                "cost_bias_min", hex("ca 00 00 00 00")},
                      FieldCase{"negative zero", [](auto& c) { c.routing.cost_bias_min = -0.0f; },
                                "cost_bias_min", hex("ca 80 00 00 00")},
                      FieldCase{"large whole number",
                                [](auto& c) { c.models[0].cost_per_1m_input_tokens = 16777216.0f; },
                                "cost_per_1m_input_tokens", hex("ca 4b 80 00 00")},
                      FieldCase{"negative whole number",
                                [](auto& c) { c.models[0].cost_per_1m_output_tokens = -3.0f; },
                                "cost_per_1m_output_tokens", hex("ca c0 40 00 00")},
                      FieldCase{"NaN with payload",
                                [](auto& c) {
                                    // A quiet NaN with non-zero low bits, so the output shows the
                                    // bit pattern is copied rather than replaced by a canonical
                                    // NaN.
                                    c.metrics.silhouette_score = std::bit_cast<float>(0x7FC00123u);
                                },
                                "silhouette_score", hex("ca 7f c0 01 23")},
                      FieldCase{"negative infinity", [](auto& c) { c.metrics.inertia = -infinity; },
                                "inertia", hex("ca ff 80 00 00")}),
    testing::CaseName{});

// Integers take the smallest form holding them: 0 to 127 as one positive fixint byte, then uint 8
// (cc), uint 16 (cd) and uint 32 (ce); -1 to -32 as one negative fixint byte (-1 is ff, -32 is
// e0), then int 8 (d0), int 16 (d1) and int 32 (d2). Each boundary is tried on both sides, e.g.
// 128 needs cc 80 and -33 needs d0 df; non-negative values never take a signed form, and array
// elements pick their own forms, as 93 01 cd 01 2c ff shows.
INSTANTIATE_TEST_SUITE_P(
    Ints, EncodedField,
    ::testing::Values(
        FieldCase{"n_clusters 200", [](auto& c) { c.clustering.n_clusters = 200; }, "n_clusters",
                  hex("cc c8")},
        FieldCase{"max_iter 300", [](auto& c) { c.clustering.max_iter = 300; }, "max_iter",
                  hex("cd 01 2c")},
        FieldCase{"n_samples 0", [](auto& c) { c.metrics.n_samples = 0; }, "n_samples", hex("00")},
        FieldCase{"127", random_state(127), "random_state", hex("7f")},
        FieldCase{"128", random_state(128), "random_state", hex("cc 80")},
        FieldCase{"255", random_state(255), "random_state", hex("cc ff")},
        FieldCase{"256", random_state(256), "random_state", hex("cd 01 00")},
        FieldCase{"65535", random_state(65535), "random_state", hex("cd ff ff")},
        FieldCase{"65536", random_state(65536), "random_state", hex("ce 00 01 00 00")},
        FieldCase{"int32 max", random_state(int32_max), "random_state", hex("ce 7f ff ff ff")},
        FieldCase{"minus 1", random_state(-1), "random_state", hex("ff")},
        FieldCase{"minus 32", random_state(-32), "random_state", hex("e0")},
        FieldCase{"minus 33", random_state(-33), "random_state", hex("d0 df")},
        FieldCase{"minus 128", random_state(-128), "random_state", hex("d0 80")},
        FieldCase{"minus 129", random_state(-129), "random_state", hex("d1 ff 7f")},
        FieldCase{"minus 32768", random_state(-32768), "random_state", hex("d1 80 00")},
        FieldCase{"minus 32769", random_state(-32769), "random_state", hex("d2 ff ff 7f ff")},
        FieldCase{"int32 min", random_state(int32_min), "random_state", hex("d2 80 00 00 00")},
        FieldCase{"cluster sizes",
                  [](auto& c) { c.metrics.cluster_sizes = std::vector<std::int32_t>{1, 300, -1}; },
                  "cluster_sizes", hex("93 01 cd 01 2c ff")}),
    testing::CaseName{});

// Booleans are single bytes c2 and c3. Strings are raw bytes after a length header: fixstr to 31
// bytes (bf for 31), str 8 (d9) to 255, str 16 (da) to 65535 and str 32 (db) beyond. Bytes such as
// ff and 00 pass through unchanged, and the s literal keeps the zero inside the version string.
INSTANTIATE_TEST_SUITE_P(
    StringsAndBools, EncodedField,
    ::testing::Values(
        FieldCase{"false", [](auto& c) { c.embedding.trust_remote_code = false; },
                  "trust_remote_code", hex("c2")},
        FieldCase{"true", [](auto& c) { c.embedding.trust_remote_code = true; },
                  "trust_remote_code", hex("c3")},
        FieldCase{"empty string", [](auto& c) { c.version.clear(); }, "version", hex("a0")},
        FieldCase{"bytes unchanged", [](auto& c) { c.version = "\xff\0x"s; }, "version",
                  hex("a3 ff 00 78")},
        FieldCase{"31 bytes", first_model_id(31), "model_id", hex("bf") + std::string(31, 'm')},
        FieldCase{"32 bytes", first_model_id(32), "model_id", hex("d9 20") + std::string(32, 'm')},
        FieldCase{"40 bytes", first_model_id(40), "model_id", hex("d9 28") + std::string(40, 'm')},
        FieldCase{"255 bytes", first_model_id(255), "model_id", hex("d9 ff")},
        FieldCase{"256 bytes", first_model_id(256), "model_id", hex("da 01 00")},
        FieldCase{"65535 bytes", first_model_id(65535), "model_id", hex("da ff ff")},
        FieldCase{"65536 bytes", first_model_id(65536), "model_id", hex("db 00 01 00 00")}),
    testing::CaseName{});

// Arrays use fixarray up to 15 elements (90 when empty, 9f for 15), array 16 (dc) from 16 to 65535
// and array 32 (dd) beyond; a cleared models list is still written as an empty array.
INSTANTIATE_TEST_SUITE_P(
    Arrays, EncodedField,
    ::testing::Values(
        FieldCase{"no models", [](auto& c) { c.models.clear(); }, "models", hex("90")},
        FieldCase{"no error rates", first_error_rates(0), "error_rates", hex("90")},
        FieldCase{"15 error rates", first_error_rates(15), "error_rates", hex("9f ca 3f 00 00 00")},
        FieldCase{"16 error rates", first_error_rates(16), "error_rates",
                  hex("dc 00 10 ca 3f 00 00 00")},
        FieldCase{"65535 error rates", first_error_rates(65535), "error_rates", hex("dc ff ff")},
        FieldCase{"65536 error rates", first_error_rates(65536), "error_rates",
                  hex("dd 00 01 00 00")}),
    testing::CaseName{});

// The element width comes from the matrix's type, not from the dtype.
INSTANTIATE_TEST_SUITE_P(
    Centres, EncodedField,
    ::testing::Values(
        FieldCase{"empty matrix", [](auto& c) { c.cluster_centers = Matrix<float>(); }, "rows",
                  "\x00"s + fixstr("cols") + "\x00"s + fixstr("data") + hex("c4 00")},
        FieldCase{"shape and little-endian payload",
                  [](auto& c) {
                      // Double centres under the fixture's float32 dtype: 2 doubles give a 16-byte
                      // bin (c4 10), with 1.5 and -0.0 low byte first, the sign bit of -0.0 in its
                      // last byte. The other cases follow the same rows x cols x width size: 1 x
                      // 63 floats is 252 bytes, still bin 8 (c4 fc); 10 x 384 floats is 15360 =
                      // 0x3c00, bin 16; 4 x 4096 floats is 65536, bin 32 (c6).
                      Matrix<double> centers(1, 2);
                      centers.data = {1.5, -0.0};
                      c.cluster_centers = std::move(centers);
                  },
                  "rows",
                  hex("01") + fixstr("cols") + hex("02") + fixstr("data") +
                      hex("c4 10 00 00 00 00 00 00 f8 3f 00 00 00 00 00 00 00 80")},
        FieldCase{"252 bytes", [](auto& c) { c.cluster_centers = Matrix<float>(1, 63); }, "data",
                  hex("c4 fc")},
        FieldCase{"256 bytes", [](auto& c) { c.cluster_centers = Matrix<float>(1, 64); }, "data",
                  hex("c5 01 00")},
        FieldCase{"10 x 384 float", [](auto& c) { c.cluster_centers = Matrix<float>(10, 384); },
                  "data", hex("c5 3c 00")},
        FieldCase{"10 x 384 double", [](auto& c) { c.cluster_centers = Matrix<double>(10, 384); },
                  "data", hex("c5 78 00")},
        FieldCase{"65536 bytes", [](auto& c) { c.cluster_centers = Matrix<float>(4, 4096); },
                  "data", hex("c6 00 01 00 00")}),
    testing::CaseName{});

// --- The metrics map, always last ----------------------------------------------------------

struct MetricsCase {
    std::string name;
    std::function<void(TrainingMetrics&)> set;
    // The expected bytes from just after the metrics key to the end of the output.
    std::string tail;
};

void PrintTo(const MetricsCase& metrics, std::ostream* out) {
    *out << metrics.name;
}

class MetricsMap : public ::testing::TestWithParam<MetricsCase> {};

// ends_with checks both the bytes and that the metrics map is the last thing written.
TEST_P(MetricsMap, HoldsOnlyTheSetMetricsInOrder) {
    auto checkpoint = make_checkpoint<float>(2, 3);
    GetParam().set(checkpoint.metrics);
    const std::string bytes = checkpoint.to_msgpack_bytes();
    EXPECT_TRUE(bytes.ends_with(fixstr("metrics") + GetParam().tail)) << dump(bytes);
}

// Unset metrics are left out of both the entries and the map size, giving an empty fixmap (80)
// when none are set, while a present but empty cluster_sizes is still written as 90.
INSTANTIATE_TEST_SUITE_P(
    MsgpackWriter, MetricsMap,
    ::testing::Values(MetricsCase{"none", [](auto&) {}, hex("80")},
                      MetricsCase{"only inertia", [](auto& m) { m.inertia = 2.0f; },
                                  hex("81") + fixstr("inertia") + hex("ca 40 00 00 00")},
                      MetricsCase{"empty cluster sizes",
                                  [](auto& m) { m.cluster_sizes = std::vector<std::int32_t>{}; },
                                  hex("81") + fixstr("cluster_sizes") + hex("90")},
                      MetricsCase{"all four",
                                  [](auto& m) {
                                      // Set in the opposite order to the expected bytes, which
                                      // list n_samples, cluster_sizes, silhouette_score, inertia;
                                      // -5 is the negative fixint fb.
                                      m.inertia = 0.0f;
                                      m.silhouette_score = 1.0f;
                                      m.cluster_sizes = std::vector<std::int32_t>{3};
                                      m.n_samples = -5;
                                  },
                                  hex("84") + fixstr("n_samples") + hex("fb") +
                                      fixstr("cluster_sizes") + hex("91 03") +
                                      fixstr("silhouette_score") + hex("ca 3f 80 00 00") +
                                      fixstr("inertia") + hex("ca 00 00 00 00")}),
    testing::CaseName{});

// --- Centre data too large for a bin ---------------------------------------------------------

// The writer derives the payload size from rows x cols x element width and refuses it before
// copying anything, so the shape is set directly on a matrix whose storage stays tiny: a real
// matrix of that size would take 4 GiB of memory. Each dimension is stored as a signed 32-bit
// integer, so an empty matrix can be too large as well.
TEST(MsgpackWriter, RefusesCentresTheEncodingCannotHold) {
    // Sets the shape directly on an empty matrix, so data stays empty and only the size check can
    // refuse it; the returned text is compared below with the exception type and message, or with
    // "no exception".
    const auto failure_with_shape = [](auto matrix, std::size_t rows, std::size_t cols) {
        matrix.rows = rows;
        matrix.cols = cols;
        auto checkpoint = make_checkpoint<float>(2, 3);
        checkpoint.cluster_centers = std::move(matrix);
        return failure_of([&] { checkpoint.to_msgpack_bytes(); });
    };
    const std::string refused = "overflow_error: Matrix data size exceeds uint32_t max for msgpack";

    // 2^29 doubles and 2^30 floats are each 2^32 bytes, one past the largest uint 32 length.
    EXPECT_EQ(failure_with_shape(Matrix<double>(), std::size_t{1} << 29, 1), refused);
    EXPECT_EQ(failure_with_shape(Matrix<float>(), 1, std::size_t{1} << 30), refused);
    // 2^61 x 8 x 4 bytes wraps to 0 in 64 bits and must not slip through as an empty payload.
    EXPECT_EQ(failure_with_shape(Matrix<float>(), std::size_t{1} << 61, 8), refused);

    // These payloads are empty, refused only because a dimension of 2^31 or 2^32 exceeds int32 max
    // (2^31 - 1); the same message is reported.
    EXPECT_EQ(failure_with_shape(Matrix<float>(), std::size_t{1} << 31, 0), refused);
    EXPECT_EQ(failure_with_shape(Matrix<double>(), 0, std::size_t{1} << 31), refused);
    EXPECT_EQ(failure_with_shape(Matrix<float>(), std::size_t{1} << 32, 0), refused);
    // One row below that limit with zero columns fits, and its empty payload is written without
    // error.
    EXPECT_EQ(failure_with_shape(Matrix<float>(), (std::size_t{1} << 31) - 1, 0), "no exception");
}

// --- Round trips ---------------------------------------------------------------------------

struct RoundTripCase {
    std::string name;
    std::function<LumivorCheckpoint()> make;
};

void PrintTo(const RoundTripCase& round_trip, std::ostream* out) {
    *out << round_trip.name;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Every float leaves as float 32 and every int as a 32-bit value, so reading the bytes back
// gives the same checkpoint, and writing that gives the same bytes.
TEST_P(RoundTrip, ReadsBackTheSameCheckpointAndBytes) {
    const auto checkpoint = GetParam().make();
    const std::string bytes = checkpoint.to_msgpack_bytes();
    const auto read = LumivorCheckpoint::from_msgpack_bytes(bytes);
    // Equal bytes on the second write show the read checkpoint differs in nothing the writer
    // emits, including NaN payloads and zero signs.
    expect_same_checkpoint(read, checkpoint);
    EXPECT_EQ(read.to_msgpack_bytes(), bytes);
}

// Gives each centre a distinct value, i x -0.37 + 0.001 (index 2 gives -0.739), so a swapped or
// shifted element changes the data; T must be the matrix's element type.
template <typename T>
void number_centres(LumivorCheckpoint& checkpoint) {
    auto& data = centers_of<T>(checkpoint).data;
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<T>(i) * static_cast<T>(-0.37) + static_cast<T>(1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MsgpackWriter, RoundTrip,
    ::testing::Values(RoundTripCase{"float32 without metrics",
                                    [] {
                                        // Metrics stay unset, so the metrics map round-trips
                                        // empty.
                                        auto c = make_checkpoint<float>(3, 4);
                                        number_centres<float>(c);
                                        return c;
                                    }},
                      RoundTripCase{"float64 with every metric",
                                    [] {
                                        auto c = make_checkpoint<double>(2, 5);
                                        number_centres<double>(c);
                                        c.metrics = {120, std::vector<std::int32_t>{70, 50}, 0.42f,
                                                     1234.5f};
                                        return c;
                                    }},
                      RoundTripCase{"non-finite and signed-zero values",
                                    [] {
                                        auto c = make_checkpoint<double>(2, 3);
                                        // Double centres travel as raw bytes in the bin, so both
                                        // NaN signs, infinities, -0.0 and the smallest denormal
                                        // must come back with their exact bits.
                                        centers_of<double>(c).data = {
                                            std::numeric_limits<double>::quiet_NaN(),
                                            -std::numeric_limits<double>::quiet_NaN(),
                                            std::numeric_limits<double>::infinity(),
                                            -std::numeric_limits<double>::infinity(),
                                            -0.0,
                                            std::numeric_limits<double>::denorm_min()};
                                        // The float fields get the same kinds of edge values
                                        // through float 32 encoding, including a NaN with payload
                                        // and the largest finite float.
                                        c.routing = {-0.0f, infinity};
                                        c.models[0].error_rates = {nan_value, -nan_value};
                                        c.models[1].error_rates[0] =
                                            std::bit_cast<float>(0x7FC00123u);
                                        c.models[1].cost_per_1m_input_tokens = -infinity;
                                        c.models[2].cost_per_1m_output_tokens =
                                            std::numeric_limits<float>::denorm_min();
                                        c.metrics.silhouette_score = nan_value;
                                        c.metrics.inertia = std::numeric_limits<float>::max();
                                        return c;
                                    }},
                      RoundTripCase{"extreme ints and odd strings",
                                    [] {
                                        auto c = make_checkpoint<float>(1, 2);
                                        c.version.clear();
                                        // A name holding a zero byte and a 0xff byte, built with
                                        // the s literal so it keeps its full length.
                                        c.embedding = {"emb\0\xff\xc3\xa9"s, "custom", true};
                                        c.clustering.random_state = int32_min;
                                        c.clustering.max_iter = int32_max;
                                        c.clustering.n_init = -33;
                                        // 70000 bytes exceeds 65535, so this string takes the str
                                        // 32 form; the 300-byte id below takes str 16.
                                        c.clustering.algorithm = std::string(70000, 'a');
                                        c.models[0].model_id = std::string(300, '/');
                                        c.metrics.n_samples = int32_min;
                                        c.metrics.cluster_sizes =
                                            std::vector<std::int32_t>{int32_min, int32_max, 0, -1};
                                        return c;
                                    }},
                      RoundTripCase{"large centres and no models",
                                    [] {
                                        // 40 x 500 floats is 80000 bytes, a bin 32 payload; with
                                        // models cleared the reader must also accept an empty
                                        // models array.
                                        auto c = make_checkpoint<float>(40, 500);
                                        number_centres<float>(c);
                                        c.models.clear();
                                        c.metrics.cluster_sizes = std::vector<std::int32_t>(40, 5);
                                        return c;
                                    }}),
    testing::CaseName{});

// --- Written as held, refused on reading ---------------------------------------------------

struct UnreadableCase {
    std::string name;
    std::function<void(LumivorCheckpoint&)> change;
    // The exception type and message the read is expected to fail with.
    std::string failure;
};

void PrintTo(const UnreadableCase& unreadable, std::ostream* out) {
    *out << unreadable.name;
}

class UnreadableCheckpoint : public ::testing::TestWithParam<UnreadableCase> {};

// The writer does not validate; the reader's centre checks catch these on the way back.
TEST_P(UnreadableCheckpoint, IsWrittenButFailsToReadBack) {
    auto checkpoint = make_checkpoint<float>(2, 3);
    GetParam().change(checkpoint);
    // Written outside failure_of, so a writer that threw would fail the test instead of matching
    // the expected failure.
    const std::string bytes = checkpoint.to_msgpack_bytes();
    EXPECT_EQ(failure_of([&] { LumivorCheckpoint::from_msgpack_bytes(bytes); }),
              GetParam().failure);
}

// The reader sizes the payload as rows x cols x the dtype's width: 2 x 3 float32 centres are 24
// bytes, but dtype float64 makes it expect 48, and 2 x 3 doubles are 48 against an expected 24.
// Rows are compared with n_clusters, here 2 against 5.
INSTANTIATE_TEST_SUITE_P(
    MsgpackWriter, UnreadableCheckpoint,
    ::testing::Values(
        UnreadableCase{"empty centre matrix", [](auto& c) { c.cluster_centers = Matrix<float>(); },
                       "invalid_argument: cluster_centers dimensions must be positive: rows=0, "
                       "cols=0"},
        UnreadableCase{"float32 centres under dtype float64",
                       [](auto& c) { c.embedding.dtype = "float64"; },
                       "invalid_argument: cluster_centers data size mismatch: expected 48 "
                       "bytes, got 24"},
        UnreadableCase{"float64 centres under dtype float32",
                       [](auto& c) { c.cluster_centers = Matrix<double>(2, 3); },
                       "invalid_argument: cluster_centers data size mismatch: expected 24 "
                       "bytes, got 48"},
        UnreadableCase{"rows other than n_clusters", [](auto& c) { c.clustering.n_clusters = 5; },
                       "invalid_argument: cluster_centers rows (2) does not match n_clusters "
                       "(5)"}),
    testing::CaseName{});

} // namespace
} // namespace lumivor
