// The password cipher against the published Fernet vectors, read in place from the
// shared folder beside the project, and the Preferences password operations.
#include "core/model/datastore.h"
#include "core/storage/fernet.h"
#include "quorvel_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;

std::filesystem::path vectors_dir() { return std::filesystem::path(QV_SHARED_DIR) / "fernet-vectors"; }

// A file that cannot be opened gives a null document, which SKIP_WITHOUT_VECTORS turns into a
// skip; malformed JSON throws and so fails the test.
json load_vectors(const char* name) {
    std::ifstream in(vectors_dir() / name);
    if (!in) return json();
    return json::parse(in);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper.
#define SKIP_WITHOUT_VECTORS(doc)                                                             \
    if ((doc).is_null()) GTEST_SKIP() << "no Fernet vectors at " << vectors_dir().string() \
                                      << " (the shared folder is not beside the project)"

std::uint64_t unix_time_of(const std::string& iso_with_offset) {
    // "1985-10-26T01:20:00-07:00"
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    // All nine conversions must succeed, so a time ending in Z instead of a numeric offset fails
    // here.
    EXPECT_EQ(std::sscanf(iso_with_offset.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om),
              9);
    using namespace std::chrono;
    // std::chrono::day is spelled out because the variable day already hides the type in its own
    // initialiser.
    const sys_days day = year(y) / month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
    auto t = day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s);
    const auto offset = hours(oh) + minutes(om);
    // The offset is local time minus UTC, so it is taken away: 01:20 at -07:00 becomes 08:20 UTC,
    // which is 499162800 for the date above.
    t = sign == '-' ? t + offset : t - offset;
    return static_cast<std::uint64_t>(duration_cast<seconds>(t).count());
}

TEST(FernetVectors, GenerateGivesTheExactToken) {
    const json doc = load_vectors("generate.json");
    SKIP_WITHOUT_VECTORS(doc);
    ASSERT_FALSE(doc.empty());
    for (const auto& v : doc) {
        std::array<unsigned char, 16> iv{};
        for (std::size_t i = 0; i < 16; ++i) iv[i] = v["iv"][i].get<unsigned char>();
        // Time and IV are passed in, as the token is repeatable only with both fixed.
        const auto token = qv::fernet::encrypt_at(v["secret"].get<std::string>(), v["src"].get<std::string>(),
                                                   unix_time_of(v["now"].get<std::string>()), iv);
        EXPECT_EQ(token, v["token"].get<std::string>());
    }
}

TEST(FernetVectors, VerifyDecryptsToTheMessage) {
    const json doc = load_vectors("verify.json");
    SKIP_WITHOUT_VECTORS(doc);
    ASSERT_FALSE(doc.empty());
    for (const auto& v : doc) {
        const auto plain = qv::fernet::decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, v["src"].get<std::string>());
    }
}

TEST(FernetVectors, InvalidTokensAreRejectedExceptTheTimeCases) {
    const json doc = load_vectors("invalid.json");
    SKIP_WITHOUT_VECTORS(doc);
    int rejected = 0, time_cases = 0;
    for (const auto& v : doc) {
        const std::string desc = v["desc"].get<std::string>();
        const auto plain = qv::fernet::decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>());
        // The two kinds are told apart by these capitals in the description. The counts after the
        // loop catch a case that lands in the wrong group, and need changing if the vector file
        // gains or loses cases.
        const bool about_time = desc.find("TS") != std::string::npos || desc.find("TTL") != std::string::npos;
        if (about_time) {
            // Stored tokens are read whatever their age.
            ++time_cases;
            ASSERT_TRUE(plain.has_value()) << desc;
            EXPECT_EQ(*plain, "") << desc;
        } else {
            ++rejected;
            EXPECT_FALSE(plain.has_value()) << desc;
        }
    }
    EXPECT_EQ(rejected, 6);
    EXPECT_EQ(time_cases, 2);
}

