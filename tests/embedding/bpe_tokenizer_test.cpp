/*
 * Checks BpeTokenizer against hand-traced merge orders, byte fallback and unknown tokens, the
 * splitting of added tokens, truncation, UTF-8 checks, and the refusal of unsupported or malformed
 * tokenizer files. Each test builds a tokenizer.json with tokenizer_file over a small vocabulary
 * and loads its dumped text through from_json. It then compares the tokens or ids it encodes with
 * expectations written with "_" for the mark. The last test draws random merge lists and texts and
 * requires every encoding to equal OracleTokenizer's, encoding each text twice.
 */
#include "core/embedding/bpe_tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/oracle_tokenizer.hpp"
#include "embedding/tokenizer_files.hpp"

namespace {

using lumivor::BpeTokenizer;
using lumivor::KeepTokens;
using lumivor::UnsupportedTokenizer;
using lumivor::testing::kMark;
using lumivor::testing::Merges;
using lumivor::testing::OracleTokenizer;
using lumivor::testing::tokenizer_file;
using nlohmann::json;

// Single characters the fixed tests build on; "<" is absent, so in "<s" it falls back to a byte
// token.
const std::vector<std::string> kChars = {kMark, "a", "b", "c", "s", "x", "y"};

// Starts from empty ids so the result holds only this text's tokens, then maps each id back to its
// string so expectations can be written as text.
std::vector<std::string> tokens_of(const BpeTokenizer& tokenizer, std::string_view text) {
    std::vector<std::uint32_t> ids;
    tokenizer.encode(text, ids);
    std::vector<std::string> tokens;
    for (const auto id : ids) {
        tokens.emplace_back(tokenizer.token(id));
    }
    return tokens;
}

// Swaps each "_" for kMark and keeps every other byte, so "_ab" becomes kMark followed by "ab".
std::string marked(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '_' ? kMark : std::string(1, c);
    }
    return out;
}

std::vector<std::string> marked(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (const auto& token : tokens) {
        out.push_back(marked(token));
    }
    return out;
}

// The merges are in rank order: the first listed has rank 0 and is applied before any later one.
struct EncodeCase {
    const char* name;
    Merges merges;
    std::string text;
    // Tokens with "_" for the mark.
    std::vector<std::string> expected;
};

// Traced: with "a b" ranked before "b c", "abc" gives "ab", "c"; swapping them gives "a", "bc". In
// "aaa" both pairs share one rank, so the left pair merges and a lone "a" is left. Every non-empty
// text starts with a mark, which stays apart unless a merge joins it.
TEST(BpeTokenizer, MergesTheLowestRankFirstAndTheLeftmostAmongEqualRanks) {
    const std::string m = kMark;
    // In the twice-listed case "b c" ends up with rank 2, later than "a b" at rank 1, so "ab"
    // forms first. If its first rank counted, "bc" would win.
    const std::vector<EncodeCase> cases = {
        {"rank decides", {{"a", "b"}, {"b", "c"}}, "abc", {"_", "ab", "c"}},
        {"rank decides, the other way", {{"b", "c"}, {"a", "b"}}, "abc", {"_", "a", "bc"}},
        {"merged tokens merge again", {{"b", "c"}, {"a", "bc"}, {m, "abc"}}, "abc", {"_abc"}},
        {"leftmost among equals", {{"a", "a"}}, "aaa", {"_", "aa", "a"}},
        {"spaces are marks", {{m, "a"}, {m, "b"}}, "a b", {"_a", "_b"}},
        {"runs of marks merge", {{m, m}, {m, "b"}}, "a  b", {"_", "a", "__", "b"}},
        {"a pair listed twice keeps its last rank",
         {{"b", "c"}, {"a", "b"}, {"b", "c"}},
         "abc",
         {"_", "ab", "c"}},
        {"no merges", {}, "ab c", {"_", "a", "b", "_", "c"}},
    };
    for (const auto& c : cases) {
        // Each case gets a tokenizer of its own, so nothing carries over between cases.
        const auto tokenizer = BpeTokenizer::from_json(tokenizer_file(kChars, c.merges).dump());
        EXPECT_EQ(tokens_of(tokenizer, c.text), marked(c.expected)) << c.name;
    }
}

