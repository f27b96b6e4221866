/*
 * Loads a byte-pair-encoding tokenizer from a tokenizer JSON document and turns UTF-8 text into
 * token ids. from_json refuses every feature the encoder does not implement. It then builds the
 * vocabulary and its reverse table, per-character and byte-fallback lookups, an open-addressed
 * merge table keyed by id pair, the normalizer steps and the added tokens, and finally picks a
 * word boundary mark. encode splits text around added tokens, normalizes each piece between them,
 * splits it at the mark into words, and merges each word's characters by rank through a heap. A
 * per-thread Workspace, whose word cache is tagged with the tokenizer's serial, carries buffers
 * between calls.
 */
#include "core/embedding/bpe_tokenizer.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/checkpoint/message_format.hpp"
#include "core/embedding/utf8.hpp"

namespace lumivor {

namespace {

using nlohmann::json;

// This value marks an empty merge slot. id_from refuses 2^32 - 1, so no real pair of ids packs to
// all ones.
constexpr std::uint64_t kNoPair = ~std::uint64_t{0};
// Words up to this many bytes are cached, up to this many per thread (then the cache restarts).
constexpr std::size_t kCachedWordBytes = 64;
// That is 65536 words.
constexpr std::size_t kCachedWords = std::size_t{1} << 16;

// Each tokenizer that from_json builds takes the next serial, so a thread's cache can tell which
// tokenizer filled it. Serials start at 1 so that a new Workspace's owner of 0 matches no
// tokenizer.
std::atomic<std::uint64_t> next_serial{1};

// Words and the ids they encode to, in one open-addressed table over two flat arrays: a lookup
// hashes the word once and allocates nothing. Up to kCachedWords, then it starts afresh.
class WordCache {
public:
    // The cached ids of `word` (hashed to `hash`), or nullptr with a count of 0.
    const std::uint32_t* find(std::string_view word, std::uint64_t hash, std::size_t& count) const {
        // Before the first insert there are no slots and mask_ is 0, so probing would index an
        // empty vector.
        if (slots_.empty()) {
            count = 0;
            return nullptr;
        }
        // This is linear probing. insert keeps the table at most half full, so an empty slot
        // always ends the loop.
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.hash == 0) {
                count = 0;
                return nullptr;
            }
            // The hash is compared first, so the byte comparison runs only on a likely match.
            if (slot.hash == hash &&
                word == std::string_view(words_).substr(slot.word, slot.length)) {
                count = slot.count;
                return ids_.data() + slot.ids;
            }
        }
    }

    void insert(std::string_view word, std::uint64_t hash, const std::uint32_t* ids,
                std::size_t count) {
        // Once the cache is full, it is emptied whole rather than evicting single words. The slots
        // keep their size.
        if (size_ >= kCachedWords) {
            clear();
        }
        // For example, with 1024 slots the insert that would store a 513th word first doubles the
        // table to 2048, which keeps the load at most one half.
        if (2 * (size_ + 1) > slots_.size()) {
            grow();
        }
        std::size_t at = hash & mask_;
        while (slots_[at].hash != 0) {
            at = (at + 1) & mask_;
        }
        // word and ids are offsets into words_ and ids_. length fits 16 bits because only words of
        // at most kCachedWordBytes reach insert.
        slots_[at] = {hash, static_cast<std::uint32_t>(words_.size()),
                      static_cast<std::uint32_t>(ids_.size()),
                      static_cast<std::uint16_t>(word.size()), static_cast<std::uint16_t>(count)};
        // Words and ids are only appended, so offsets stored earlier stay valid until clear.
        words_.append(word);
        ids_.insert(ids_.end(), ids, ids + count);
        ++size_;
    }

    // Keeps the table size and mask_, so a cleared cache probes the same number of slots.
    void clear() {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        words_.clear();
        ids_.clear();
        size_ = 0;
    }

