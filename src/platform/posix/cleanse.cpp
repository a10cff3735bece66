// Wiping memory, on its own: everything that holds a secret uses it, and a
// program that needs no other crypto (the client) links only this much of
// OpenSSL.
#include <openssl/crypto.h>

#include "platform/crypto_backend.hpp"

namespace qavix::platform::crypto {

void cleanse(void* data, std::size_t size) {
    if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace qavix::platform::crypto