TEST(BpeTokenizer, SpellsCharactersOutsideTheVocabularyAsBytesOrTheUnknownToken) {
    auto file = tokenizer_file(kChars, {});
    // The default file has byte fallback, so an unknown character becomes one <0xNN> token per
    // byte. NUL is handled the same way, which needs the three-argument string constructor because
    // a literal would stop at it.
    const auto with_bytes = BpeTokenizer::from_json(file.dump());
    EXPECT_EQ(tokens_of(with_bytes, "a\xC3\xA9"),
              (std::vector<std::string>{kMark, "a", "<0xC3>", "<0xA9>"}));
    EXPECT_EQ(tokens_of(with_bytes, std::string("a\0b", 3)),
              (std::vector<std::string>{kMark, "a", "<0x00>", "b"}));

    // Without byte fallback, unknown characters become "<unk>". fuse_unk, still on here, folds the
    // run of two unknown characters at the start into a single "<unk>", while the one after "a"
    // gets its own.
    file["model"]["byte_fallback"] = false;
    const auto fused = BpeTokenizer::from_json(file.dump());
    // The literal is split so that the "a" is not read as a further hex digit of the escape before
    // it.
    EXPECT_EQ(tokens_of(fused, "\xC3\xA9\xC3\xA9"
                               "a\xC3\xA9"),
              (std::vector<std::string>{kMark, "<unk>", "a", "<unk>"}));
    // With fusing off as well, each unknown character keeps its own "<unk>".
    file["model"]["fuse_unk"] = false;
    const auto apart = BpeTokenizer::from_json(file.dump());
    EXPECT_EQ(tokens_of(apart, "\xC3\xA9\xC3\xA9"),
              (std::vector<std::string>{kMark, "<unk>", "<unk>"}));
}

// Added tokens are cut out of the raw text before normalising, so each piece between them gets its
// own mark: "x<s>y" gives "_x", "<s>", "_y". Spaces beside an added token become marks of their
// own. An incomplete "<s" is ordinary text.
TEST(BpeTokenizer, SplitsAddedTokensOutOfTheRawTextAndNormalisesEachPiece) {
    const auto tokenizer =
        BpeTokenizer::from_json(tokenizer_file(kChars, {{kMark, "x"}, {kMark, "y"}}).dump());
    // The empty text yields no ids because the mark is prepended only to a piece that is not
    // empty. A lone space gives the prepended mark and its own mark, left unmerged because this
    // file has no mark-mark merge.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"x<s>y", {"_x", "<s>", "_y"}},
        {"x <s> y", {"_x", "_", "<s>", "_", "_y"}},
        {"<s>", {"<s>"}},
        {"</s><unk><s>", {"</s>", "<unk>", "<s>"}},
        {"<s", {"_", "<0x3C>", "s"}},
        {"", {}},
        {" ", {"_", "_"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokens_of(tokenizer, text), marked(expected)) << text;
    }
}

TEST(BpeTokenizer, TruncatesFromTheEndItIsTold) {
    const auto tokenizer = BpeTokenizer::from_json(tokenizer_file(kChars, {}).dump());
    // With no merges "abcs" gives five ids, the mark and four letters. A limit of 0 keeps all of
    // them.
    const auto all = tokenizer.encode("abcs", 0, KeepTokens::start);
    ASSERT_EQ(all.size(), 5U);
    // A limit of 2 keeps ids 0 and 1 from the start, or ids 3 and 4 from the end. A limit equal to
    // or above the count returns everything.
    EXPECT_EQ(tokenizer.encode("abcs", 2, KeepTokens::start),
              (std::vector<std::uint32_t>{all[0], all[1]}));
    EXPECT_EQ(tokenizer.encode("abcs", 2, KeepTokens::end),
              (std::vector<std::uint32_t>{all[3], all[4]}));
    EXPECT_EQ(tokenizer.encode("abcs", 5, KeepTokens::end), all);
    EXPECT_EQ(tokenizer.encode("abcs", 9, KeepTokens::start), all);
    EXPECT_TRUE(tokenizer.encode("", 3, KeepTokens::end).empty());
}