    // Never 0, which marks an empty slot.
    static std::uint64_t hash_of(std::string_view word) {
        // Setting the low bit makes every hash odd.
        return std::hash<std::string_view>{}(word) | 1U;
    }

private:
    // word and length locate the word's bytes in words_, and ids and count locate its ids in ids_.
    // A hash of 0 means the slot is empty.
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t word = 0;
        std::uint32_t ids = 0;
        std::uint16_t length = 0;
        std::uint16_t count = 0;
    };

    // The first call makes 1024 slots and each later call doubles them; the sizes stay powers of
    // two so that mask_ replaces a modulo. Every occupied slot is reinserted by its stored hash.
    // Its offsets still point into the unchanged words_ and ids_.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.hash != 0) {
                std::size_t at = slot.hash & mask_;
                while (slots_[at].hash != 0) {
                    at = (at + 1) & mask_;
                }
                slots_[at] = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::string words_;
    std::vector<std::uint32_t> ids_;
};

// For example, left 5 and right 7 give 0x0000000500000007.
std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
    return (std::uint64_t{left} << 32) | right;
}

std::size_t slot_of(std::uint64_t key, std::uint64_t mask) {
    // Fibonacci hashing: the high bits of the product mix both ids.
    return static_cast<std::size_t>(((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask);
}

template <typename... Args>
[[noreturn]] void unsupported(std::string_view pattern, const Args&... args) {
    // This is used for files that are well formed but ask for something encode does not do.
    // Malformed files go through reject instead.
    throw UnsupportedTokenizer(format_message(pattern, args...));
}

// A missing key and an explicit null are treated alike, so a null optional field reads as absent.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// otherwise is returned for an absent or null key. Any other value that is not a boolean is
// refused.
bool flag(const json& object, const char* name, bool otherwise) {
    const json* value = member(object, name);
    if (value == nullptr) {
        return otherwise;
    }
    if (!value->is_boolean()) {
        reject("tokenizer file: '{}' is not true or false", name);
    }
    return value->get<bool>();
}

std::string text_of(const json& value, std::string_view what) {
    if (!value.is_string()) {
        reject("tokenizer file: {} is not a string", what);
    }
    return value.get<std::string>();
}

std::string type_of(const json& node, std::string_view what) {
    const json* type = node.is_object() ? member(node, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
        reject("tokenizer file: the {} has no type", what);
    }
    return type->get<std::string>();
}

// Negative numbers, fractions and strings fail is_number_unsigned. Refusing 2^32 - 1 also keeps
// limit = id + 1 in from_json from wrapping to 0.
std::uint32_t id_from(const json& value, std::string_view what) {
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() >= std::numeric_limits<std::uint32_t>::max()) {
        reject("tokenizer file: {} has an id that is not a number from 0 to 2^32 - 2", what);
    }
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// The code point of the one character `text` holds, or -1 when it holds none or several.
std::int64_t single_character(std::string_view text) {
    char32_t code = 0;
    const std::size_t length = utf8::decode(text, 0, code);
    // A length equal to the whole text means exactly one character. For example, "é" (two bytes)
    // gives 0xE9, and "ab" gives -1.
    return length != 0 && length == text.size() ? std::int64_t{code} : -1;
}

// scratch is the caller's reusable buffer. The result is built there and swapped in, so text and
// scratch trade storage. Matches are found left to right and never overlap, because the search
// resumes after each match: pattern "aa" in "aaa" is replaced once.
void replace_all(std::string& text, const std::string& pattern, const std::string& content,
                 std::string& scratch) {
    // text is left untouched when there is nothing to replace. An empty pattern would otherwise
    // match at every position.
    if (pattern.empty() || text.find(pattern) == std::string::npos) {
        return;
    }
    scratch.clear();
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, from)) {
        scratch.append(text, from, at - from);
        scratch += content;
        from = at + pattern.size();
    }
    scratch.append(text, from, std::string::npos);
    text.swap(scratch);
}

} // namespace

// Per-thread buffers of encode(), kept between calls so that a text costs no allocation.
struct BpeTokenizer::Workspace {
    // Symbols form a doubly linked list by index, and -1 ends it. alive is cleared when a symbol
    // is merged into its left neighbour, but the entry stays in the vector so positions never
    // shift.
    struct Symbol {
        std::uint32_t id;
        std::int32_t prev;
        std::int32_t next;
        bool alive;
    };
    // A possible merge of the symbol at `pos` with the next; the lowest (rank, pos) goes first.
    struct Candidate {
        // For example, rank 3 at position 5 orders as 3 << 32 | 5. Rank decides first, and
        // position breaks ties with the leftmost first.
        std::uint64_t order; // rank << 32 | pos
        std::uint32_t merged;
        bool operator>(const Candidate& other) const { return order > other.order; }
    };

