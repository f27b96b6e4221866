/*
 * Checks StaticEmbedder, which pairs a BpeTokenizer with a TokenTable read from safetensors. Its
 * vectors are compared with a double-precision mean and with an in-order float32 sum of the rows
 * of the kept token ids. The fixture writes a random float32 table with fewer rows than the
 * tokenizer has ids, then builds embedders with different truncation settings. The tests cover
 * single texts, ids past the table, the empty text, and embed_batch on several thread counts,
 * including its error on invalid UTF-8.
 */
#include "core/embedding/static_embedder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/safetensors_files.hpp"
#include "embedding/tokenizer_files.hpp"
#include "support/temporary_directory.hpp"

namespace {

using lumivor::BpeTokenizer;
using lumivor::KeepTokens;
using lumivor::StaticEmbedder;
using lumivor::TokenTable;
using lumivor::testing::kMark;
using lumivor::testing::safetensors_file;
using lumivor::testing::TemporaryDirectory;
using lumivor::testing::tokenizer_file;
using lumivor::testing::write_file;

// The table's column count and the length of every embedding.
constexpr std::size_t kDim = 5;

// A tokenizer over a few letters and a table of random rows, two fewer than the tokenizer has
// ids, so that its last ids take the table's last row.
class StaticEmbedderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tokenizer_json_ =
            tokenizer_file({kMark, "a", "b", "c", "d"}, {{kMark, "a"}, {"b", "c"}, {"d", "d"}})
                .dump();
        const auto ids = BpeTokenizer::from_json(tokenizer_json_).id_limit();
        // Two rows fewer than id_limit, so the two highest ids have no row of their own.
        rows_ = ids - 2;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-1.0F, 1.0F);
        std::vector<float> table(rows_ * kDim);
        for (auto& v : table) {
            v = value(random);
        }
        // A copy is kept so expectations can be computed directly from the values written.
        table_ = table;
        std::string bytes(table.size() * sizeof(float), '\0');
        // The floats are copied in host byte order, while the file's data is little-endian, so the
        // test expects a little-endian host.
        std::memcpy(bytes.data(), table.data(), bytes.size());
        write_file(dir_.file("table.safetensors"),
                   safetensors_file({{"embedding.weight", "F32", {rows_, kDim}, bytes}}));
    }

    // Builds a new tokenizer and table on each call. A max_tokens of 0 keeps every token.
    StaticEmbedder embedder(std::size_t max_tokens = 0, KeepTokens keep = KeepTokens::start) {
        return StaticEmbedder(
            BpeTokenizer::from_json(tokenizer_json_),
            TokenTable::from_safetensors(dir_.file("table.safetensors"), "embedding.weight"),
            max_tokens, keep);
    }

    // The mean by its definition, in double: the oracle the float32 sum is held to.
    std::vector<double> mean_of(const std::vector<std::uint32_t>& ids) const {
        // Ids past the table take its last row, and the divisor is at least 1, so an empty list
        // gives zeros rather than NaN.
        std::vector<double> mean(kDim, 0.0);
        for (const auto id : ids) {
            const std::size_t row = std::min<std::size_t>(id, rows_ - 1);
            for (std::size_t c = 0; c < kDim; ++c) {
                mean[c] += table_[row * kDim + c];
            }
        }
        for (auto& m : mean) {
            m /= static_cast<double>(std::max<std::size_t>(ids.size(), 1));
        }
        return mean;
    }

    TemporaryDirectory dir_;
    std::string tokenizer_json_;
    std::uint64_t rows_ = 0;
    std::vector<float> table_;
};

