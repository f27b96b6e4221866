#include "core/embedding/static_embedder.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace lumivor {

namespace {

// Texts a thread takes at a time: enough to keep the shared counter out of the way, few enough
// that uneven lengths still spread.
constexpr std::size_t kTextsPerClaim = 8;
constexpr std::size_t kRowsAhead = 4;
constexpr std::size_t kCacheLine = 64;

} // namespace

StaticEmbedder::StaticEmbedder(BpeTokenizer tokenizer, TokenTable table, std::size_t max_tokens,
                               KeepTokens keep)
    : tokenizer_(std::move(tokenizer)), table_(std::move(table)), max_tokens_(max_tokens),
      keep_(keep) {}

std::vector<std::uint32_t> StaticEmbedder::token_ids(std::string_view text) const {
    return tokenizer_.encode(text, max_tokens_, keep_);
}

void StaticEmbedder::embed(std::string_view text, float* out) const {
    thread_local std::vector<std::uint32_t> ids;
    ids.clear();
    tokenizer_.encode(text, ids);
    truncate_tokens(ids, max_tokens_, keep_);
    mean_of_rows(table_, ids.data(), ids.size(), out);
}

void StaticEmbedder::embed_batch(const std::string_view* texts, std::size_t count, float* out,
                                 unsigned threads) const {
    const std::size_t width = dim();
    const std::size_t workers =
        std::min<std::size_t>(std::max(threads, 1U), (count + kTextsPerClaim - 1) / kTextsPerClaim);
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            embed(texts[i], out + i * width);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto work = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t first = next.fetch_add(kTextsPerClaim);
                if (first >= count) {
                    return;
                }
                const std::size_t last = std::min(count, first + kTextsPerClaim);
                for (std::size_t i = first; i < last; ++i) {
                    embed(texts[i], out + i * width);
                }
            }
        } catch (...) {
            stop = true;
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    try {
        for (std::size_t i = 1; i < workers; ++i) {
            helpers.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one share the texts.
    }
    work();
    for (auto& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void mean_of_rows(const TokenTable& table, const std::uint32_t* ids, std::size_t count,
                  float* out) {
    const std::size_t width = table.cols();
    if (count == 0) {
        std::fill(out, out + width, 0.0F);
        return;
    }
    const std::size_t last = table.rows() - 1;
    const auto row_of = [&](std::uint32_t id) {
        return table.row(std::min<std::size_t>(id, last));
    };
    // Rows lie scattered over a table larger than the caches: each is asked for a few rows
    // ahead, so that its loads overlap the additions before it.
    const auto prefetch = [&](std::size_t t) {
        if (t < count) {
            const auto* bytes = reinterpret_cast<const char*>(row_of(ids[t]));
            for (std::size_t at = 0; at < width * sizeof(float); at += kCacheLine) {
                __builtin_prefetch(bytes + at);
            }
        }
    };
    for (std::size_t t = 1; t <= kRowsAhead; ++t) {
        prefetch(t);
    }
    const float* first = row_of(ids[0]);
    std::copy(first, first + width, out);
    for (std::size_t t = 1; t < count; ++t) {
        prefetch(t + kRowsAhead);
        const float* row = row_of(ids[t]);
        for (std::size_t c = 0; c < width; ++c) {
            out[c] += row[c];
        }
    }
    // In double, then rounded once: the float32 quotient for any count, as NumPy divides.
    const auto divisor = static_cast<double>(count);
    for (std::size_t c = 0; c < width; ++c) {
        out[c] = static_cast<float>(static_cast<double>(out[c]) / divisor);
    }
}

} // namespace lumivor
