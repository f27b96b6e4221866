/*
 * A reference BPE encoder for tests, built from a parsed tokenizer.json. It reads the vocabulary,
 * the merge ranks, the contents of the added tokens, and a normaliser tree flattened into Prepend
 * and Replace steps. encode walks the text and cuts out added tokens. It hands each piece between
 * them to encode_piece, which normalises the piece and splits it into UTF-8 characters or byte
 * tokens. encode_piece then merges the best-ranked adjacent pair until none is left. A missing
 * token throws from unordered_map::at, and an unknown normaliser kind throws from the constructor.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumivor::testing {

// Byte-pair encoding as first written down, for tokenizer files with byte fallback: split out
// the added tokens (the longest at the leftmost place), normalise each piece, then over the
// whole piece merge the adjacent pair of lowest rank (the leftmost among equals) until no pair
// has a merge. No heap, words or cache: quadratic, for short texts.
class OracleTokenizer {
public:
    explicit OracleTokenizer(const nlohmann::json& file) {
        for (const auto& [token, id] : file["model"]["vocab"].items()) {
            vocab_[token] = id.get<std::uint32_t>();
        }
        // Ranks count from 0 in file order, and rank++ runs for every merge. A pair listed again
        // therefore overwrites its entry with the later, larger rank.
        std::uint32_t rank = 0;
        for (const auto& merge : file["model"]["merges"]) {
            std::pair<std::string, std::string> pair;
            if (merge.is_string()) {
                const auto both = merge.get<std::string>();
                // A string merge is split at its first space.
                const auto space = both.find(' ');
                pair = {both.substr(0, space), both.substr(space + 1)};
            } else {
                pair = {merge[0].get<std::string>(), merge[1].get<std::string>()};
            }
            // at throws if either part or their concatenation is missing from the vocabulary.
            ranks_[key(vocab_.at(pair.first), vocab_.at(pair.second))] = {
                rank++, vocab_.at(pair.first + pair.second)};
        }
        for (const auto& token : file["added_tokens"]) {
            added_.push_back(token["content"].get<std::string>());
        }
        // Flattens the tree depth-first in file order. A Sequence's children go to the front, so
        // they run before its later siblings. A null step is skipped.
        std::vector<nlohmann::json> steps = {file["normalizer"]};
        while (!steps.empty()) {
            const nlohmann::json step = steps.front();
            steps.erase(steps.begin());
            if (step.is_null()) {
                continue;
            }
            const auto type = step["type"].get<std::string>();
            if (type == "Sequence") {
                steps.insert(steps.begin(), step["normalizers"].begin(), step["normalizers"].end());
            } else if (type == "Prepend") {
                // An empty pattern marks a Prepend step for normalized.
                normalizer_.push_back({"", step["prepend"].get<std::string>()});
            } else if (type == "Replace") {
                // Only plain String patterns are read; the test file for unsupported normalisers
                // shows that the tokenizer refuses any other kind.
                normalizer_.push_back({step["pattern"]["String"].get<std::string>(),
                                       step["content"].get<std::string>()});
            } else {
                throw std::invalid_argument("the oracle knows Prepend and Replace only");
            }
        }
    }

    // The ids of valid UTF-8 `text`.
    std::vector<std::uint32_t> encode(const std::string& text) const {
        std::vector<std::uint32_t> ids;
        std::string piece;
        // Scans byte by byte. At each position the longest added token matching there wins, and
        // among equal lengths the first listed wins, since only a strictly longer one replaces it.
        for (std::size_t at = 0;;) {
            const std::string* special = nullptr;
            for (const auto& token : added_) {
                if (!token.empty() && text.compare(at, token.size(), token) == 0 &&
                    (special == nullptr || token.size() > special->size())) {
                    special = &token;
                }
            }
            // The piece gathered so far is flushed when an added token starts or the text ends. An
            // empty piece appends nothing, because normalising leaves it empty and it has no
            // characters.
            if (at == text.size() || special != nullptr) {
                encode_piece(piece, ids);
                piece.clear();
                if (at == text.size()) {
                    return ids;
                }
                ids.push_back(vocab_.at(*special));
                at += special->size();
            } else {
                piece += text[at++];
            }
        }
    }

    // `piece` as the normaliser leaves it.
    std::string normalized(const std::string& piece) const {
        // Steps apply in order. Replace works left to right on matches that do not overlap:
        // pattern "xx" on "xxx" gives the content followed by "x".
        std::string text = piece;
        for (const auto& [pattern, content] : normalizer_) {
            if (pattern.empty()) {
                text = text.empty() ? text : content + text;
                continue;
            }
            std::string out;
            for (std::size_t at = 0; at < text.size();) {
                if (text.compare(at, pattern.size(), pattern) == 0) {
                    out += content;
                    at += pattern.size();
                } else {
                    out += text[at++];
                }
            }
            text = out;
        }
        return text;
    }

private:
    static std::uint64_t key(std::uint32_t left, std::uint32_t right) {
        // The left id goes in the high 32 bits and the right id in the low 32, so each ordered
        // pair of ids has its own key.
        return std::uint64_t{left} << 32 | right;
    }

    void encode_piece(const std::string& piece, std::vector<std::uint32_t>& ids) const {
        const std::string text = normalized(piece);
        std::vector<std::uint32_t> symbols;
        for (std::size_t at = 0; at < text.size();) {
            const auto lead = static_cast<unsigned char>(text[at]);
            // The character length is read from the lead byte alone, which relies on encode's
            // precondition of valid UTF-8.
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string character = text.substr(at, length);
            if (const auto found = vocab_.find(character); found != vocab_.end()) {
                symbols.push_back(found->second);
            } else {
                // Byte fallback: each byte becomes its "<0xNN>" token with two uppercase hex
                // digits. at throws if the file lacks one, so the oracle needs files with byte
                // tokens.
                for (const char byte : character) {
                    char name[8];
                    std::snprintf(name, sizeof(name), "<0x%02X>", static_cast<unsigned char>(byte));
                    symbols.push_back(vocab_.at(name));
                }
            }
            at += length;
        }
        while (true) {
            std::size_t best = symbols.size();
            std::pair<std::uint32_t, std::uint32_t> best_merge{
                std::numeric_limits<std::uint32_t>::max(), 0};
            // Quadratic: a full scan for each merge. The strict < keeps the leftmost pair among
            // equal ranks.
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto found = ranks_.find(key(symbols[i], symbols[i + 1]));
                if (found != ranks_.end() && found->second.first < best_merge.first) {
                    best = i;
                    best_merge = found->second;
                }
            }
            if (best == symbols.size()) {
                break;
            }
            // The left symbol becomes the merged id and the right one is erased, so the scan
            // repeats on the shorter list.
            symbols[best] = best_merge.second;
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        ids.insert(ids.end(), symbols.begin(), symbols.end());
    }

    std::unordered_map<std::string, std::uint32_t> vocab_;
    // (left id, right id) -> (rank, id of the merged token); a pair listed twice, its last.
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> ranks_;
    // Kept in file order, which decides ties between added tokens of equal length in encode.
    std::vector<std::string> added_;
    // (pattern, content): an empty pattern prepends the content to a piece that is not empty.
    std::vector<std::pair<std::string, std::string>> normalizer_;
};

} // namespace lumivor::testing