    // Holds the current piece after normalization. The words that encode_word receives are views
    // into it, so it must not change while they are encoded.
    std::string normalized;
    std::string scratch;
    std::vector<Symbol> symbols;
    std::vector<Candidate> queue;
    // Set when an unknown character has been seen but its unk id is not pushed yet, which lets
    // fuse_unk fold a run into one id.
    bool unknown_pending = false;
    // Words already encoded by the tokenizer `cache_owner`.
    WordCache cache;
    // 0 is never a serial, so a new Workspace's cache is cleared before its first use.
    std::uint64_t cache_owner = 0;

    // Links the new symbol to its neighbours by position. The first symbol's prev is -1, and
    // encode_word sets the last one's next to -1 once all characters are in.
    void push(std::uint32_t id) {
        const auto at = static_cast<std::int32_t>(symbols.size());
        symbols.push_back({id, at - 1, at + 1, true});
    }
};

BpeTokenizer BpeTokenizer::from_file(const std::string& path) {
    struct stat status {};
    std::ifstream file(path, std::ios::binary);
    // A directory can open as a stream, so stat refuses it separately. A failing stat alone does
    // not stop loading.
    if (!file.is_open() || (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
        fail("cannot open the tokenizer file {}", path);
    }
    std::ostringstream content;
    content << file.rdbuf();
    // Only a hard read error is reported here. An empty file goes on to from_json, where parsing
    // refuses it.
    if (file.bad()) {
        fail("cannot read the tokenizer file {}", path);
    }
    return from_json(content.str());
}

BpeTokenizer BpeTokenizer::from_json(std::string_view text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        reject("the tokenizer file is not JSON: {}", error.what());
    }
    if (!document.is_object() || member(document, "model") == nullptr) {
        reject("the tokenizer file holds no model");
    }
    // member has already confirmed that "model" exists and is not null.
    const json& model = document["model"];
    const std::string kind = type_of(model, "model");
    if (kind != "BPE") {
        unsupported("the tokenizer's model is {}; only BPE is implemented", kind);
    }
    if (const json* pre = member(document, "pre_tokenizer")) {
        unsupported("the tokenizer has a pre-tokenizer ({}); only BPE over whole pieces is "
                    "implemented",
                    type_of(*pre, "pre-tokenizer"));
    }
    // Dropout is allowed only when it is absent, null or exactly zero.
    if (const json* dropout = member(model, "dropout");
        dropout != nullptr && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
        unsupported("the tokenizer's BPE has dropout, which makes tokens random");
    }
    // Each affix may be absent, null or an empty string; anything else is refused.
    for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (const json* value = member(model, affix);
            value != nullptr && !(value->is_string() && value->get<std::string>().empty())) {
            unsupported("the tokenizer's BPE has a {}", affix);
        }
    }

    BpeTokenizer tokenizer;
    tokenizer.byte_fallback_ = flag(model, "byte_fallback", false);
    tokenizer.fuse_unk_ = flag(model, "fuse_unk", false);
    tokenizer.ignore_merges_ = flag(model, "ignore_merges", false);

    const json* vocab = member(model, "vocab");
    if (vocab == nullptr || !vocab->is_object()) {
        reject("the tokenizer's BPE has no vocabulary");
    }
    // limit ends as one more than the largest id and sizes tokens_. Ids need not be dense, and the
    // gaps stay empty strings.
    std::uint32_t limit = 0;
    tokenizer.vocab_.reserve(vocab->size());
    for (const auto& [token, value] : vocab->items()) {
        const std::uint32_t id = id_from(value, "a vocabulary entry");
        tokenizer.vocab_[token] = id;
        limit = std::max(limit, id + 1);
    }
    tokenizer.tokens_.resize(limit);
    // Single-character tokens go into a direct table for code points below kDirectChars and into a
    // map for the rest. Tokens of several characters go into neither, and entries left at -1 mean
    // no token.
    tokenizer.direct_chars_.assign(kDirectChars, -1);
    tokenizer.byte_tokens_.fill(-1);
    for (const auto& [token, id] : tokenizer.vocab_) {
        tokenizer.tokens_[id] = token;
        const std::int64_t code = single_character(token);
        if (code >= 0 && code < kDirectChars) {
            tokenizer.direct_chars_[static_cast<std::size_t>(code)] = id;
        } else if (code >= 0) {
            tokenizer.other_chars_[static_cast<char32_t>(code)] = id;
        }
    }
    // Byte-fallback tokens are looked up by names from <0x00> to <0xFF> with upper-case hex, so
    // byte 10 looks up "<0x0A>". A byte whose name is absent stays -1.
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t byte = 0; byte < 256; ++byte) {
        const std::string name{'<', '0', 'x', digits[byte >> 4], digits[byte & 15], '>'};
        tokenizer.byte_tokens_[byte] = tokenizer.id_of(name);
    }
    // Without an unk_token, unk_ keeps its initial value. An unk_token that is missing from the
    // vocabulary is refused.
    if (const json* unk = member(model, "unk_token")) {
        const std::string name = text_of(*unk, "the unknown token");
        tokenizer.unk_ = tokenizer.id_of(name);
        if (tokenizer.unk_ < 0) {
            unsupported("the tokenizer's unknown token '{}' is not in its vocabulary", name);
        }
    }

    const json* merges = member(model, "merges");
    if (merges != nullptr && !merges->is_array()) {
        reject("the tokenizer's merges are not a list");
    }
    const std::size_t merge_count = merges == nullptr ? 0 : merges->size();
    // Ranks are stored in 32 bits.
    if (merge_count >= std::numeric_limits<std::uint32_t>::max()) {
        reject("the tokenizer has too many merges");
    }
    // The table gets at least 16 slots and at least twice the merge count, always a power of two,
    // so probes always reach an empty slot. For example, 100 merges give 256 slots.
    std::size_t slots = 16;
    while (slots < 2 * merge_count) {
        slots *= 2;
    }
    tokenizer.merges_.assign(slots, Merge{kNoPair, 0, 0});
    tokenizer.merge_mask_ = slots - 1;
    for (std::size_t rank = 0; rank < merge_count; ++rank) {
        const json& entry = (*merges)[rank];
        std::string left;
        std::string right;
        // A string entry "a b" splits at its single space. An array entry [a, b] can hold tokens
        // that contain spaces.
        if (entry.is_string()) {
            const std::string both = entry.get<std::string>();
            const std::size_t space = both.find(' ');
            // A second space makes the split ambiguous.
            if (space == std::string::npos || both.find(' ', space + 1) != std::string::npos) {
                unsupported("merge {} of the tokenizer is not two tokens apart by one space",
                            rank + 1);
            }
            left = both.substr(0, space);
            right = both.substr(space + 1);
        } else if (entry.is_array() && entry.size() == 2) {
            left = text_of(entry[0], "a merge's token");
            right = text_of(entry[1], "a merge's token");
        } else {
            reject("merge {} of the tokenizer is neither \"A B\" nor [A, B]", rank + 1);
        }
        const std::int64_t a = tokenizer.id_of(left);
        const std::int64_t b = tokenizer.id_of(right);
        // The merged token is the two texts joined, and it must be in the vocabulary too.
        const std::int64_t merged = tokenizer.id_of(left + right);
        if (a < 0 || b < 0 || merged < 0) {
            reject("merge {} of the tokenizer ('{}' '{}') makes or uses a token outside its "
                   "vocabulary",
                   rank + 1, left, right);
        }
        // As in a map built from the list, a pair listed twice keeps its last rank.
        tokenizer.add_merge(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                            static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(merged));
    }

    if (const json* normalizer = member(document, "normalizer")) {
        // Nested Sequences are flattened in file order, because a Sequence's steps go to the front
        // of the pending list. For example, Sequence[Prepend, Sequence[Replace, Replace]] yields
        // Prepend, Replace, Replace.
        std::vector<const json*> pending{normalizer};
        while (!pending.empty()) {
            const json& step = *pending.front();
            pending.erase(pending.begin());
            const std::string type = type_of(step, "normalizer");
            if (type == "Sequence") {
                const json* steps = member(step, "normalizers");
                if (steps == nullptr || !steps->is_array()) {
                    reject("the tokenizer's normalizer Sequence has no list of normalizers");
                }
                std::vector<const json*> inner;
                for (const json& each : *steps) {
                    inner.push_back(&each);
                }
                pending.insert(pending.begin(), inner.begin(), inner.end());
            } else if (type == "Prepend") {
                const json* prepend = member(step, "prepend");
                // A missing prepend text is passed on as null, and text_of refuses it.
                tokenizer.normalizer_.push_back(
                    {true, {}, text_of(prepend ? *prepend : json(), "Prepend's text")});
            } else if (type == "Replace") {
                const json* pattern = member(step, "pattern");
                // Only a pattern given with a "String" member is accepted; every other pattern
                // form is refused.
                const json* literal = pattern ? member(*pattern, "String") : nullptr;
                if (literal == nullptr) {
                    unsupported("the tokenizer's Replace normalizer has a pattern other than a "
                                "plain string");
                }
                const json* content = member(step, "content");
                tokenizer.normalizer_.push_back(
                    {false, text_of(*literal, "Replace's pattern"),
                     text_of(content ? *content : json(), "Replace's content")});
            } else {
                unsupported("the tokenizer has a {} normalizer; only Prepend and Replace are "
                            "implemented",
                            type);
            }
        }
    }

    if (const json* added = member(document, "added_tokens")) {
        if (!added->is_array()) {
            reject("the tokenizer's added tokens are not a list");
        }
        for (const json& token : *added) {
            if (!token.is_object() || member(token, "content") == nullptr ||
                member(token, "id") == nullptr) {
                reject("an added token of the tokenizer has no content or id");
            }
            const std::string content = text_of(token["content"], "an added token's content");
            const std::uint32_t id = id_from(token["id"], "an added token");
            // Each of these options is refused when true and ignored when absent or false.
            for (const char* option : {"single_word", "lstrip", "rstrip", "normalized"}) {
                if (flag(token, option, false)) {
                    unsupported("the tokenizer's added token '{}' is {}", content, option);
                }
            }
            // Its id must be the vocabulary's: one of its own would be given anew on loading.
            if (tokenizer.id_of(content) != std::int64_t{id}) {
                unsupported("the tokenizer's added token '{}' is not its vocabulary's id {}",
                            content, id);
            }
            // added_starts_ flags first bytes, so encode scans added_ only at positions that could
            // start an added token. An empty content is skipped because it would match everywhere.
            if (!content.empty()) {
                tokenizer.added_starts_[static_cast<unsigned char>(content[0])] = true;
                tokenizer.added_.push_back({content, id});
            }
        }
    }
    // The boundary is chosen after the normalizer steps and vocabulary are complete, since it
    // depends on both.
    tokenizer.choose_word_boundary();
    // fetch_add gives each tokenizer a distinct serial even when several threads load tokenizers
    // at once.
    tokenizer.serial_ = next_serial.fetch_add(1);
    return tokenizer;
}

