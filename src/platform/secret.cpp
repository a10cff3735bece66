#include "platform/secret.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/crypto_backend.hpp"
#include "platform/hardening.hpp"

namespace qavix {

namespace {

std::atomic<Secret::ReleaseHook> g_release_hook{nullptr};

char* allocate(std::size_t capacity) {
    char* p = static_cast<char*>(::operator new(capacity));
    platform::protect_secret_memory(p, capacity);
    return p;
}

void wipe_and_free(char* p, std::size_t capacity) noexcept {
    if (p == nullptr) return;
    platform::crypto::cleanse(p, capacity);
    if (auto hook = g_release_hook.load()) hook(p, capacity);
    ::operator delete(p);
}

}  // namespace

void Secret::set_release_hook_for_testing(ReleaseHook hook) noexcept { g_release_hook.store(hook); }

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
    if (!text.empty()) platform::crypto::cleanse(text.data(), text.size());
    text.clear();
    return s;
}

Secret Secret::take(Bytes& bytes) {
    Secret s(bytes.data(), bytes.size());
    if (!bytes.empty()) platform::crypto::cleanse(bytes.data(), bytes.size());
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
    const std::size_t capacity = std::max({n, capacity_ * 2, std::size_t{32}});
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
        platform::crypto::cleanse(data_ + n, size_ - n);
    }
    size_ = n;
}

void Secret::erase_front(std::size_t n) noexcept {
    n = std::min(n, size_);
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    platform::crypto::cleanse(data_ + size_ - n, n);
    size_ -= n;
}

void Secret::clear() noexcept {
    if (data_ != nullptr && size_ > 0) platform::crypto::cleanse(data_, size_);
    size_ = 0;
}

void Secret::release() noexcept {
    wipe_and_free(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace qavix
