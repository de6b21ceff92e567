// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "engine/password_check.h"

#include <nettle/md5.h>

#include "engine/data_format.h"

namespace engine {

// Turns a password into its check by spelling its MD5 digest in hexadecimal and reordering the
// characters through format::checkOrder, compares two checks, and blanks text that held a
// password.
std::string passwordCheck(std::string_view password) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    char hex[format::kPasswordCheckLength];
    for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        // The high half comes first: a digest byte 0x3A gives '3', then 'a'.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    std::string check(format::kPasswordCheckLength, '0');
    for (size_t i = 0; i < check.size(); ++i)
        check[i] = hex[format::checkOrder(i)];
    return check;
}

bool passwordCheckMatches(std::string_view stored, std::string_view computed) {
    const size_t n = format::kPasswordCheckLength;
    // A value that is too short never matches, which also keeps the loop inside both views.
    if (stored.size() < n || computed.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = stored[i], b = computed[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

void wipe(std::string& secret) {
    // Writing through volatile keeps the compiler from dropping stores to text that is cleared
    // right after; clear() must come last, since the loop runs on size().
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = ' ';
    secret.clear();
}

}  // namespace engine
