#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumivor {

// A tokenizer file of a kind BpeTokenizer does not implement (another model, normaliser,
// pre-tokeniser or added-token option); such a file must be tokenized some other way.
class UnsupportedTokenizer : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Which end of a text truncation keeps.
enum class KeepTokens { start, end };

// Byte-pair encoding of a tokenizer file (the JSON of the `tokenizers` library) whose model is
// BPE and which has no pre-tokeniser, giving the ids that library gives without special tokens
// added: added tokens are split out of the raw text first; each remaining piece is normalised
// (Prepend and Replace steps, in order) and is one word, whose characters are merged pairwise,
// the pair of lowest merge rank first and the leftmost among equals. A character outside the
// vocabulary becomes its UTF-8 bytes' "<0xXX>" tokens where the file asks for byte fallback,
// else the unknown token (consecutive ones fused where the file says so).
class BpeTokenizer {
public:
    // The tokenizer of a tokenizer file's text. Throws UnsupportedTokenizer for a file of
    // another kind, std::invalid_argument for one that is malformed.
    static BpeTokenizer from_json(std::string_view json);
    // from_json() of a file's content; throws std::runtime_error when it cannot be read.
    static BpeTokenizer from_file(const std::string& path);

    // Appends the ids of `text` (UTF-8) to `ids`. Throws std::invalid_argument, leaving `ids`
    // as it was, when `text` is not valid UTF-8 (a surrogate, an overlong or cut-off sequence).
    void encode(std::string_view text, std::vector<std::uint32_t>& ids) const;

    // The ids of `text`, at most `max_tokens` of them (0: every one) from the end `keep` names.
    // Throws as encode() does.
    std::vector<std::uint32_t> encode(std::string_view text, std::size_t max_tokens,
                                      KeepTokens keep) const;

    // One more than the largest id the tokenizer gives.
    std::uint32_t id_limit() const { return static_cast<std::uint32_t>(tokens_.size()); }
    // The text of token `id` as the file spells it; empty for an id that has none.
    std::string_view token(std::uint32_t id) const;
    // The id of token `text`, or -1 when the vocabulary lacks it.
    std::int64_t id_of(std::string_view text) const;

private:
    struct NormalizerStep {
        bool prepend = false;
        std::string pattern;
        std::string content;
    };
    struct AddedToken {
        std::string content;
        std::uint32_t id = 0;
    };
    struct Merge {
        std::uint64_t pair = 0;
        std::uint32_t rank = 0;
        std::uint32_t merged = 0;
    };
    struct Workspace;

    BpeTokenizer() = default;
    void encode_piece(std::string_view piece, Workspace& work,
                      std::vector<std::uint32_t>& ids) const;
    void encode_word(std::string_view word, Workspace& work, std::vector<std::uint32_t>& ids) const;
    void merge_word(Workspace& work) const;
    void choose_word_boundary();
    void add_character(std::string_view utf8, char32_t code, Workspace& work) const;
    const Merge* find_merge(std::uint32_t left, std::uint32_t right) const;
    void add_merge(std::uint32_t left, std::uint32_t right, std::uint32_t rank,
                   std::uint32_t merged);

    std::vector<std::string> tokens_;
    std::unordered_map<std::string, std::uint32_t> vocab_;
    // Single-character tokens by code point: a table below kDirectChars, a map above.
    static constexpr char32_t kDirectChars = 0x3000;
    std::vector<std::int64_t> direct_chars_;
    std::unordered_map<char32_t, std::uint32_t> other_chars_;
    std::array<std::int64_t, 256> byte_tokens_{};
    std::vector<Merge> merges_;
    std::uint64_t merge_mask_ = 0;
    std::vector<NormalizerStep> normalizer_;
    std::vector<AddedToken> added_;
    std::array<bool, 256> added_starts_{};
    // A character of the normaliser's that no token holds right after another character, so
    // that a piece splits before each run of it into words that merge alone; empty if none.
    std::string boundary_;
    // Tells one tokenizer's cached words from another's in a thread's workspace.
    std::uint64_t serial_ = 0;
    std::int64_t unk_ = -1;
    bool byte_fallback_ = false;
    bool fuse_unk_ = false;
    bool ignore_merges_ = false;
};

// Keeps at most `max_tokens` of `ids` (0: every one), from the end `keep` names.
void truncate_tokens(std::vector<std::uint32_t>& ids, std::size_t max_tokens, KeepTokens keep);

} // namespace lumivor