TEST(Fernet, TamperingAnyByteIsRejected) {
    const std::string key = qv::fernet::generate_key();
    const std::string token = qv::fernet::encrypt(key, "s3cret");
    auto raw = *qv::fernet::base64url_decode(token);
    // A token is a version byte, 8 bytes of time, 16 of IV, the ciphertext and a 32-byte HMAC. For
    // this text that is 1 + 8 + 16 + 16 + 32 = 73 bytes, and the loop flips one bit in each byte
    // outside the time.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i >= 1 && i < 9) continue;  // the timestamp is authenticated too, checked below
        auto bad = raw;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_FALSE(qv::fernet::decrypt(key, qv::fernet::base64url_encode(bad)).has_value()) << "byte " << i;
    }
    auto stamp = raw;
    // Byte 8 is the lowest of the big-endian time, so the flip shifts it by one second.
    stamp[8] = static_cast<char>(stamp[8] ^ 0x01);
    EXPECT_FALSE(qv::fernet::decrypt(key, qv::fernet::base64url_encode(stamp)).has_value());
    // Four base64 characters are one whole group, so the rest is still well-formed base64 and the
    // shortened HMAC is what must fail.
    EXPECT_FALSE(qv::fernet::decrypt(key, token.substr(0, token.size() - 4)).has_value());
    EXPECT_FALSE(qv::fernet::decrypt("not a key", token).has_value());
    // A bad key makes encrypting throw, while decrypting reports it as no value.
    EXPECT_THROW(qv::fernet::encrypt("short", "x"), std::invalid_argument);
}

TEST(PreferencesPassword, RoundTripAndFreshTokens) {
    qv::Preferences p;
    p.set_qrvl_password("pässwörd");
    const std::string first = p.qrvl_password();
    EXPECT_EQ(p.get_qrvl_password(), "pässwörd");
    p.set_qrvl_password("pässwörd");
    EXPECT_NE(p.qrvl_password(), first);  // a fresh IV every time
    EXPECT_EQ(p.get_qrvl_password(), "pässwörd");
    qv::Preferences q;
    q.set_qrvl_password_token(first);
    EXPECT_EQ(q.get_qrvl_password(), "pässwörd");
}

TEST(PreferencesPassword, AnyFailureReadsAsEmptyText) {
    const std::string other_key = qv::fernet::generate_key();
    // The last two tokens are made with the installation key, so decrypting them succeeds and the
    // UTF-8 check has to reject the text; 0xc3 opens a two-byte character that never ends.
    const struct {
        const char* what;
        std::string token;
    } cases[] = {
        {"empty token", ""},
        {"damaged token", "gAAAAA-not-a-token"},
        {"another key", qv::fernet::encrypt(other_key, "hello")},
        {"not UTF-8", qv::fernet::encrypt(qv::settings::encryption_key, std::string("\xff\xfe\x80", 3))},
        {"truncated multi-byte", qv::fernet::encrypt(qv::settings::encryption_key, std::string("ab\xc3", 3))},
    };
    for (const auto& c : cases) {
        qv::Preferences p;
        p.set_qrvl_password_token(c.token);
        EXPECT_EQ(p.get_qrvl_password(), "") << c.what;
    }
}

TEST(PreferencesPassword, DefaultIsTheInstallationSetting) {
    qv::Preferences p;
    // An empty default must leave the token empty as well, not hold an encrypted empty text.
    if (std::string(qv::settings::default_panel_password).empty()) {
        EXPECT_EQ(p.qrvl_password(), "");
        EXPECT_EQ(p.get_qrvl_password(), "");
    } else {
        EXPECT_EQ(p.get_qrvl_password(), qv::settings::default_panel_password);
    }
    // 44 is the padded base64 length of a 32-byte key: 11 groups of 4 characters.
    EXPECT_EQ(std::string(qv::settings::encryption_key).size(), 44u);
}

}  // namespace