void BpeTokenizer::choose_word_boundary() {
    // A mark that no token holds right after another character: no merge can join the symbols
    // either side of a boundary, so none is ever made there, and each word's merges come in the
    // order the whole piece's would. The whole-piece lookup of ignore_merges does not split.
    if (ignore_merges_) {
        return;
    }
    // Only a step content that is one character with its own token is tried. The first such mark
    // that no token holds after a different character becomes boundary_. If none qualifies,
    // boundary_ stays empty and each piece is merged whole.
    for (const NormalizerStep& step : normalizer_) {
        const std::string& mark = step.content;
        if (single_character(mark) < 0 || id_of(mark) < 0) {
            continue;
        }
        const bool joined =
            std::any_of(tokens_.begin(), tokens_.end(), [&](const std::string& token) {
                // The search starts at 1, so a mark at a token's start is allowed. A mark right
                // after another copy of itself is allowed too: with mark "_", token "__" passes
                // and token "a_" disqualifies the mark.
                for (std::size_t at = token.find(mark, 1); at != std::string::npos;
                     at = token.find(mark, at + 1)) {
                    if (at < mark.size() ||
                        token.compare(at - mark.size(), mark.size(), mark) != 0) {
                        return true;
                    }
                }
                return false;
            });
        if (!joined) {
            boundary_ = mark;
            return;
        }
    }
}

