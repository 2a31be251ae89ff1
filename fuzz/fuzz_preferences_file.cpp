// Feeds arbitrary text to the reading of the preferences file and checks what must
// hold for any of it: the text is either refused with a std::runtime_error (the
// program then keeps the file aside and starts with defaults) or read into a record
// that, written again and read back, is the same record in the same text.
#include "core/storage/preferences_file.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::Preferences prefs;
    try {
        prefs = qv::decode_preferences(text);
    } catch (const std::runtime_error&) {
        return 0;  // any other exception escapes, and the fuzzer reports it
    }
    const std::string written = qv::encode_preferences(prefs);
    const qv::Preferences again = qv::decode_preferences(written);
    require(again == prefs);
    require(qv::encode_preferences(again) == written);
    return 0;
}
