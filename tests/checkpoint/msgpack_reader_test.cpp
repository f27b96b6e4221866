/*
 * Tests from_msgpack_bytes by building MessagePack documents as Doc trees, encoding them with
 * msgpack-cxx's packer, and comparing what is read with an expected LumivorCheckpoint or an
 * expected failure text. Most cases start from valid_document(), whose reading is
 * valid_checkpoint(). A case lists Edit functions that change the tree, applied in order by
 * edited(), and accepted cases also give a matching change to the expected checkpoint. Rejected
 * cases supply a function producing the bytes, either fixed hex or an edited document, and compare
 * the text failure_of reports.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "support/case_name.hpp"
#include "support/checkpoint_equality.hpp"
#include "support/msgpack_support.hpp"

namespace lumivor {
namespace {

using testing::expect_same_checkpoint;
using testing::failure_of;
using testing::hex;
using testing::type_error_text;

// A MessagePack value to build test documents from. Unlike the library's own types it keeps
// map entries in order, allows repeated keys and keys of any type, and takes pre-encoded bytes
// for forms the packer would not choose by itself.
struct Doc {
    // Empty tag type so nil has its own variant alternative; it packs as MessagePack nil.
    struct Nil {};
    // Packed with a bin header and body, used for centre data and for strings the reader must also
    // accept as bin.
    struct Bin {
        std::string bytes;
    };
    // Bytes copied into the output with no header added, for integer widths or float markers
    // chosen by hand.
    struct Raw {
        std::string bytes;
    };
    using Array = std::vector<Doc>;
    using Map = std::vector<std::pair<Doc, Doc>>;

    // Integers are held as int64 and packed with pack_int64, which picks a compact form for the
    // value; floats exist only as Raw bytes.
    std::variant<Nil, bool, std::int64_t, std::string, Bin, Raw, Array, Map> value;

    // Every constructor is implicit, so brace lists such as {"n_clusters", 2} build Doc pairs
    // directly.
    Doc(Nil nil) : value(nil) {}
    Doc(bool flag) : value(flag) {}
    // Without this, an int literal would match the bool and int64 constructors equally well.
    Doc(int number) : value(std::int64_t{number}) {}
    Doc(std::int64_t number) : value(number) {}
    // Without this, a string literal would convert to bool, a standard conversion preferred over
    // building a std::string.
    Doc(const char* text) : value(std::string(text)) {}
    Doc(std::string text) : value(std::move(text)) {}
    Doc(Bin bin) : value(std::move(bin)) {}
    Doc(Raw raw) : value(std::move(raw)) {}
    Doc(Array array) : value(std::move(array)) {}
    Doc(Map map) : value(std::move(map)) {}
};

const Doc nil{Doc::Nil{}};

Doc bin(std::string bytes) {
    return Doc::Bin{std::move(bytes)};
}
// Takes hex text such as "d0 05" and keeps the decoded bytes to be copied verbatim.
Doc raw(std::string_view hex_pairs) {
    return Doc::Raw{hex(hex_pairs)};
}
Doc array(std::initializer_list<Doc> elements) {
    return Doc::Array(elements);
}
Doc map(std::initializer_list<std::pair<Doc, Doc>> entries) {
    return Doc::Map(entries);
}

// Writes the marker and then the bits from the most significant byte down; for four-byte bits the
// shifts are 24, 16, 8 and 0, the big-endian order MessagePack uses.
template <typename Bits>
Doc float_form(unsigned char marker, Bits bits) {
    std::string bytes(1, static_cast<char>(marker));
    for (int shift = 8 * static_cast<int>(sizeof(Bits)) - 8; shift >= 0; shift -= 8) {
        // The char cast keeps only the low byte of each shifted value.
        bytes += static_cast<char>(bits >> shift);
    }
    return Doc::Raw{bytes};
}
// Written by hand: the packer would turn whole numbers into ints.
Doc f32(float value) {
    return float_form(0xCA, std::bit_cast<std::uint32_t>(value));
}
Doc f64(double value) {
    return float_form(0xCB, std::bit_cast<std::uint64_t>(value));
}

// Recursive encoder: each alternative goes through the matching packer call except Raw, which is
// written straight into the buffer; the packer appends to the same sbuffer, so raw bytes land in
// document order.
void pack(msgpack::packer<msgpack::sbuffer>& packer, msgpack::sbuffer& buffer, const Doc& doc) {
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, Doc::Nil>) {
                packer.pack_nil();
            } else if constexpr (std::is_same_v<Value, bool>) {
                packer.pack(value);
            } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                packer.pack_int64(value);
            } else if constexpr (std::is_same_v<Value, std::string>) {
                packer.pack(value);
            } else if constexpr (std::is_same_v<Value, Doc::Bin>) {
                // Sizes are cast to uint32, the widest length a MessagePack header holds.
                packer.pack_bin(static_cast<std::uint32_t>(value.bytes.size()));
                packer.pack_bin_body(value.bytes.data(),
                                     static_cast<std::uint32_t>(value.bytes.size()));
            } else if constexpr (std::is_same_v<Value, Doc::Raw>) {
                buffer.write(value.bytes.data(), value.bytes.size());
            } else if constexpr (std::is_same_v<Value, Doc::Array>) {
                // Container headers carry only the count, and the elements, or key then value for
                // maps, follow recursively; this lets maps keep repeated and non-string keys.
                packer.pack_array(static_cast<std::uint32_t>(value.size()));
                for (const auto& element : value) {
                    pack(packer, buffer, element);
                }
            } else {
                packer.pack_map(static_cast<std::uint32_t>(value.size()));
                for (const auto& [key, element] : value) {
                    pack(packer, buffer, key);
                    pack(packer, buffer, element);
                }
            }
        },
        doc.value);
}

// Packs the whole tree into a fresh buffer and copies the bytes out as a string.
std::string encode(const Doc& doc) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    pack(packer, buffer, doc);
    return std::string(buffer.data(), buffer.size());
}

// --- Editing documents ---------------------------------------------------------------------

using Path = std::vector<std::string>;
using Edit = std::function<void(Doc&)>;

// The value under `path`: keys inside maps, positions ("0") inside arrays.
Doc& node_at(Doc& root, const Path& path) {
    Doc* node = &root;
    for (const auto& step : path) {
        // An array step is a decimal index; stoul throws on non-digits and at() throws on a
        // position past the end.
        if (auto* array = std::get_if<Doc::Array>(&node->value)) {
            node = &array->at(std::stoul(step));
            continue;
        }
        // Any other node must be a map, and std::get throws bad_variant_access otherwise.
        auto& entries = std::get<Doc::Map>(node->value);
        Doc* found = nullptr;
        // Only str keys match, and the loop does not stop at a match, so with repeated keys the
        // path follows the last one.
        for (auto& [key, value] : entries) {
            if (const auto* name = std::get_if<std::string>(&key.value); name && *name == step) {
                found = &value;
            }
        }
        if (found == nullptr) {
            throw std::logic_error("test document has no key " + step);
        }
        node = found;
    }
    return *node;
}

// Returns the container holding the last step; the path must have at least one step, since end() -
// 1 is taken.
Doc& parent_of(Doc& root, const Path& path) {
    return node_at(root, Path(path.begin(), path.end() - 1));
}

// Replaces the value under `path`, or adds the key when the map lacks it.
Edit set_at(Path path, Doc value) {
    // Path and value are copied into the closure, so one Edit can be applied to each freshly built
    // document.
    return [path, value](Doc& root) {
        Doc& parent = parent_of(root, path);
        if (auto* array = std::get_if<Doc::Array>(&parent.value)) {
            array->at(std::stoul(path.back())) = value;
            return;
        }
        auto& entries = std::get<Doc::Map>(parent.value);
        // Only the first entry with the key is replaced; a new key goes after all existing
        // entries, which decides its place in the encoded map.
        for (auto& [key, old_value] : entries) {
            if (const auto* name = std::get_if<std::string>(&key.value);
                name && *name == path.back()) {
                old_value = value;
                return;
            }
        }
        entries.emplace_back(path.back(), value);
    };
}

// Removes every entry whose str key equals the last step, so repeated keys all go, and a key that
// is not there is no error.
Edit erase_at(Path path) {
    return [path](Doc& root) {
        std::erase_if(std::get<Doc::Map>(parent_of(root, path).value), [&path](const auto& entry) {
            const auto* name = std::get_if<std::string>(&entry.first.value);
            return name && *name == path.back();
        });
    };
}

// Adds an entry to the map under `path` even when the key is already there.
Edit append_at(Path path, Doc key, Doc value) {
    // An empty path appends to the root map itself, as the repeated version case does.
    return [path, key, value](Doc& root) {
        std::get<Doc::Map>(node_at(root, path).value).emplace_back(key, value);
    };
}

// --- The document every case starts from --------------------------------------------------

const float infinity = std::numeric_limits<float>::infinity();
// Built by bit_cast so its exact bits equal the fifth value in centre_bytes.
const float signalling_nan = std::bit_cast<float>(std::uint32_t{0x7F800001});

// 2 x 3 single-precision centres, little-endian, row after row: 1, -2, 0.5 / -0, a signalling
// NaN, +inf. A NaN that is not quiet survives only if the bytes are copied, not converted.
const std::string centre_bytes = hex("00 00 80 3f 00 00 00 c0 00 00 00 3f "
                                     "00 00 00 80 01 00 80 7f 00 00 80 7f");

// Costs and error rates are Docs, so each caller chooses their encoding.
Doc model_doc(const char* id, Doc input_cost, Doc output_cost, Doc error_rates) {
    return map({{"model_id", id},
                {"cost_per_1m_input_tokens", input_cost},
                {"cost_per_1m_output_tokens", output_cost},
                {"error_rates", error_rates}});
}

// Every key present, each with a value that differs from its default.
Doc valid_document() {
    // Floats are given in float 32 form through f32, and the centre data is 2 * 3 * 4 = 24 bytes
    // of bin, matching rows, cols and the float32 dtype; rows equals n_clusters, which the reader
    // requires.
    return map({
        {"version", "1.9"},
        {"embedding",
         map({{"model", "test-embedder"}, {"dtype", "float32"}, {"trust_remote_code", true}})},
        {"clustering", map({{"n_clusters", 2},
                            {"random_state", 7},
                            {"max_iter", 50},
                            {"n_init", 3},
                            {"algorithm", "elkan"},
                            {"normalization", "none"}})},
        {"routing", map({{"cost_bias_min", f32(0.25f)}, {"cost_bias_max", f32(0.75f)}})},
        {"models",
         array({model_doc("openai/gpt-4", f32(30.5f), f32(60.0f), array({f32(0.1f), f32(0.2f)})),
                model_doc("meta/llama", f32(0.25f), f32(0.5f), array({f32(0.3f), f32(0.4f)}))})},
        {"metrics", map({{"n_samples", 1000},
                         {"cluster_sizes", array({600, 400})},
                         {"silhouette_score", f32(0.5f)},
                         {"inertia", f32(12.5f)}})},
        {"cluster_centers", map({{"rows", 2}, {"cols", 3}, {"data", bin(centre_bytes)}})},
    });
}

// What valid_document() reads as.
LumivorCheckpoint valid_checkpoint() {
    LumivorCheckpoint checkpoint;
    checkpoint.version = "1.9";
    checkpoint.embedding = {"test-embedder", "float32", true};
    checkpoint.clustering = {2, 7, 50, 3, "elkan", "none"};
    checkpoint.routing = {0.25f, 0.75f};
    checkpoint.models = {{"openai/gpt-4", {0.1f, 0.2f}, 30.5f, 60.0f},
                         {"meta/llama", {0.3f, 0.4f}, 0.25f, 0.5f}};
    checkpoint.metrics = {1000, std::vector<std::int32_t>{600, 400}, 0.5f, 12.5f};
    Matrix<float> centers(2, 3);
    // The same six values as centre_bytes, the signalling NaN and negative zero included.
    centers.data = {1.0f, -2.0f, 0.5f, -0.0f, signalling_nan, infinity};
    checkpoint.cluster_centers = std::move(centers);
    return checkpoint;
}

// Each call rebuilds the valid document and applies the edits in list order before encoding, so
// later edits see earlier ones and cases never share a tree.
std::string edited(const std::vector<Edit>& edits) {
    Doc document = valid_document();
    for (const auto& edit : edits) {
        edit(document);
    }
    return encode(document);
}

TEST(MsgpackReader, ReadsEveryField) {
    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_bytes(encode(valid_document())),
                           valid_checkpoint());
}

// Only embedding.model, clustering.n_clusters, an empty routing, models and the centres are given;
// the expected checkpoint spells out every default the reader fills in, and metrics stays empty.
TEST(MsgpackReader, FillsDefaultsForAbsentOptionalKeys) {
    const Doc minimal = map({
        {"embedding", map({{"model", "m"}})},
        {"clustering", map({{"n_clusters", 1}})},
        {"routing", map({})},
        {"models", array({})},
        {"cluster_centers",
         map({{"rows", 1}, {"cols", 2}, {"data", bin(hex("00 00 80 3f 00 00 00 40"))}})},
    });
    // The 1x2 centres match n_clusters 1 and take 1 * 2 * 4 = 8 bytes under the default float32
    // dtype.
    LumivorCheckpoint expected;
    expected.version = "2.0";
    expected.embedding = {"m", "float32", false};
    expected.clustering = {1, 42, 300, 10, "lloyd", "l2"};
    expected.routing = {0.0f, 1.0f};
    Matrix<float> centers(1, 2);
    centers.data = {1.0f, 2.0f};
    expected.cluster_centers = std::move(centers);

    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_bytes(encode(minimal)), expected);
}

// The reader decodes one object and ignores what follows: a never-used byte, a whole second copy
// or a single zero byte after it changes nothing.
TEST(MsgpackReader, IgnoresBytesAfterTheFirstObject) {
    const std::string document = encode(valid_document());
    for (const std::string& tail : {hex("c1 ff 00"), document, std::string(1, '\0')}) {
        // The tail sizes, 3, the document's length and 1, tell in the trace which tail failed.
        SCOPED_TRACE(tail.size());
        expect_same_checkpoint(LumivorCheckpoint::from_msgpack_bytes(document + tail),
                               valid_checkpoint());
    }
}

// Rewrites every str key of the document as bin.
Doc with_bin_keys(Doc doc) {
    if (auto* array = std::get_if<Doc::Array>(&doc.value)) {
        for (auto& element : *array) {
            element = with_bin_keys(std::move(element));
        }
    } else if (auto* entries = std::get_if<Doc::Map>(&doc.value)) {
        for (auto& [key, value] : *entries) {
            // Every key is assumed to be a str, as in valid_document, and std::get throws on any
            // other key; values are rewritten recursively, keys only at their own level.
            key = bin(std::get<std::string>(key.value));
            value = with_bin_keys(std::move(value));
        }
    }
    return doc;
}

// Bin keys at every level must read exactly like the str form.
TEST(MsgpackReader, ReadsKeysWrittenAsBin) {
    expect_same_checkpoint(
        LumivorCheckpoint::from_msgpack_bytes(encode(with_bin_keys(valid_document()))),
        valid_checkpoint());
}

// --- Documents that read, and what they read as -------------------------------------------

// The deepest nesting a document may have, the document's own root map included.
constexpr std::size_t max_depth = 1000;

// `levels` arrays, each holding the next, around a nil: written as raw bytes, since building
// them as Doc values would recurse once per level.
Doc nested_arrays(std::size_t levels) {
    // One header byte per level and one nil byte, so levels + 1 bytes.
    return Doc::Raw{std::string(levels, '\x91') + '\xc0'};
}

// edits turn the valid document into the case, and expected_change applies the same change to
// valid_checkpoint(), so each case states only what differs.
struct AcceptedCase {
    std::string name;
    std::vector<Edit> edits;
    std::function<void(LumivorCheckpoint&)> expected_change;
};

void PrintTo(const AcceptedCase& accepted, std::ostream* out) {
    *out << accepted.name;
}

class AcceptedDocument : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedDocument, ReadsAsExpected) {
    auto expected = valid_checkpoint();
    GetParam().expected_change(expected);
    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_bytes(edited(GetParam().edits)),
                           expected);
}

// Held as int64 so the packer takes them and so int32_min - 1, used below, forms without overflow.
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// random_state may be negative, so it carries both int32 bounds.
const Path random_state{"clustering", "random_state"};
const Path input_cost{"models", "0", "cost_per_1m_input_tokens"};

// Integers are accepted by value, not by form: a 64-bit or int 8 form holding a value that fits
// int32 reads normally. Float fields take integers or either float width and round to the nearest
// float, so f64(0.1) reads as 0.1f and a large integer as 16777216.0f, which is 2^24. String
// fields take bin as well as str and keep their bytes unchecked; the explicit length 5 keeps the
// embedded zero byte. 300 characters exceed the 255 a str 8 header holds.
INSTANTIATE_TEST_SUITE_P(
    MsgpackReader, AcceptedDocument,
    ::testing::Values(
        // int: any integer form whose value fits in 32 bits.
        AcceptedCase{"int at the 32-bit minimum",
                     {set_at(random_state, int32_min)},
                     [](auto& c) { c.clustering.random_state = int32_min; }},
        AcceptedCase{"int at the 32-bit maximum",
                     {set_at(random_state, int32_max)},
                     [](auto& c) { c.clustering.random_state = int32_max; }},
        AcceptedCase{"int in the uint 64 form",
                     {set_at(random_state, raw("cf 00 00 00 00 7f ff ff ff"))},
                     [](auto& c) { c.clustering.random_state = int32_max; }},
        AcceptedCase{"int in the int 64 form",
                     {set_at(random_state, raw("d3 ff ff ff ff ff ff ff fe"))},
                     [](auto& c) { c.clustering.random_state = -2; }},
        AcceptedCase{"positive int in the int 8 form",
                     {set_at(random_state, raw("d0 05"))},
                     [](auto& c) { c.clustering.random_state = 5; }},
        // float: integers and both float forms.
        AcceptedCase{"float given as positive integer",
                     {set_at(input_cost, 3)},
                     [](auto& c) { c.models[0].cost_per_1m_input_tokens = 3.0f; }},
        AcceptedCase{"float given as negative integer",
                     {set_at(input_cost, -2)},
                     [](auto& c) { c.models[0].cost_per_1m_input_tokens = -2.0f; }},
        AcceptedCase{"float given as integer beyond float precision",
                     {set_at(input_cost, raw("cf 00 00 00 00 01 00 00 01"))},
                     [](auto& c) { c.models[0].cost_per_1m_input_tokens = 16777216.0f; }},
        AcceptedCase{"float 64 rounded to the nearest float",
                     {set_at(input_cost, f64(0.1))},
                     [](auto& c) { c.models[0].cost_per_1m_input_tokens = 0.1f; }},
        AcceptedCase{"float 32 negative zero kept",
                     {set_at({"routing", "cost_bias_min"}, f32(-0.0f))},
                     [](auto& c) { c.routing.cost_bias_min = -0.0f; }},
        AcceptedCase{"array of float given as integers",
                     {set_at({"models", "1", "error_rates"}, array({1, 0}))},
                     [](auto& c) { c.models[1].error_rates = {1.0f, 0.0f}; }},
        // bool and string.
        AcceptedCase{"bool false",
                     {set_at({"embedding", "trust_remote_code"}, false)},
                     [](auto& c) { c.embedding.trust_remote_code = false; }},
        AcceptedCase{"string given as bin",
                     {set_at({"embedding", "model"}, bin("bin-embedder"))},
                     [](auto& c) { c.embedding.model = "bin-embedder"; }},
        AcceptedCase{"string bytes kept unchecked",
                     {set_at({"models", "0", "model_id"}, bin(std::string("a\0\xff/b", 5)))},
                     [](auto& c) { c.models[0].model_id = std::string("a\0\xff/b", 5); }},
        AcceptedCase{"string in the str 16 form",
                     {set_at({"clustering", "algorithm"}, std::string(300, 'k'))},
                     [](auto& c) { c.clustering.algorithm = std::string(300, 'k'); }},
        AcceptedCase{"empty version stays empty",
                     {set_at({"version"}, "")},
                     [](auto& c) { c.version.clear(); }},
        // Maps: repeated and unknown keys.
        AcceptedCase{
            "repeated key takes its last value",
            {append_at({"routing"}, "cost_bias_max", f32(0.5f)), append_at({}, "version", "3.1")},
            [](auto& c) {
                // Both the nested routing map and the root carry an appended duplicate, and the
                // later entry wins in each.
                c.routing.cost_bias_max = 0.5f;
                c.version = "3.1";
            }},
        AcceptedCase{"unknown value nested to the depth limit",
                     {set_at({"extra"}, nested_arrays(max_depth - 1))},
                     [](auto&) {}},
        AcceptedCase{"unknown keys ignored at every level",
                     {set_at({"extra"}, nil), set_at({"embedding", "Model"}, 1),
                      set_at({"clustering", "extra"}, array({})), set_at({"routing", "extra"}, "x"),
                      set_at({"models", "0", "extra"}, map({{1, 2}})),
                      set_at({"metrics", "extra"}, nil),
                      set_at({"cluster_centers", "extra"}, f32(1.0f))},
                     [](auto&) {}},
        // Metrics.
        AcceptedCase{"metrics absent", {erase_at({"metrics"})}, [](auto& c) { c.metrics = {}; }},
        AcceptedCase{
            "metrics empty", {set_at({"metrics"}, map({}))}, [](auto& c) { c.metrics = {}; }},
        AcceptedCase{"single metric",
                     {set_at({"metrics"}, map({{"inertia", 2}}))},
                     [](auto& c) { c.metrics = {{}, {}, {}, 2.0f}; }},
        AcceptedCase{"cluster sizes at the 32-bit limits",
                     {set_at({"metrics", "cluster_sizes"}, array({int32_min, int32_max}))},
                     [](auto& c) {
                         // The int32 bounds read exactly, while int32_min - 1 and 2147483648 are
                         // rejected in the Kinds suite.
                         c.metrics.cluster_sizes = {std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()};
                     }},
        // Nothing is validated.
        AcceptedCase{
            "no models", {set_at({"models"}, array({}))}, [](auto& c) { c.models.clear(); }},
        AcceptedCase{"error rates of another length than n_clusters",
                     {set_at({"models", "0", "error_rates"}, array({f32(2.0f)}))},
                     [](auto& c) { c.models[0].error_rates = {2.0f}; }},
        AcceptedCase{"cost bias range reversed",
                     {set_at({"routing", "cost_bias_min"}, 5)},
                     [](auto& c) { c.routing.cost_bias_min = 5.0f; }},
        // Centre element width.
        AcceptedCase{"unknown dtype read as float32",
                     {set_at({"embedding", "dtype"}, "Float64")},
                     [](auto& c) { c.embedding.dtype = "Float64"; }},
        AcceptedCase{"float64 centres",
                     {set_at({"embedding", "dtype"}, "float64"),
                      set_at({"cluster_centers", "cols"}, 1),
                      set_at({"cluster_centers", "data"},
                             bin(hex("00 00 00 00 00 00 f8 3f 01 00 00 00 00 00 f0 7f")))},
                     [](auto& c) {
                         // dtype float64 makes each value eight bytes, so 2 rows * 1 col needs 16
                         // bytes; the second value is compared as an exact bit pattern.
                         c.embedding.dtype = "float64";
                         Matrix<double> centers(2, 1);
                         centers.data = {1.5, std::bit_cast<double>(0x7FF0000000000001ull)};
                         c.cluster_centers = std::move(centers);
                     }}),
    testing::CaseName{});

// --- Documents that fail, and how ----------------------------------------------------------

struct RejectedCase {
    // The failure text is compared with what failure_of reports for the exception thrown while
    // reading.
    std::string name;
    // Builds the document's bytes only when the test runs.
    std::function<std::string()> document;
    std::string failure;
};

void PrintTo(const RejectedCase& rejected, std::ostream* out) {
    *out << rejected.name;
}

class RejectedDocument : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedDocument, ThrowsTheExpectedError) {
    const std::string document = GetParam().document();
    EXPECT_EQ(failure_of([&] { LumivorCheckpoint::from_msgpack_bytes(document); }),
              GetParam().failure);
}

std::function<std::string()> bytes(std::string document) {
    return [document] { return document; };
}

// Captures the edits and rebuilds the edited valid document on each call.
std::function<std::string()> with(std::vector<Edit> edits) {
    return [edits] { return edited(edits); };
}

// The valid document cut off in the middle of its centre data.
std::string truncated_in_centre_data() {
    const std::string document = encode(valid_document());
    // centre_bytes occurs in the encoding as the bin body, so cutting at its start plus 12 leaves
    // half of the 24 data bytes.
    return document.substr(0, document.find(centre_bytes) + centre_bytes.size() / 2);
}

// Every wrong-kind value, from nil or a bool given for an int to 2147483648 in an int32 field,
// fails with this one text. An earlier wrong kind also beats a later missing key, since embedding
// is read before clustering and metrics before the centres.
const std::string type_error = type_error_text();
// An absent required key fails with this out_of_range text, which does not name the key.
const std::string missing_key = "out_of_range: invalid map<K, T> key";
const std::string missing_centre_field =
    "invalid_argument: cluster_centers must contain rows, cols, and data fields";
const std::string not_bin = "invalid_argument: cluster_centers data must be BIN type";

// Malformed or truncated bytes fail while decoding. A well-formed document whose root is not a
// map, or whose read map has an integer or nil key, fails as a type error, whereas an integer key
// inside an unknown value is ignored.
INSTANTIATE_TEST_SUITE_P(
    Decoding, RejectedDocument,
    ::testing::Values(
        RejectedCase{"empty buffer", bytes(""), "insufficient_bytes: insufficient bytes"},
        RejectedCase{"cut off in the centre data", truncated_in_centre_data,
                     "insufficient_bytes: insufficient bytes"},
        RejectedCase{"never-used byte", bytes(hex("c1")), "parse_error: parse error"},
        RejectedCase{"never-used byte inside the root", bytes(hex("81 a1 61 c1")),
                     "parse_error: parse error"},
        RejectedCase{"root is an array", bytes(encode(array({1}))), type_error},
        RejectedCase{"root is nil", bytes(encode(nil)), type_error},
        RejectedCase{"integer key in the root", with({append_at({}, 1, "x")}), type_error},
        RejectedCase{"nil key in a nested map", with({append_at({"embedding"}, nil, 1)}),
                     type_error}),
    testing::CaseName{});

// Removing any one of these keys gives the same text; with both models and cluster_centers gone it
// is still missing_key rather than the centres' own message, so models is read first.
INSTANTIATE_TEST_SUITE_P(
    RequiredKeys, RejectedDocument,
    ::testing::Values(
        RejectedCase{"empty root", bytes(encode(map({}))), missing_key},
        RejectedCase{"embedding", with({erase_at({"embedding"})}), missing_key},
        RejectedCase{"clustering", with({erase_at({"clustering"})}), missing_key},
        RejectedCase{"routing", with({erase_at({"routing"})}), missing_key},
        RejectedCase{"models", with({erase_at({"models"})}), missing_key},
        RejectedCase{"models before cluster_centers",
                     with({erase_at({"models"}), erase_at({"cluster_centers"})}), missing_key},
        RejectedCase{"embedding model", with({erase_at({"embedding", "model"})}), missing_key},
        RejectedCase{"n_clusters", with({erase_at({"clustering", "n_clusters"})}), missing_key},
        RejectedCase{"model_id", with({erase_at({"models", "1", "model_id"})}), missing_key},
        RejectedCase{"input cost", with({erase_at({"models", "1", "cost_per_1m_input_tokens"})}),
                     missing_key},
        RejectedCase{"output cost", with({erase_at({"models", "0", "cost_per_1m_output_tokens"})}),
                     missing_key},
        RejectedCase{"error_rates", with({erase_at({"models", "0", "error_rates"})}), missing_key}),
    testing::CaseName{});

// Every value of the wrong kind is refused by msgpack-cxx's conversion; nil never stands in for
// an absent key.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RejectedDocument,
    ::testing::Values(
        RejectedCase{"int given as float 32", with({set_at({"clustering", "n_clusters"}, f32(5))}),
                     type_error},
        RejectedCase{"int given as float 64", with({set_at({"clustering", "max_iter"}, f64(300))}),
                     type_error},
        RejectedCase{"int above 32 bits",
                     with({set_at({"clustering", "n_clusters"}, std::int64_t{2147483648})}),
                     type_error},
        RejectedCase{"int below 32 bits", with({set_at(random_state, int32_min - 1)}), type_error},
        RejectedCase{"int given as nil", with({set_at(random_state, nil)}), type_error},
        RejectedCase{"int given as bool", with({set_at({"clustering", "n_init"}, true)}),
                     type_error},
        RejectedCase{"bool given as integer 1",
                     with({set_at({"embedding", "trust_remote_code"}, 1)}), type_error},
        RejectedCase{"bool given as string",
                     with({set_at({"embedding", "trust_remote_code"}, "true")}), type_error},
        RejectedCase{"float given as string", with({set_at(input_cost, "3")}), type_error},
        RejectedCase{"float given as bool", with({set_at({"routing", "cost_bias_max"}, true)}),
                     type_error},
        RejectedCase{"float given as nil", with({set_at({"routing", "cost_bias_min"}, nil)}),
                     type_error},
        RejectedCase{"string given as integer", with({set_at({"version"}, 2)}), type_error},
        RejectedCase{"string given as nil", with({set_at({"embedding", "dtype"}, nil)}),
                     type_error},
        RejectedCase{"string given as array",
                     with({set_at({"clustering", "algorithm"}, array({}))}), type_error},
        RejectedCase{"map given as array", with({set_at({"embedding"}, array({}))}), type_error},
        RejectedCase{"map given as nil", with({set_at({"routing"}, nil)}), type_error},
        RejectedCase{"models given as map", with({set_at({"models"}, map({}))}), type_error},
        RejectedCase{"model given as integer", with({set_at({"models", "1"}, 3)}), type_error},
        RejectedCase{"array given as float",
                     with({set_at({"models", "0", "error_rates"}, f32(0.1f))}), type_error},
        RejectedCase{"array element of the wrong kind",
                     with({set_at({"models", "0", "error_rates"}, array({f32(0.1f), "0.2"}))}),
                     type_error},
        RejectedCase{"metrics given as nil", with({set_at({"metrics"}, nil)}), type_error},
        RejectedCase{"metric given as nil", with({set_at({"metrics", "n_samples"}, nil)}),
                     type_error},
        RejectedCase{"int array element given as float",
                     with({set_at({"metrics", "cluster_sizes"}, array({1, f32(2)}))}), type_error},
        RejectedCase{"float metric given as bool", with({set_at({"metrics", "inertia"}, false)}),
                     type_error},
        RejectedCase{"earlier wrong kind before later missing key",
                     with({set_at({"embedding", "model"}, nil), erase_at({"clustering"})}),
                     type_error},
        RejectedCase{
            "metrics read before the centres",
            with({set_at({"metrics", "silhouette_score"}, nil), erase_at({"cluster_centers"})}),
            type_error}),
    testing::CaseName{});

// A document that ends before its headers are satisfied fails as "insufficient bytes", however
// much they claim; one that claims more elements than the document has bytes (or, for a map,
// more entries than half its bytes) fails on reading that header, before the element table is
// allocated. Nesting beyond the limit is no truncation and keeps its own error.
const std::string depth_overflow = "size_overflow: depth size overflow";
// Every cut of a valid document must also fail with this text.
const std::string truncated = "insufficient_bytes: insufficient bytes";

// A map of 3 entries in 4 bytes fails because each entry needs at least two bytes, 6 in all, and
// huge str, bin and ext lengths fail on their header. A million one-element array or map headers
// fail as depth_overflow rather than truncated, so the depth limit is reached before the shortage
// of bytes is reported.
INSTANTIATE_TEST_SUITE_P(
    Limits, RejectedDocument,
    ::testing::Values(
        RejectedCase{"array of 2^32-1 elements in five bytes", bytes(hex("dd ff ff ff ff")),
                     truncated},
        RejectedCase{"map of 2^32-1 entries in five bytes", bytes(hex("df ff ff ff ff")),
                     truncated},
        RejectedCase{"array one element longer than the buffer", bytes(hex("93 c0")), truncated},
        RejectedCase{"array as long as the buffer", bytes(hex("92 c0")), truncated},
        RejectedCase{"map of more entries than half the buffer", bytes(hex("83 c0 c0 c0")),
                     truncated},
        RejectedCase{"models array longer than the document",
                     with({set_at({"models"}, raw("dd 00 10 00 00"))}), truncated},
        RejectedCase{"error rates longer than the document",
                     with({set_at({"models", "1", "error_rates"}, raw("dc ff ff"))}), truncated},
        RejectedCase{"nested headers each within the buffer",
                     bytes(hex("dd 00 00 00 0e dd 00 00 00 0e dd 00 00 00 0e")), truncated},
        RejectedCase{"str longer than the buffer", bytes(hex("db ff ff ff ff 61")), truncated},
        RejectedCase{"bin longer than the buffer", bytes(hex("c6 ff ff ff ff 61")), truncated},
        RejectedCase{"ext longer than the buffer", bytes(hex("c9 ff ff ff ff 01 61")), truncated},
        RejectedCase{"unknown value nested past the depth limit",
                     with({set_at({"extra"}, nested_arrays(max_depth))}), depth_overflow},
        RejectedCase{"a million levels of nesting", bytes(std::string(1000000, '\x91')),
                     depth_overflow},
        RejectedCase{"a million levels of maps", bytes(std::string(1000000, '\x81')),
                     depth_overflow}),
    testing::CaseName{});

// Cut 0 is the empty buffer; each cut up to size - 1 must fail as truncated, never as a type or
// key error from a partly read map.
TEST(MsgpackReader, EveryCutOfADocumentLacksBytes) {
    // Some cuts leave a header claiming more than all the bytes before the cut.
    const std::string document = encode(valid_document());
    for (std::size_t cut = 0; cut < document.size(); ++cut) {
        // A string_view over the document avoids copying a prefix for each cut.
        const std::string_view prefix(document.data(), cut);
        EXPECT_EQ(failure_of([&] { LumivorCheckpoint::from_msgpack_bytes(prefix); }), truncated)
            << "cut after " << cut << " bytes";
    }
}

// An absent cluster_centers key gets its own Missing required field message, unlike the other
// required keys, while nil there is a type error.
const Path centre_rows{"cluster_centers", "rows"};
const Path centre_cols{"cluster_centers", "cols"};
const Path centre_data{"cluster_centers", "data"};
// 2000000000 fits int32, and with rows and cols equal to it there are 4e18 elements. At 8 bytes
// each that is 3.2e19, past 2^64 (about 1.84e19), so it is reported as overflow; at 4 bytes,
// 1.6e19 fits and the plain size mismatch is reported.
const Path n_clusters{"clustering", "n_clusters"};
const Path dtype{"embedding", "dtype"};

// The centre checks run in a fixed order: presence of rows, cols and data before their kinds,
// positive dimensions before the n_clusters match, and that match before the data's kind or size.
// Data must be bin even when a str has the right 24 bytes. The size is rows * cols * 4, or * 8
// under float64, so 2 * 3 * 8 = 48 against the 24 given.
INSTANTIATE_TEST_SUITE_P(
    CentreBlock, RejectedDocument,
    ::testing::Values(
        RejectedCase{"centres absent", with({erase_at({"cluster_centers"})}),
                     "invalid_argument: Missing required field: cluster_centers"},
        RejectedCase{"centres given as nil", with({set_at({"cluster_centers"}, nil)}), type_error},
        RejectedCase{"rows absent", with({erase_at(centre_rows)}), missing_centre_field},
        RejectedCase{"cols absent", with({erase_at(centre_cols)}), missing_centre_field},
        RejectedCase{"data absent", with({erase_at(centre_data)}), missing_centre_field},
        RejectedCase{"fields checked for presence before kind",
                     with({set_at(centre_rows, "2"), erase_at(centre_data)}), missing_centre_field},
        RejectedCase{"rows given as float", with({set_at(centre_rows, f32(2))}), type_error},
        RejectedCase{"cols given as nil", with({set_at(centre_cols, nil)}), type_error},
        RejectedCase{"zero rows", with({set_at(centre_rows, 0), set_at(centre_cols, 4)}),
                     "invalid_argument: cluster_centers dimensions must be positive: rows=0, "
                     "cols=4"},
        RejectedCase{"negative cols", with({set_at(centre_cols, -1)}),
                     "invalid_argument: cluster_centers dimensions must be positive: rows=2, "
                     "cols=-1"},
        RejectedCase{
            "rows differ from n_clusters, data wrong too",
            with({set_at(n_clusters, 4), set_at(centre_rows, 3), set_at(centre_data, "xx")}),
            "invalid_argument: cluster_centers rows (3) does not match n_clusters (4)"},
        RejectedCase{"n_clusters zero", with({set_at(n_clusters, 0)}),
                     "invalid_argument: cluster_centers rows (2) does not match n_clusters (0)"},
        RejectedCase{"data given as str of the right length",
                     with({set_at(centre_data, std::string(24, 'x'))}), not_bin},
        RejectedCase{"data given as nil", with({set_at(centre_data, nil)}), not_bin},
        RejectedCase{"data given as array", with({set_at(centre_data, array({}))}), not_bin},
        RejectedCase{"float64 centres given four-byte data", with({set_at(dtype, "float64")}),
                     "invalid_argument: cluster_centers data size mismatch: expected 48 bytes, "
                     "got 24"},
        RejectedCase{"one byte short", with({set_at(centre_data, bin(centre_bytes.substr(1)))}),
                     "invalid_argument: cluster_centers data size mismatch: expected 24 bytes, "
                     "got 23"},
        RejectedCase{"float64 byte size beyond 64 bits",
                     with({set_at(dtype, "float64"), set_at(n_clusters, 2000000000),
                           set_at(centre_rows, 2000000000), set_at(centre_cols, 2000000000)}),
                     "invalid_argument: cluster_centers dimensions too large: "
                     "2000000000x2000000000 would overflow"},
        RejectedCase{"float32 byte size within 64 bits",
                     with({set_at(n_clusters, 2000000000), set_at(centre_rows, 2000000000),
                           set_at(centre_cols, 2000000000)}),
                     "invalid_argument: cluster_centers data size mismatch: expected "
                     "16000000000000000000 bytes, got 24"}),
    testing::CaseName{});

} // namespace
} // namespace lumivor