// Table sizing in from_json guarantees an empty slot, so the probe always ends. A slot that
// already holds the same pair is overwritten.
void BpeTokenizer::add_merge(std::uint32_t left, std::uint32_t right, std::uint32_t rank,
                             std::uint32_t merged) {
    const std::uint64_t key = pair_key(left, right);
    for (std::size_t slot = slot_of(key, merge_mask_);; slot = (slot + 1) & merge_mask_) {
        Merge& entry = merges_[slot];
        if (entry.pair == kNoPair || entry.pair == key) {
            entry = {key, rank, merged};
            return;
        }
    }
}

// The probe stops at the pair or at the first empty slot. Entries are never removed, so a probe
// chain is never broken.
const BpeTokenizer::Merge* BpeTokenizer::find_merge(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t key = pair_key(left, right);
    for (std::size_t slot = slot_of(key, merge_mask_);; slot = (slot + 1) & merge_mask_) {
        const Merge& entry = merges_[slot];
        if (entry.pair == key) {
            return &entry;
        }
        if (entry.pair == kNoPair) {
            return nullptr;
        }
    }
}

std::string_view BpeTokenizer::token(std::uint32_t id) const {
    // An id out of range gives an empty view, and so does an id that fell in a gap of the
    // vocabulary.
    return id < tokens_.size() ? std::string_view(tokens_[id]) : std::string_view();
}

