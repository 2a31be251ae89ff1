// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, HMAC-SHA256 over
// version, timestamp, IV and ciphertext, the whole in URL-safe base64.
// Stateless and safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fernet {

std::string base64url_encode(std::string_view bytes);
// Accepts URL-safe base64 with or without padding; no value on any other character.
std::optional<std::string> base64url_decode(std::string_view text);

// A new key: 32 random bytes as 44 characters of URL-safe base64.
std::string generate_key();

// A token for `message` under `key`, stamped now with a random IV. Throws
// std::invalid_argument for a key that is not 32 bytes of URL-safe base64.
std::string encrypt(std::string_view key, std::string_view message);
std::string encrypt_at(std::string_view key, std::string_view message, std::uint64_t timestamp,
                       const std::array<unsigned char, 16>& iv);

// The message of a valid token; no value for a malformed token, a wrong version,
// a bad tag, bad padding or a bad key. The timestamp is not checked (any age).
std::optional<std::string> decrypt(std::string_view key, std::string_view token);

}  // namespace qv::fernet
