#include "platform/secret.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/hardening.hpp"

namespace qavix {

namespace {

std::atomic<Secret::ReleaseHook> g_release_hook{nullptr};

// Small buffers come from an arena of chunks kept out of swap and core dumps
// once per chunk, not once per buffer: a vault of many values costs a few
// system calls, not two per value. Each chunk serves one size class, and a
// freed buffer, wiped, goes back to its class's free list. Chunks are kept for
// reuse, so the arena is as large as the most buffers held at once. Where the
// locked-memory limit is reached the kernel refuses the lock, and a chunk is
// still kept out of core dumps and still wiped, as any buffer was before.
// Buffers above the largest class are protected one by one.
// Under AddressSanitizer every buffer is its own allocation, so that a use
// after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define QAVIX_SECRET_ARENA 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QAVIX_SECRET_ARENA 0
#endif
#endif
#ifndef QAVIX_SECRET_ARENA
#define QAVIX_SECRET_ARENA 1
#endif
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kClasses = 7;  // 32 .. 2048 bytes
constexpr std::size_t kLargest = QAVIX_SECRET_ARENA ? kSmallest << (kClasses - 1) : 0;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::align_val_t kPageAlign{4096};

struct FreeBlock {
    FreeBlock* next;
};

class Arena {
public:
    char* take(std::size_t size_class) {
        std::lock_guard lock(mutex_);
        FreeBlock*& head = free_[size_class];
        if (head == nullptr) grow(size_class);
        FreeBlock* block = head;
        head = block->next;
        block->next = nullptr;  // hand out zeros only
        return reinterpret_cast<char*>(block);
    }
    void give_back(char* p, std::size_t size_class) noexcept {
        std::lock_guard lock(mutex_);
        auto* block = reinterpret_cast<FreeBlock*>(p);
        block->next = free_[size_class];
        free_[size_class] = block;
    }
    std::size_t chunks() const noexcept {
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    void grow(std::size_t size_class) {
        // Zeroed and aligned to a page, so the locked pages hold buffers only.
        char* chunk = static_cast<char*>(::operator new(kChunk, kPageAlign));
        std::memset(chunk, 0, kChunk);
        platform::protect_secret_memory(chunk, kChunk);
        ++chunks_;
        const std::size_t block = kSmallest << size_class;
        FreeBlock*& head = free_[size_class];
        for (std::size_t off = kChunk; off >= block; off -= block) {
            auto* b = reinterpret_cast<FreeBlock*>(chunk + off - block);
            b->next = head;
            head = b;
        }
    }

    mutable std::mutex mutex_;
    FreeBlock* free_[kClasses] = {};
    std::size_t chunks_ = 0;
};

// Never destroyed: buffers may be freed by other static destructors.
Arena& arena() {
    static Arena* a = new Arena();
    return *a;
}

std::size_t size_class(std::size_t capacity) noexcept {
    std::size_t c = 0;
    while (c + 1 < kClasses && (kSmallest << c) < capacity) ++c;
    return c;
}

// The capacity a request for `n` bytes is given: a whole block of its class.
std::size_t rounded(std::size_t n) noexcept { return n <= kLargest ? kSmallest << size_class(n) : n; }

char* allocate(std::size_t capacity) {
    if (capacity <= kLargest) return arena().take(size_class(capacity));
    char* p = static_cast<char*>(::operator new(capacity));
    platform::protect_secret_memory(p, capacity);
    return p;
}

void wipe_and_free(char* p, std::size_t capacity) noexcept {
    if (p == nullptr) return;
    wipe_memory(p, capacity);
    if (auto hook = g_release_hook.load()) hook(p, capacity);
    if (capacity <= kLargest) {
        arena().give_back(p, size_class(capacity));
    } else {
        ::operator delete(p);
    }
}

}  // namespace

void Secret::set_release_hook_for_testing(ReleaseHook hook) noexcept { g_release_hook.store(hook); }

std::size_t Secret::arena_chunks_for_testing() noexcept { return arena().chunks(); }

Secret::Secret(std::string_view text) {
    if (text.empty()) return;
    reserve(text.size());
    std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
}

Secret::Secret(const std::uint8_t* data, std::size_t size)
    : Secret(std::string_view(reinterpret_cast<const char*>(data), size)) {}

Secret Secret::take(std::string& text) {
    Secret s(text);
    if (!text.empty()) wipe_memory(text.data(), text.size());
    text.clear();
    return s;
}

Secret Secret::take(Bytes& bytes) {
    Secret s(bytes.data(), bytes.size());
    if (!bytes.empty()) wipe_memory(bytes.data(), bytes.size());
    bytes.clear();
    return s;
}

Secret::Secret(const Secret& other) : Secret(other.view()) {}

Secret& Secret::operator=(const Secret& other) {
    if (this == &other) return *this;
    clear();
    append(other.view());
    return *this;
}

Secret::Secret(Secret&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this == &other) return *this;
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    return *this;
}

Secret::~Secret() { release(); }

void Secret::reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t capacity = rounded(std::max({n, capacity_ * 2, kSmallest}));
    char* p = allocate(capacity);
    if (size_ > 0) std::memcpy(p, data_, size_);
    wipe_and_free(data_, capacity_);
    data_ = p;
    capacity_ = capacity;
}

void Secret::append(std::string_view more) {
    if (more.empty()) return;
    reserve(size_ + more.size());
    std::memcpy(data_ + size_, more.data(), more.size());
    size_ += more.size();
}

void Secret::resize(std::size_t n) {
    if (n > size_) {
        reserve(n);
        std::memset(data_ + size_, 0, n - size_);
    } else if (n < size_) {
        wipe_memory(data_ + n, size_ - n);
    }
    size_ = n;
}

void Secret::erase_front(std::size_t n) noexcept {
    n = std::min(n, size_);
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    wipe_memory(data_ + size_ - n, n);
    size_ -= n;
}

void Secret::clear() noexcept {
    if (data_ != nullptr && size_ > 0) wipe_memory(data_, size_);
    size_ = 0;
}

void Secret::release() noexcept {
    wipe_and_free(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace qavix
