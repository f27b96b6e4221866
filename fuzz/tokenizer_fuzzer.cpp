// Tokenizes arbitrary bytes. Text that is not UTF-8 is refused with std::invalid_argument and
// nothing else; UTF-8 gives ids of the vocabulary whose tokens spell the normalised text, and
// for short texts the ids of the quadratic oracle, the same ids a second time (from the word
// cache) and truncations that are the ends of the whole. An input that starts with byte 0x01 is
// repeated to over 100,000 bytes.
//
// The tokenizer is the file named by $LUMIVOR_FUZZ_TOKENIZER (scripts/fuzz.sh names the default
// embedder's), else a small one made here: a few letters and two non-ASCII characters, merges
// chosen at random with a fixed seed, the special tokens and the byte tokens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/embedding/bpe_tokenizer.hpp"
#include "fuzz_support.hpp"
#include "tests/embedding/oracle_tokenizer.hpp"
#include "tests/embedding/tokenizer_files.hpp"

namespace {

using lumivor::BpeTokenizer;
using lumivor::KeepTokens;
using lumivor::fuzzing::require;
using nlohmann::json;

// Texts up to this many bytes are checked against the oracle.
constexpr std::size_t kOracleBytes = 256;
constexpr std::size_t kHugeBytes = 100'000;

json small_tokenizer() {
    using lumivor::testing::kMark;
    std::vector<std::string> tokens = {kMark, "a", "b",        "e",           "n",
                                       "s",   "t", "\xC3\xA9", "\xE6\x97\xA5"};
    lumivor::testing::Merges merges = {{kMark, kMark}, {kMark, "t"}, {"e", "n"}};
    std::mt19937 random(29);
    while (merges.size() < 120) {
        const std::string left = tokens[random() % tokens.size()];
        const std::string right = tokens[random() % tokens.size()];
        // Nothing merges into the mark from the left, so that pieces split into words.
        if (right.starts_with(kMark) && !left.ends_with(kMark)) {
            continue;
        }
        merges.emplace_back(left, right);
        tokens.push_back(left + right);
    }
    return lumivor::testing::tokenizer_file(
        {kMark, "a", "b", "e", "n", "s", "t", "\xC3\xA9", "\xE6\x97\xA5"}, merges);
}

json tokenizer_document() {
    if (const char* path = std::getenv("LUMIVOR_FUZZ_TOKENIZER"); path != nullptr && *path) {
        std::ifstream file(path, std::ios::binary);
        require(file.is_open(), "$LUMIVOR_FUZZ_TOKENIZER names a readable file");
        return json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
    }
    return small_tokenizer();
}

struct Subject {
    json document = tokenizer_document();
    BpeTokenizer tokenizer = BpeTokenizer::from_json(document.dump());
    lumivor::testing::OracleTokenizer oracle{document};
    std::vector<std::string> added;

    Subject() {
        for (const auto& token : document["added_tokens"]) {
            added.push_back(token["content"].get<std::string>());
        }
    }
};

const Subject& subject() {
    static const Subject instance;
    return instance;
}

// Whether `text` is UTF-8, by the table of well-formed byte sequences of the Unicode standard.
bool well_formed(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    for (std::size_t i = 0; i < size;) {
        const unsigned char b = bytes[i];
        std::size_t length = 0;
        unsigned second_lo = 0x80;
        unsigned second_hi = 0xBF;
        if (b <= 0x7F) {
            length = 1;
        } else if (in(b, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(b, 0xE0, 0xEF)) {
            length = 3;
            second_lo = b == 0xE0 ? 0xA0 : 0x80;
            second_hi = b == 0xED ? 0x9F : 0xBF;
        } else if (in(b, 0xF0, 0xF4)) {
            length = 4;
            second_lo = b == 0xF0 ? 0x90 : 0x80;
            second_hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (i + length > size) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const bool ok =
                k == 1 ? in(bytes[i + k], second_lo, second_hi) : in(bytes[i + k], 0x80, 0xBF);
            if (!ok) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// What the tokens spell: byte tokens as their byte, every other token as written.
std::string spelled(const BpeTokenizer& tokenizer, const std::vector<std::uint32_t>& ids) {
    std::string text;
    for (const auto id : ids) {
        const std::string_view token = tokenizer.token(id);
        if (token.size() == 6 && token.starts_with("<0x") && token.ends_with(">")) {
            text += static_cast<char>(std::stoi(std::string(token.substr(3, 2)), nullptr, 16));
        } else {
            text += token;
        }
    }
    return text;
}

// The normalised pieces and the added tokens between them, as the tokens must spell them.
std::string expected_spelling(const Subject& s, const std::string& text) {
    std::string out;
    std::string piece;
    for (std::size_t at = 0; at < text.size();) {
        const std::string* special = nullptr;
        for (const auto& token : s.added) {
            if (!token.empty() && text.compare(at, token.size(), token) == 0 &&
                (special == nullptr || token.size() > special->size())) {
                special = &token;
            }
        }
        if (special == nullptr) {
            piece += text[at++];
            continue;
        }
        out += s.oracle.normalized(piece) + *special;
        piece.clear();
        at += special->size();
    }
    return out + s.oracle.normalized(piece);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Subject& s = subject();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && text[0] == '\x01') {
        const std::string unit = text.substr(1);
        text.clear();
        while (!unit.empty() && text.size() <= kHugeBytes) {
            text += unit;
        }
    }

    std::vector<std::uint32_t> ids = {123};
    if (!well_formed(text)) {
        bool refused = false;
        try {
            s.tokenizer.encode(text, ids);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        require(refused, "text that is not UTF-8 is refused");
        require(ids == std::vector<std::uint32_t>{123}, "a refused text leaves the ids alone");
        return 0;
    }
    ids.clear();
    s.tokenizer.encode(text, ids);
    for (const auto id : ids) {
        require(id < s.tokenizer.id_limit(), "every id is the vocabulary's");
    }
    require(spelled(s.tokenizer, ids) == expected_spelling(s, text),
            "the tokens spell the normalised text");
    if (text.size() > kOracleBytes) {
        return 0; // encoded once: the checks below are for texts that take little time
    }
    std::vector<std::uint32_t> again;
    s.tokenizer.encode(text, again);
    require(again == ids, "a text gives the same ids every time");
    require(ids == s.oracle.encode(text), "the ids are the oracle's");
    const std::size_t keep = 1 + (size == 0 ? 0 : data[size - 1] % 64);
    const auto start = s.tokenizer.encode(text, keep, KeepTokens::start);
    const auto end = s.tokenizer.encode(text, keep, KeepTokens::end);
    const std::size_t kept = std::min(keep, ids.size());
    require(start == std::vector<std::uint32_t>(ids.begin(), ids.begin() + kept),
            "keeping the start keeps the first ids");
    require(end == std::vector<std::uint32_t>(ids.end() - kept, ids.end()),
            "keeping the end keeps the last ids");
    return 0;
}
