// Feeds arbitrary bytes to the reading of a panel's console output, cut into blocks
// as the SSH channel might deliver them (the first byte chooses the cuts), and
// checks what must hold for any output: the UTF-8 check passes the output through
// unchanged or refuses it exactly when it is not UTF-8, however it is cut; the
// progress of "webu" comes out the same whether the output arrives whole or in
// blocks, and every progress text is a percentage: three characters or a longer number before the "%"; the
// unit details found are UTF-8 and every firmware version found stands in the text.
#include "core/ssh/panel_console.h"
#include "core/base/utf8_text.h"
#include "core/model/datastore.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// "  5%", " 42%": the (at most) three characters before the "%", or a longer
// number whole ("1020%", "99.5%").
void check_progress_text(const std::optional<std::string>& p) {
    if (!p) return;
    require(!p->empty() && p->back() == '%');
    require(qv::valid_utf8(*p));
    const std::string before = p->substr(0, p->size() - 1);
    if (characters(before) > 3) {
        require(before.find_first_not_of("0123456789.") == std::string::npos);
        require(std::count(before.begin(), before.end(), '.') <= 1);
    }
}

struct Webu {
    std::string last_percent;
    bool complete = false;
    std::string last_words;
};

Webu follow(const std::vector<std::string>& blocks) {
    qv::WebuProgress webu;
    for (const auto& b : blocks) check_progress_text(webu.feed(b));
    require(qv::valid_utf8(webu.last_words()));
    require(webu.last_words().find('\n') == std::string::npos);
    return {webu.last_percent(), webu.complete(), webu.last_words()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned cut_seed = data[0];
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Blocks of 1 to 8 bytes, their lengths drawn from the first byte.
    std::vector<std::string> blocks;
    unsigned seed = cut_seed | 1u;
    for (std::size_t at = 0; at < output.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = 1 + ((seed >> 16) % 8);
        blocks.push_back(output.substr(at, len));
        at += len;
    }

    qv::Utf8Stream stream;
    std::string passed;
    std::vector<std::string> whole_blocks;
    bool refused = false;
    try {
        for (const auto& b : blocks) {
            whole_blocks.push_back(stream.feed(b));
            passed += whole_blocks.back();
        }
        stream.finish();
    } catch (const std::runtime_error&) {
        refused = true;
    }
    require(refused == !qv::valid_utf8(output));
    if (!refused) {
        require(passed == output);
        const Webu in_blocks = follow(whole_blocks);
        const Webu whole = follow({output});
        require(in_blocks.last_percent == whole.last_percent);
        require(in_blocks.complete == whole.complete);
        require(in_blocks.last_words == whole.last_words);
    }

    // A query's output reaches the unit details only once the UTF-8 check passed it.
    if (!refused) {
        qv::QuorvelUnit unit;
        qv::parse_unit_info(unit, output);
        require(qv::valid_utf8(unit.firmware()) && qv::valid_utf8(unit.hostname()) &&
                qv::valid_utf8(unit.mac_address()));
    }
    for (const auto& v : qv::firmware_versions(output)) {
        require(!v.empty() && output.find(v) != std::string::npos);
    }
    return 0;
}