TEST(BpeTokenizer, RefusesTextThatIsNotUtf8AndLeavesTheIdsAlone) {
    const auto tokenizer = BpeTokenizer::from_json(tokenizer_file(kChars, {}).dump());
    const std::vector<std::string> broken = {
        "a\x80",            // a stray continuation byte
        "\xC3",             // cut off
        "ab\xE2\x96",       // cut off in a three-byte sequence
        "\xC0\x80",         // an overlong NUL
        "\xE0\x80\xAF",     // an overlong slash
        "\xED\xA0\x80",     // a surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xFF",             // never in UTF-8
        "a\xC3(",           // a lead byte without its continuation
    };
    for (const auto& text : broken) {
        // ids is refilled with {7} for each text. Since it must still hold just that after the
        // throw, encode has to check the whole text before it appends anything.
        std::vector<std::uint32_t> ids = {7};
        EXPECT_THROW(tokenizer.encode(text, ids), std::invalid_argument) << text;
        EXPECT_EQ(ids, std::vector<std::uint32_t>{7});
    }
    std::vector<std::uint32_t> ids;
    // Valid multi-byte text must still pass the same check.
    EXPECT_NO_THROW(tokenizer.encode("\xF4\x8F\xBF\xBF\xEF\xBF\xBF\xC2\x80", ids));
}

TEST(BpeTokenizer, RefusesTokenizerFilesOfAnotherKind) {
    // Each edit makes a file the tokenizer does not implement. The label doubles as the fragment
    // that the UnsupportedTokenizer message must contain. The edits at normalizers[1] and
    // added_tokens[1] depend on the layout tokenizer_file writes. The two NFKC entries replace the
    // whole normaliser in one case and append to its sequence in the other.
    const std::vector<std::pair<const char*, std::function<void(json&)>>> edits = {
        {"WordPiece", [](json& f) { f["model"]["type"] = "WordPiece"; }},
        {"pre-tokenizer", [](json& f) { f["pre_tokenizer"] = {{"type", "Whitespace"}}; }},
        {"NFKC normalizer", [](json& f) { f["normalizer"] = {{"type", "NFKC"}}; }},
        {"NFKC normalizer",
         [](json& f) { f["normalizer"]["normalizers"].push_back({{"type", "NFKC"}}); }},
        {"a pattern other than a plain string",
         [](json& f) { f["normalizer"]["normalizers"][1]["pattern"] = {{"Regex", "\\s"}}; }},
        {"dropout", [](json& f) { f["model"]["dropout"] = 0.1; }},
        {"continuing_subword_prefix",
         [](json& f) { f["model"]["continuing_subword_prefix"] = "##"; }},
        {"end_of_word_suffix", [](json& f) { f["model"]["end_of_word_suffix"] = "</w>"; }},
        {"lstrip", [](json& f) { f["added_tokens"][1]["lstrip"] = true; }},
        {"normalized", [](json& f) { f["added_tokens"][1]["normalized"] = true; }},
        {"its vocabulary's id", [](json& f) { f["added_tokens"][1]["id"] = 2; }},
        {"not in its vocabulary", [](json& f) { f["model"]["unk_token"] = "<missing>"; }},
    };
    for (const auto& [what, edit] : edits) {
        // A fresh file for each edit, so edits never pile up.
        json file = tokenizer_file(kChars, {{"a", "b"}});
        edit(file);
        // Only UnsupportedTokenizer is caught; any other exception escapes and fails the test.
        try {
            BpeTokenizer::from_json(file.dump());
            ADD_FAILURE() << what << ": accepted";
        } catch (const UnsupportedTokenizer& error) {
            EXPECT_NE(std::string(error.what()).find(what), std::string::npos)
                << what << ": " << error.what();
        }
    }
}