std::int64_t BpeTokenizer::id_of(std::string_view text) const {
    const auto found = vocab_.find(std::string(text));
    return found == vocab_.end() ? -1 : std::int64_t{found->second};
}

void BpeTokenizer::encode(std::string_view text, std::vector<std::uint32_t>& ids) const {
    // The whole text is checked first, so every later decode sees only valid UTF-8.
    if (const std::size_t bad = utf8::first_invalid(text); bad != text.size()) {
        reject("the text is not valid UTF-8 (at byte {})", bad);
    }
    // Each thread has one Workspace, shared by every tokenizer used on that thread. The owner
    // check in encode_word keeps their cached words apart.
    thread_local Workspace work;
    std::size_t piece = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const AddedToken* found = nullptr;
        // The longest match wins at each position, and an added token's text never reaches the
        // normalizer. For example, with added tokens "ab" and "abc", the text "abcd" gives abc's
        // id and then encodes "d" as a piece.
        if (added_starts_[static_cast<unsigned char>(text[at])]) {
            // The longest added token that starts here.
            for (const AddedToken& token : added_) {
                if (text.compare(at, token.content.size(), token.content) == 0 &&
                    (found == nullptr || token.content.size() > found->content.size())) {
                    found = &token;
                }
            }
        }
        if (found == nullptr) {
            ++at;
            continue;
        }
        encode_piece(text.substr(piece, at - piece), work, ids);
        ids.push_back(found->id);
        at += found->content.size();
        piece = at;
    }
    // This encodes the tail after the last added token, or the whole text when none matched.
    encode_piece(text.substr(piece), work, ids);
}

std::vector<std::uint32_t> BpeTokenizer::encode(std::string_view text, std::size_t max_tokens,
                                                KeepTokens keep) const {
    std::vector<std::uint32_t> ids;
    encode(text, ids);
    truncate_tokens(ids, max_tokens, keep);
    return ids;
}

