#include "core/rollout/kit_identity.h"

#include "core/base/utf8_path.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qv {

KitIdentity identify_kit(const std::filesystem::path& file, const std::atomic<bool>* stop) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open '" + utf8_of(file) + "': " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    KitIdentity kit;
    kit.file_name = utf8_of(file.filename());
    std::vector<char> block(1 << 20);
    while (in) {
        if (stop && *stop) throw std::runtime_error("reading '" + utf8_of(file) + "' was stopped");
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), got);
        kit.size += got;
    }
    if (in.bad()) throw std::runtime_error("cannot read '" + utf8_of(file) + "'");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    static const char* hex = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
        kit.sha256 += hex[md[i] >> 4];
        kit.sha256 += hex[md[i] & 0xF];
    }
    return kit;
}

std::string kit_identity_line(const KitIdentity& kit) {
    return "Kit " + kit.file_name + ": " + std::to_string(kit.size) + " bytes, SHA-256 " + kit.sha256;
}

KitIdentifier::~KitIdentifier() { stop_reading(); }

void KitIdentifier::stop_reading() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Cleared only after the join; any earlier, the old reading could miss the request, and left
    // set it would stop the next one at once.
    stop_ = false;
}

void KitIdentifier::identify(std::filesystem::path file, std::function<void(const std::string&)> done) {
    stop_reading();
    thread_ = std::thread([this, file = std::move(file), done = std::move(done)] {
        std::string line;
        try {
            line = kit_identity_line(identify_kit(file, &stop_));
        } catch (const std::exception& e) {
            if (stop_) return;  // a later kit, or the window closing, took over
            line = "Kit " + utf8_of(file.filename()) + ": cannot be identified: " + e.what();
        }
        if (!stop_) done(line);
    });
}

}  // namespace qv