TEST(BpeTokenizer, RefusesMalformedFilesAsSuch) {
    // Broken files must throw std::invalid_argument carrying the paired fragment.
    // UnsupportedTokenizer is caught on its own so that a broken file taken for another kind fails
    // the case.
    const std::vector<std::pair<std::string, const char*>> files = {
        {"{\"model\": ", "not JSON"},
        {"[]", "holds no model"},
        {"{\"model\": {\"type\": \"BPE\"}}", "has no vocabulary"},
        {"{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": -1}}}", "has an id that is not"},
        {"{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0}, \"merges\": [\"a b\"]}}",
         "outside its vocabulary"},
        {"{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0}, \"merges\": [7]}}",
         "neither \"A B\" nor [A, B]"},
    };
    for (const auto& [text, message] : files) {
        try {
            BpeTokenizer::from_json(text);
            ADD_FAILURE() << text << ": accepted";
        } catch (const UnsupportedTokenizer& error) {
            ADD_FAILURE() << text << ": taken for another kind: " << error.what();
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    // A path that cannot be opened gives runtime_error, apart from the format errors above.
    EXPECT_THROW(BpeTokenizer::from_file("/nonexistent/tokenizer.json"), std::runtime_error);
}

TEST(BpeTokenizer, ReadsMergesWrittenAsPairs) {
    json file = tokenizer_file(kChars, {{"a", "b"}});
    // Replaces the "a b" string with the pair form [["a", "b"]], which must merge "ab" in the same
    // way.
    file["model"]["merges"] = json::array({json::array({"a", "b"})});
    const auto tokenizer = BpeTokenizer::from_json(file.dump());
    EXPECT_EQ(tokens_of(tokenizer, "ab"), (std::vector<std::string>{kMark, "ab"}));
}

// Random merges over a few characters (some making a token that other pairs make too, some
// listed twice), and random texts of those characters, spaces, special tokens and a character
// outside the vocabulary. With `join_marks`, tokens that hold a character before the mark
// keep the pieces from being split into words.
TEST(BpeTokenizer, EqualsTheOracleOnRandomTextsAndMerges) {
    // A fixed seed lets a failure be replayed from the printed round and text.
    std::mt19937 random(20240611);
    // The space is listed twice, so it is drawn twice as often as each other piece.
    const std::vector<std::string> alphabet = {"a", "b", "c", " ", " ", "\xC3\xA9", "<s>", "</s>"};
    for (int round = 0; round < 60; ++round) {
        // Every third round allows tokens with a character before the mark.
        const bool join_marks = round % 3 == 0;
        std::vector<std::string> tokens = {kMark, "a", "b", "c"};
        Merges merges;
        // Between 5 and 44 merge draws, fewer once skips are counted.
        const int merge_count = 5 + static_cast<int>(random() % 40);
        for (int i = 0; i < merge_count; ++i) {
            const auto& left = tokens[random() % tokens.size()];
            const auto& right = tokens[random() % tokens.size()];
            // For example, "a" followed by a token starting with the mark is skipped unless
            // join_marks is set.
            if (!join_marks && right.starts_with(kMark) && !left.ends_with(kMark)) {
                continue; // would hold a character right before the mark
            }
            merges.emplace_back(left, right);
            // Each product joins the pool, so later merges can join merged tokens, and one product
            // can come from several pairs.
            tokens.push_back(left + right);
        }
        if (random() % 4 == 0 && !merges.empty()) {
            // In one round in four a random merge is listed again last, so it takes the highest
            // rank.
            merges.push_back(merges[random() % merges.size()]);
        }
        const json file = tokenizer_file({kMark, "a", "b", "c"}, merges);
        const auto tokenizer = BpeTokenizer::from_json(file.dump());
        const OracleTokenizer oracle(file);
        for (int t = 0; t < 40; ++t) {
            std::string text;
            // From 0 to 39 pieces, so the empty text is drawn too.
            const std::size_t length = random() % 40;
            for (std::size_t i = 0; i < length; ++i) {
                text += alphabet[random() % alphabet.size()];
            }
            const auto expected = oracle.encode(text);
            for (int again = 0; again < 2; ++again) { // the second time from the word cache
                std::vector<std::uint32_t> ids;
                tokenizer.encode(text, ids);
                ASSERT_EQ(ids, expected) << "round " << round << ", text '" << text << "'";
            }
        }
    }
}

} // namespace
