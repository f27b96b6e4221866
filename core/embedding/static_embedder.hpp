#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/embedding/bpe_tokenizer.hpp"
#include "core/embedding/token_table.hpp"

namespace lumivor {

// A static embedder: a text's vector is the mean of its tokens' rows in a table. The tokens
// are truncated to `max_tokens` (0: every one) from the end `keep` names; ids past the table
// take its last row.
class StaticEmbedder {
public:
    StaticEmbedder(BpeTokenizer tokenizer, TokenTable table, std::size_t max_tokens,
                   KeepTokens keep);

    // The width of the vectors.
    std::size_t dim() const { return table_.cols(); }
    const BpeTokenizer& tokenizer() const { return tokenizer_; }
    const TokenTable& table() const { return table_; }

    // The ids whose rows embed() averages: the text's tokens, truncated. Throws as
    // BpeTokenizer::encode() does.
    std::vector<std::uint32_t> token_ids(std::string_view text) const;

    // The vector of `text` into out[0, dim()): zeros for a text without tokens. Throws as
    // BpeTokenizer::encode() does, before writing.
    void embed(std::string_view text, float* out) const;

    // embed() of each of `count` texts into row i of the count x dim() block `out`, spread over
    // up to `threads` threads (0 and 1: the calling thread alone). Throws what the first failing
    // text throws, when every thread has stopped; the rows are then unspecified.
    void embed_batch(const std::string_view* texts, std::size_t count, float* out,
                     unsigned threads) const;

private:
    BpeTokenizer tokenizer_;
    TokenTable table_;
    std::size_t max_tokens_;
    KeepTokens keep_;
};

// The mean of the rows of `table` that `ids` name (an id past the table names its last row),
// into out[0, table.cols()); zeros for no ids. The rows are added in order in single precision
// and the sum divided by the count, so that the result rounds as NumPy's mean over axis 0 of a
// float32 matrix does.
void mean_of_rows(const TokenTable& table, const std::uint32_t* ids, std::size_t count, float* out);

} // namespace lumivor
