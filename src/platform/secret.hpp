// The one owning type for secret bytes: secret values, keys, PRF outputs and
// request lines that may carry them. Its buffer is kept out of swap and core
// dumps where the system allows (small buffers share chunks that are locked
// once each), and is overwritten with zeros before it is
// released: on destruction, on reallocation, when cleared, and when a move
// leaves the source empty. Copies are explicit in intent but allowed (each
// copy wipes itself in turn).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace qavix {

class Secret {
public:
    Secret() noexcept = default;
    Secret(std::string_view text);  // NOLINT: implicit, like a string
    Secret(const char* text) : Secret(std::string_view(text)) {}  // NOLINT
    Secret(const std::string& text) : Secret(std::string_view(text)) {}  // NOLINT
    Secret(const std::uint8_t* data, std::size_t size);
    // Takes over a plain string's content and wipes the string.
    static Secret take(std::string& text);
    static Secret take(std::string&& text) { return take(text); }
    static Secret take(Bytes& bytes);
    static Secret take(Bytes&& bytes) { return take(bytes); }

    Secret(const Secret& other);
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    const char* data() const noexcept { return data_; }
    char* data() noexcept { return data_; }
    const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(data_); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
    ByteView span() const noexcept { return {bytes(), size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT
    // A plain copy, for interfaces that need one; the caller wipes it.
    std::string str() const { return std::string(view()); }

    void append(std::string_view more);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    // Drops the first `n` bytes; the freed tail is wiped.
    void erase_front(std::size_t n) noexcept;
    // Grows with zero bytes, or shrinks wiping what is dropped.
    void resize(std::size_t n);
    // Makes room for at least `n` bytes without changing the content.
    void reserve(std::size_t n);
    // Wipes the content; the buffer is kept for reuse.
    void clear() noexcept;
    // Wipes and frees the buffer.
    void release() noexcept;

    friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Secret& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const Secret& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const Secret& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const Secret& a, const Secret& b) noexcept {
        return a.view().compare(b.view()) <=> 0;
    }

    // Tests: called with every buffer after it is wiped and before it is freed.
    using ReleaseHook = void (*)(const char* data, std::size_t capacity);
    static void set_release_hook_for_testing(ReleaseHook hook) noexcept;
    // Tests: how many chunks small buffers have been given from so far.
    static std::size_t arena_chunks_for_testing() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Secret name -> secret value.
using SecretMap = std::map<std::string, Secret>;

}  // namespace qavix
