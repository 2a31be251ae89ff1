/*
 * Turns a Preferences object into one JSON text and back, and carries that text to and from disk.
 * Writing encodes everything in memory before the file is touched and then hands the text to
 * replace_file_durably. Reading loads the whole file and decodes it strictly: a missing field or a
 * wrong type throws std::runtime_error instead of falling back to a default. Encoder and decoder
 * agree only through field names and the format number, so a change to one needs the same change
 * in the other.
 */
#include "preferences_file.h"

#include <nlohmann/json.hpp>

#include "atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv {

namespace fs = std::filesystem;
using nlohmann::json;

// The first variable that is set and not empty wins. With none of them the folder lies under the
// working directory, made absolute so that a later change of directory does not move it.
fs::path default_storage_path(const std::string& program_name) {
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return fs::path(appdata) / program_name;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / program_name;
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / program_name;
    return fs::absolute(fs::path(".")) / program_name;
}

std::string storage_file_name(const std::string& program_name) {
    std::istringstream words(program_name);
    // Extraction by words drops leading and trailing whitespace and joins the rest with single
    // underscores: " My  Tool " gives "My_Tool.pkl".
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : "_") + word;
    return out + ".pkl";
}

namespace {
constexpr int file_format = 1;

json encode_unit(const QuorvelUnit& u) {
    return json{{"last_update", to_iso(u.last_update())}, {"mac_address", u.mac_address()},
                {"ip_address", u.ip_address()},           {"serial_number", u.serial_number()},
                {"hostname", u.hostname()},               {"firmware", u.firmware()},
                {"status", u.status()}};
}

// The result refers into `obj`, so it must not outlive the document it was taken from.
const json& field(const json& obj, const char* name, json::value_t type) {
    auto it = obj.find(name);
    if (it == obj.end()) throw std::runtime_error(std::string("missing field '") + name + "'");
    // The parser stores a whole number without a sign as unsigned, so 8080 arrives as
    // number_unsigned. Without the second test the format and the port would be refused as having
    // the wrong type.
    const bool ok = it->type() == type || (type == json::value_t::number_integer && it->is_number_unsigned());
    if (!ok) throw std::runtime_error(std::string("field '") + name + "' has the wrong type");
    return *it;
}

std::string text(const json& obj, const char* name) { return field(obj, name, json::value_t::string).get<std::string>(); }

UnitPtr decode_unit(const json& j) {
    if (!j.is_object()) throw std::runtime_error("a unit is not an object");
    auto u = std::make_shared<QuorvelUnit>();
    try {
        u->set_last_update(from_iso(text(j, "last_update")));
    } catch (const std::invalid_argument& e) {
        // std::invalid_argument is not a std::runtime_error, so a bad time is rethrown as one,
        // with the field named. The errors of text() already have that type and pass through.
        throw std::runtime_error(std::string("field 'last_update': ") + e.what());
    }
    u->set_mac_address(text(j, "mac_address"));
    u->set_ip_address(text(j, "ip_address"));
    u->set_serial_number(text(j, "serial_number"));
    u->set_hostname(text(j, "hostname"));
    u->set_firmware(text(j, "firmware"));
    u->set_status(text(j, "status"));
    return u;
}
}  // namespace

std::string encode_preferences(const Preferences& prefs) {
    json units = json::array();
    for (const auto& u : prefs.main_list()) units.push_back(encode_unit(*u));
    json doc{{"format", file_format},
             {"main_list", std::move(units)},
             {"firmware_path", prefs.firmware_path()},
             {"firmware_filename", prefs.firmware_filename()},
             {"check_for_updates", prefs.check_for_updates()},
             {"qrvl_username", prefs.qrvl_username()},
             {"qrvl_password", prefs.qrvl_password()},
             {"auto_port", prefs.auto_port()},
             {"http_port", prefs.http_port()},
             {"start_ip", prefs.start_ip()},
             {"end_ip", prefs.end_ip()}};
    // Invalid UTF-8 in a field (a CSV import in another code page) is kept as the
    // replacement character rather than making the file unwritable.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

Preferences decode_preferences(const std::string& content) {
    json doc;
    try {
        doc = json::parse(content);
    } catch (const json::parse_error& e) {
        // The library's exceptions do not derive from std::runtime_error either; converting them
        // leaves callers one type to catch for a damaged file.
        throw std::runtime_error(e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("the file does not hold a preferences record");
    // Checked before the other fields, so that a file of another format is reported as such and
    // not as one with a missing field.
    if (field(doc, "format", json::value_t::number_integer).get<long long>() != file_format)
        throw std::runtime_error("unknown preferences file format");
    Preferences p;
    UnitList units;
    for (const auto& j : field(doc, "main_list", json::value_t::array)) units.push_back(decode_unit(j));
    p.set_main_list(std::move(units));
    p.set_firmware_path(text(doc, "firmware_path"));
    p.set_firmware_filename(text(doc, "firmware_filename"));
    p.set_check_for_updates(field(doc, "check_for_updates", json::value_t::boolean).get<bool>());
    p.set_qrvl_username(text(doc, "qrvl_username"));
    p.set_qrvl_password_token(text(doc, "qrvl_password"));
    p.set_auto_port(field(doc, "auto_port", json::value_t::boolean).get<bool>());
    const json& port = field(doc, "http_port", json::value_t::number_integer);
    // Above 2^63-1 the conversion to long long would wrap: 9223372036854775808 would turn into a
    // negative port. Smaller values go on to set_http_port unchanged.
    if (port.is_number_unsigned() && port.get<unsigned long long>() > 0x7fffffffffffffffULL)
        throw std::runtime_error("field 'http_port' is out of range");
    p.set_http_port(port.get<long long>());
    p.set_start_ip(text(doc, "start_ip"));
    p.set_end_ip(text(doc, "end_ip"));
    return p;
}

Preferences read_preferences_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                                      file.string() + "'");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read '" + file.string() + "'");
    // An empty file gives an empty text here, which the JSON parser rejects, so it ends in the
    // same exception type as broken content.
    return decode_preferences(buf.str());
}

void write_preferences_file(const fs::path& file, const Preferences& prefs) {
    // Encoding comes first, so that an exception from it leaves the existing file and folder as
    // they were.
    const std::string content = encode_preferences(prefs);
    const fs::path folder = file.parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        // Makes one level only: the parent of the folder must exist already. A bare file name has
        // an empty parent path and skips this step.
        fs::create_directory(folder, ec);
        if (ec) throw std::runtime_error("cannot create folder '" + folder.string() + "': " + ec.message());
    }
    replace_file_durably(file, content);
}

// Copies the file and leaves the original in place. Returns an empty path when there is no regular
// file to keep, and throws when the copy fails.
fs::path keep_unreadable_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    const std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    fs::path backup = file;
    backup += ".unreadable-" + stamp;
    // The stamp has a resolution of one second, so further copies within that second get "-2",
    // "-3" and so on. Should a name be taken after this test, copy_file fails rather than
    // overwrite it.
    for (int n = 2; fs::exists(backup, ec); ++n) {
        backup = file;
        backup += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    fs::copy_file(file, backup, ec);
    if (ec) throw std::runtime_error("cannot keep '" + file.string() + "': " + ec.message());
    return backup;
}

}  // namespace qv
