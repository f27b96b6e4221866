#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumivor::testing {

using Merges = std::vector<std::pair<std::string, std::string>>;

// The mark the normaliser puts for spaces and before each piece ("▁", U+2581).
inline const std::string kMark = "\xE2\x96\x81";

// A tokenizer file of the kind the engine implements, as the `tokenizers` library writes one:
// the normaliser that prepends the mark and replaces spaces by it, the special tokens <unk>,
// <s> and </s>, the 256 byte tokens, then `chars` and what `merges` use and make, merged in
// the order given.
inline nlohmann::json tokenizer_file(const std::vector<std::string>& chars, const Merges& merges) {
    using nlohmann::json;
    json vocab = json::object();
    const auto add = [&vocab](const std::string& token) {
        if (!vocab.contains(token)) {
            vocab[token] = vocab.size();
        }
    };
    for (const char* special : {"<unk>", "<s>", "</s>"}) {
        add(special);
    }
    for (int byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", byte);
        add(name);
    }
    for (const auto& c : chars) {
        add(c);
    }
    json merge_list = json::array();
    for (const auto& [left, right] : merges) {
        add(left);
        add(right);
        add(left + right);
        merge_list.push_back(left + " " + right);
    }
    json added = json::array();
    for (const char* special : {"<unk>", "<s>", "</s>"}) {
        added.push_back({{"id", vocab[special]},
                         {"content", special},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    return {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", added},
            {"normalizer",
             {{"type", "Sequence"},
              {"normalizers",
               {{{"type", "Prepend"}, {"prepend", kMark}},
                {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", kMark}}}}}},
            {"pre_tokenizer", nullptr},
            {"post_processor", nullptr},
            {"decoder", nullptr},
            {"model",
             {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", "<unk>"},
              {"continuing_subword_prefix", nullptr},
              {"end_of_word_suffix", nullptr},
              {"fuse_unk", true},
              {"byte_fallback", true},
              {"ignore_merges", false},
              {"vocab", vocab},
              {"merges", merge_list}}}};
}

} // namespace lumivor::testing