TEST_F(StaticEmbedderTest, AveragesTheRowsOfTheTruncatedTokensInSinglePrecision) {
    const auto whole = embedder();
    const auto last_two = embedder(2, KeepTokens::end);
    const auto first_two = embedder(2, KeepTokens::start);
    // Special tokens, byte tokens, and "bc" and "dd", whose ids lie past the table.
    for (const std::string text :
         {"a", "abcd dd ab", "dd\xC3\xA9 a<s>bc", "</s>", "a b c d a b c d a b c d"}) {
        // The untruncated ids, used below to check what the end-keeping embedder keeps.
        const auto ids = whole.token_ids(text);
        ASSERT_FALSE(ids.empty());
        for (const auto* e : {&whole, &last_two, &first_two}) {
            // Prefilled with NaN, so any component embed leaves unwritten fails both checks.
            std::vector<float> vector(kDim, NAN);
            e->embed(text, vector.data());
            const auto kept = e->token_ids(text);
            const auto expected = mean_of(kept);
            // Added in order in float32, then divided: as NumPy's mean of the rows rounds.
            std::vector<float> sum(kDim, 0.0F);
            for (std::size_t t = 0; t < kept.size(); ++t) {
                const std::size_t row = std::min<std::size_t>(kept[t], rows_ - 1);
                for (std::size_t c = 0; c < kDim; ++c) {
                    // The first row is assigned rather than added to 0, so a -0.0 first value
                    // stays -0.0 instead of becoming +0.0.
                    sum[c] = t == 0 ? table_[row * kDim + c] : sum[c] + table_[row * kDim + c];
                }
            }
            for (std::size_t c = 0; c < kDim; ++c) {
                EXPECT_NEAR(vector[c], expected[c], 1e-6) << text;
                // Bitwise equality: the float sum is divided in double and rounded once to float.
                EXPECT_EQ(vector[c], static_cast<float>(static_cast<double>(sum[c]) /
                                                        static_cast<double>(kept.size())))
                    << text;
            }
        }
        // Keeping the end with a limit of 2 must give the last min(2, n) ids of the full encoding.
        EXPECT_EQ(last_two.token_ids(text),
                  std::vector<std::uint32_t>(ids.end() - std::min<std::ptrdiff_t>(2, ids.size()),
                                             ids.end()));
    }
    std::vector<float> empty(kDim, NAN);
    whole.embed("", empty.data());
    // The empty text has no ids, and its embedding is all zeros.
    EXPECT_EQ(empty, std::vector<float>(kDim, 0.0F));
}

TEST_F(StaticEmbedderTest, ClampsIdsPastTheTableToItsLastRow) {
    const auto e = embedder();
    // "dd", the last token the merges make, lies past the table.
    const auto ids = e.token_ids("dd");
    ASSERT_EQ(ids.size(), 2U);
    ASSERT_GE(ids[1], rows_);
    std::vector<float> vector(kDim);
    e.embed("dd", vector.data());
    for (std::size_t c = 0; c < kDim; ++c) {
        const float mark = table_[ids[0] * kDim + c];
        const float last = table_[(rows_ - 1) * kDim + c];
        // The expected mean of the mark's row and the last row, summed in float and then halved in
        // double.
        EXPECT_EQ(vector[c], static_cast<float>(static_cast<double>(mark + last) / 2.0));
    }
}

TEST_F(StaticEmbedderTest, BatchesGiveTheRowsOfSingleTextsOnAnyNumberOfThreads) {
    const auto e = embedder(6, KeepTokens::end);
    std::mt19937 random(11);
    const std::vector<std::string> pieces = {"a", "b", "c", "d", " ", "\xC3\xA9", "<s>"};
    // 203 texts do not split evenly over 2 or 5 threads.
    std::vector<std::string> texts(203);
    for (auto& text : texts) {
        const std::size_t length = random() % 30;
        for (std::size_t i = 0; i < length; ++i) {
            text += pieces[random() % pieces.size()];
        }
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<float> expected(texts.size() * kDim);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        e.embed(texts[i], expected.data() + i * kDim);
    }
    for (const unsigned threads : {0U, 1U, 2U, 5U}) {
        // NaN prefill makes any slot the batch fails to write show up as a mismatch.
        std::vector<float> batch(texts.size() * kDim, NAN);
        e.embed_batch(views.data(), views.size(), batch.data(), threads);
        EXPECT_EQ(batch, expected) << threads << " threads";
    }
    // One invalid text among valid ones; the error must reach the caller whether it arises on one
    // thread or across four.
    texts[150] = "ab\xC3";
    const std::vector<std::string_view> broken(texts.begin(), texts.end());
    std::vector<float> out(texts.size() * kDim);
    for (const unsigned threads : {1U, 4U}) {
        EXPECT_THROW(e.embed_batch(broken.data(), broken.size(), out.data(), threads),
                     std::invalid_argument)
            << threads << " threads";
    }
}

} // namespace