void BpeTokenizer::encode_piece(std::string_view piece, Workspace& work,
                                std::vector<std::uint32_t>& ids) const {
    if (piece.empty()) {
        return;
    }
    // Steps run in list order, each on the previous step's output. Prepend is skipped while the
    // text is empty, so empty input stays empty.
    std::string& normalized = work.normalized;
    normalized.assign(piece);
    for (const NormalizerStep& step : normalizer_) {
        if (step.prepend) {
            if (!normalized.empty()) {
                normalized.insert(0, step.content);
            }
        } else {
            replace_all(normalized, step.pattern, step.content, work.scratch);
        }
    }
    if (normalized.empty()) {
        return;
    }
    // When the normalized piece is itself a vocabulary token, it is emitted whole without merging.
    // Otherwise the piece falls through to the merge path.
    if (ignore_merges_) {
        if (const std::int64_t whole = id_of(normalized); whole >= 0) {
            ids.push_back(static_cast<std::uint32_t>(whole));
            return;
        }
    }
    const std::string_view text(normalized);
    if (boundary_.empty()) {
        encode_word(text, work, ids);
        return;
    }
    // A mark starts a new word unless it directly follows another mark, matching the rule in
    // choose_word_boundary. With mark "_", "_a__b" splits into "_a" and "__b".
    const std::size_t mark = boundary_.size();
    std::size_t word = 0;
    for (std::size_t at = text.find(boundary_, 1); at != std::string_view::npos;
         at = text.find(boundary_, at + mark)) {
        if (at < mark || text.compare(at - mark, mark, boundary_) != 0) {
            encode_word(text.substr(word, at - word), work, ids);
            word = at;
        }
    }
    encode_word(text.substr(word), work, ids);
}

