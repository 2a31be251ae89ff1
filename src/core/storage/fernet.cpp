/*
 * Makes and opens encrypted, signed tokens with OpenSSL. encrypt draws an IV, reads the clock and
 * leaves the rest to encrypt_at, which encrypts the message, signs all that precedes the tag and
 * encodes the bytes as text; decrypt goes the other way and checks the tag before it deciphers.
 * Both split the one key into a signing and an encryption half. Failures in making a token throw,
 * while decrypt answers a bad key or token with no value.
 */
#include "core/storage/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace qv::fernet {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char version_byte = 0x80;
constexpr std::size_t header_size = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t tag_size = 32;

struct Keys {
    std::string signing, encryption;
};

// The first 16 bytes sign and the last 16 encrypt; swapping them would make existing tokens
// unreadable. encrypt_at lets the exception through, decrypt turns it into no value.
Keys split_key(std::string_view key) {
    auto raw = base64url_decode(key);
    if (!raw || raw->size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    return {raw->substr(0, 16), raw->substr(16)};
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Serves both directions. `iv` must point at 16 bytes. When decrypting, wrong padding shows as a
// failure of the final call.
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, const unsigned char* iv, std::string_view in) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Padding adds 1 to 16 bytes, so one spare block is enough: 5 bytes encrypt to 16, and 16
    // bytes to 32.
    std::string out(in.size() + 16, '\0');
    int len1 = 0, len2 = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1)
        return std::nullopt;
    // Cuts to what was written. For 32 bytes that hold a 20-byte message, the update gives 16,
    // keeping back the last block, and the final call gives 4.
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = b(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single character beyond full groups of four carries six bits, too few for a byte; two or
    // three carry one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // Old bits may run off the top of acc, as only its lowest `bits` bits are still unread.
        // For `gA` the values 32 and 0 make 2048 with 12 bits, and shifting by 4 gives 0x80.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string generate_key() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes");
    return base64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

std::string encrypt(std::string_view key, std::string_view message) {
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("no random bytes");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return encrypt_at(key, message, static_cast<std::uint64_t>(now.count()), iv);
}

// With time and IV given, the token depends on the arguments alone. A 5-byte message makes 25 + 16
// + 32 = 73 bytes, hence 100 characters.
std::string encrypt_at(std::string_view key, std::string_view message, std::uint64_t timestamp,
                       const std::array<unsigned char, 16>& iv) {
    const Keys keys = split_key(key);
    auto ciphertext = aes_cbc(true, keys.encryption, iv.data(), message);
    if (!ciphertext) throw std::runtime_error("AES encryption failed");
    std::string body;
    body += static_cast<char>(version_byte);
    for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xFF);
    body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    body += *ciphertext;
    // The tag is computed over the body as it stands and then appended, so it covers all but
    // itself.
    body += hmac_sha256(keys.signing, body);
    return base64url_encode(body);
}

std::optional<std::string> decrypt(std::string_view key, std::string_view token) {
    Keys keys;
    try {
        keys = split_key(key);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    auto raw = base64url_decode(token);
    // Keeps the subtraction for cipher_len from wrapping below zero and the reads at fixed offsets
    // inside the buffer.
    if (!raw || raw->size() < header_size + tag_size) return std::nullopt;
    if (static_cast<unsigned char>((*raw)[0]) != version_byte) return std::nullopt;
    const std::size_t cipher_len = raw->size() - header_size - tag_size;
    // Padding gives even an empty message one full block.
    if (cipher_len == 0 || cipher_len % 16 != 0) return std::nullopt;
    std::string_view signed_part(raw->data(), raw->size() - tag_size);
    const std::string expected = hmac_sha256(keys.signing, signed_part);
    // The time CRYPTO_memcmp takes does not depend on which byte differs. Checking here means that
    // ciphertext without a matching tag is never deciphered.
    if (CRYPTO_memcmp(expected.data(), raw->data() + raw->size() - tag_size, tag_size) != 0) return std::nullopt;
    const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
    return aes_cbc(false, keys.encryption, iv, std::string_view(raw->data() + header_size, cipher_len));
}

}  // namespace qv::fernet