void BpeTokenizer::encode_word(std::string_view word, Workspace& work,
                               std::vector<std::uint32_t>& ids) const {
    // Only words of at most 64 bytes are cached; longer ones are merged on every call.
    const bool cacheable = word.size() <= kCachedWordBytes;
    std::uint64_t hash = 0;
    if (cacheable) {
        // A cache filled by another tokenizer is emptied the first time this tokenizer uses the
        // thread's Workspace.
        if (work.cache_owner != serial_) {
            work.cache.clear();
            work.cache_owner = serial_;
        }
        hash = WordCache::hash_of(word);
        std::size_t count = 0;
        if (const std::uint32_t* cached = work.cache.find(word, hash, count)) {
            ids.insert(ids.end(), cached, cached + count);
            return;
        }
    }
    work.symbols.clear();
    work.unknown_pending = false;
    // ASCII bytes skip decoding. Other characters are decoded to their code point and passed on
    // with their bytes for byte fallback.
    for (std::size_t at = 0; at < word.size();) {
        const auto byte = static_cast<unsigned char>(word[at]);
        if (byte < 0x80) {
            add_character(word.substr(at, 1), byte, work);
            ++at;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8::decode(word, at, code);
        add_character(word.substr(at, length), code, work);
        at += length;
    }
    // An unknown run at the end of the word is flushed here.
    if (work.unknown_pending) {
        work.push(static_cast<std::uint32_t>(unk_));
    }
    if (!work.symbols.empty()) {
        // push linked the last symbol to one past the end, so this closes the list.
        work.symbols.back().next = -1;
        merge_word(work);
    }
    const std::size_t start = ids.size();
    for (const auto& symbol : work.symbols) {
        if (symbol.alive) {
            ids.push_back(symbol.id);
        }
    }
    // The ids appended from start onward are what this word encodes to.
    if (cacheable) {
        work.cache.insert(word, hash, ids.data() + start, ids.size() - start);
    }
}

// Each character is tried in this order: its own token, then its bytes when byte_fallback is set
// and every byte has a token, then the unknown token. When none applies, nothing is added.
void BpeTokenizer::add_character(std::string_view utf8, char32_t code, Workspace& work) const {
    std::int64_t id = -1;
    if (code < kDirectChars) {
        id = direct_chars_[code];
    } else if (const auto found = other_chars_.find(code); found != other_chars_.end()) {
        id = found->second;
    }
    if (id >= 0) {
        // A pending unknown is pushed before the known character, which keeps the output in text
        // order.
        if (work.unknown_pending) {
            work.push(static_cast<std::uint32_t>(unk_));
            work.unknown_pending = false;
        }
        work.push(static_cast<std::uint32_t>(id));
        return;
    }
    if (byte_fallback_ && std::all_of(utf8.begin(), utf8.end(), [this](char c) {
            return byte_tokens_[static_cast<unsigned char>(c)] >= 0;
        })) {
        // An unknown character still pending stays so, and follows these bytes.
        for (const char c : utf8) {
            work.push(static_cast<std::uint32_t>(byte_tokens_[static_cast<unsigned char>(c)]));
        }
        return;
    }
    if (unk_ < 0) {
        return; // no unknown token: the character is dropped
    }
    // Without fuse_unk, each unknown character gets its own unk, so the previous one is pushed
    // now. With fuse_unk, two unknowns followed by 'a' give unk and a, instead of unk, unk and a.
    if (work.unknown_pending && !fuse_unk_) {
        work.push(static_cast<std::uint32_t>(unk_));
    }
    work.unknown_pending = true;
}

// Applies merges with the lowest rank first, ties going to the leftmost pair, until no adjacent
// pair has a merge. Queue entries are not removed when a merge changes their neighbours; stale
// entries are dropped when popped.
void BpeTokenizer::merge_word(Workspace& work) const {
    using Candidate = Workspace::Candidate;
    auto& symbols = work.symbols;
    auto& queue = work.queue;
    queue.clear();
    // Positions are indices into symbols and never change during merging.
    for (std::size_t pos = 0; pos + 1 < symbols.size(); ++pos) {
        if (const Merge* merge = find_merge(symbols[pos].id, symbols[pos + 1].id)) {
            queue.push_back({(std::uint64_t{merge->rank} << 32) | pos, merge->merged});
        }
    }
    // std::greater turns the standard max-heap into a min-heap by order.
    const std::greater<Candidate> later;
    std::make_heap(queue.begin(), queue.end(), later);
    // Queues the pair made by the symbol at pos and its current right neighbour, when that pair
    // has a merge.
    const auto offer = [&](std::int32_t pos) {
        const auto& left = symbols[static_cast<std::size_t>(pos)];
        if (left.next < 0) {
            return;
        }
        if (const Merge* merge = find_merge(left.id, symbols[left.next].id)) {
            queue.push_back({(std::uint64_t{merge->rank} << 32) | static_cast<std::uint32_t>(pos),
                             merge->merged});
            std::push_heap(queue.begin(), queue.end(), later);
        }
    };
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), later);
        const Candidate top = queue.back();
        queue.pop_back();
        // The low 32 bits of order hold the position.
        const auto pos = static_cast<std::int32_t>(top.order & 0xFFFFFFFFU);
        auto& symbol = symbols[static_cast<std::size_t>(pos)];
        // The pair is gone when its left symbol was merged away or now ends the word.
        if (!symbol.alive || symbol.next < 0) {
            continue;
        }
        auto& right = symbols[static_cast<std::size_t>(symbol.next)];
        // An entry made stale by an earlier merge no longer names the pair's merge.
        const Merge* merge = find_merge(symbol.id, right.id);
        if (merge == nullptr || merge->merged != top.merged) {
            continue;
        }
        // The left symbol takes the merged id and unlinks the right one, and then both new
        // neighbour pairs are offered. For example, with merges (a,b) rank 0 to ab and (ab,c) rank
        // 1, "abc" first becomes ab,c and then abc.
        symbol.id = top.merged;
        symbol.next = right.next;
        right.alive = false;
        if (right.next >= 0) {
            symbols[static_cast<std::size_t>(right.next)].prev = pos;
        }
        if (symbol.prev >= 0) {
            offer(symbol.prev);
        }
        offer(pos);
    }
}

// max_tokens 0 means no limit. KeepTokens::end keeps the last max_tokens ids and any other value
// keeps the first, so 5 ids with a maximum of 3 keep either the last three or the first three.
void truncate_tokens(std::vector<std::uint32_t>& ids, std::size_t max_tokens, KeepTokens keep) {
    if (max_tokens == 0 || ids.size() <= max_tokens) {
        return;
    }
    if (keep == KeepTokens::end) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max_tokens));
    } else {
        ids.resize(max_tokens);
    }
}

} // namespace lumivor
