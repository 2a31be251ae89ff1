#include "core/storage/preferences_file.h"

#include <nlohmann/json.hpp>

#include "core/storage/atomic_file.h"
#include "core/base/utf8_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace qv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// An environment variable's value as a path; nothing when it is unset or empty. On
// Windows the environment's narrow form is the ANSI code page, which cannot hold
// every user name: the wide one is read. Elsewhere the value's bytes are the path's
// bytes as they stand.
std::optional<fs::path> environment_path(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::strlen(name));  // the names are ASCII
    if (const wchar_t* value = _wgetenv(wide_name.c_str()); value && *value) return fs::path(value);
#else
    if (const char* value = std::getenv(name); value && *value) return path_from_utf8(value);
#endif
    return std::nullopt;
}
}  // namespace

fs::path default_storage_path(const std::string& program_name) {
    const fs::path name = path_from_utf8(program_name);
    if (const auto appdata = environment_path("APPDATA")) return *appdata / name;
    if (const auto xdg = environment_path("XDG_CONFIG_HOME")) return *xdg / name;
    if (const auto home = environment_path("HOME")) return *home / u8".config" / name;
    return fs::absolute(fs::path(u8".")) / name;
}

// Splitting on white space drops blanks at the ends and turns a run of them into one underscore. A
// name without words gives just `.pkl`.
std::string storage_file_name(const std::string& program_name) {
    std::istringstream words(program_name);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : "_") + word;
    return out + ".pkl";
}

namespace {
// Written into the file and compared for equality on loading, so raising it makes
// decode_preferences refuse the files written before.
constexpr int file_format = 1;

// JSON text of a string. Bytes that are not UTF-8 (a CSV imported in another code
// page) become U+FFFD rather than making the file unwritable.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte such as 0x82 matches none, gets 0 and is invalid.
        std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is checked against the end before any later byte is read. 0xC0 and 0xC1 could
        // only start overlong forms, and lead bytes above 0xF4 lie past U+10FFFF.
        bool valid = len != 0 && i + len <= s.size() && !(len == 2 && c < 0xC2) && !(len == 4 && c > 0xF4);
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
        if (valid && len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // After 0xE0 a second byte below 0xA0 is an overlong form, after 0xED one above 0x9F
            // is a surrogate; the JSON parser would refuse either on loading.
            valid = !((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F));
        }
        if (valid && len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F));
        }
        if (valid) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so good text after it survives: 0xE9 followed by `t`
            // gives U+FFFD and `t`.
            ++i;
        }
    }
    out += '"';
}

// `name` goes out unescaped, so it must be plain text. `last` leaves out the comma, which JSON
// forbids before a closing brace.
void append_field(std::string& out, const char* indent, const char* name, std::string_view value, bool last = false) {
    out += indent;
    out += '"';
    out += name;
    out += "\": ";
    append_json_string(out, value);
    out += last ? "\n" : ",\n";
}

// `value` must already be JSON, such as a number or true. A comma always follows, so this cannot
// write the last field of an object.
void append_raw_field(std::string& out, const char* name, const std::string& value) {
    out += " \"";
    out += name;
    out += "\": ";
    out += value;
    out += ",\n";
}

// The reference points into `obj` and must not outlive it. The parser stores 8080 as unsigned and
// -5 as signed, so both must pass as an integer; 1.0 is a float and fails.
const json& field(const json& obj, const char* name, json::value_t type) {
    auto it = obj.find(name);
    if (it == obj.end()) throw std::runtime_error(std::string("missing field '") + name + "'");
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
// A whole number of the file from 0 to `most`.
std::size_t count(const json& obj, const char* name, std::size_t most) {
    const json& v = field(obj, name, json::value_t::number_integer);
    const bool negative = !v.is_number_unsigned() && v.get<long long>() < 0;
    if (negative || v.get<unsigned long long>() > most)
        throw std::runtime_error(std::string("field '") + name + "' is out of range");
    return static_cast<std::size_t>(v.get<unsigned long long>());
}

RolloutPlan decode_plan(const json& j) {
    RolloutPlan plan;
    plan.first_wave = count(j, "first_wave", 1u << 30);
    plan.wave_size = count(j, "wave_size", 1u << 30);
    const auto limit = j.find("max_failed_percent");
    if (limit == j.end()) throw std::runtime_error("missing field 'max_failed_percent'");
    if (!limit->is_null()) plan.max_failed_percent = static_cast<unsigned>(count(j, "max_failed_percent", 100));
    plan.retries = static_cast<unsigned>(count(j, "retries", 100));
    plan.verify = field(j, "verify", json::value_t::boolean).get<bool>();
    plan.verify_limit = std::chrono::minutes(count(j, "verify_minutes", 24 * 60));
    return plan;
}

}  // namespace

// Written by hand rather than through a JSON document: a save follows every status
// change of every unit, and building a document of thousands of units each time
// costs several times the write itself. decode_preferences reads it back.
std::string encode_preferences(const Preferences& prefs) {
    const UnitList units = prefs.main_list();
    std::string out;
    out.reserve(512 + units.size() * 260);
    out += "{\n";
    append_raw_field(out, "format", std::to_string(file_format));
    out += " \"main_list\": [";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const QuorvelUnit u(*units[i]);  // one consistent copy of the unit
        out += i ? ",\n  {\n" : "\n  {\n";
        append_field(out, "   ", "last_update", to_iso(u.last_update()));
        append_field(out, "   ", "mac_address", u.mac_address());
        append_field(out, "   ", "ip_address", u.ip_address());
        append_field(out, "   ", "serial_number", u.serial_number());
        append_field(out, "   ", "hostname", u.hostname());
        append_field(out, "   ", "firmware", u.firmware());
        append_field(out, "   ", "status", u.status(), true);
        out += "  }";
    }
    out += units.empty() ? "],\n" : "\n ],\n";
    append_field(out, " ", "firmware_path", prefs.firmware_path());
    append_field(out, " ", "firmware_filename", prefs.firmware_filename());
    append_raw_field(out, "check_for_updates", prefs.check_for_updates() ? "true" : "false");
    append_field(out, " ", "qrvl_username", prefs.qrvl_username());
    append_field(out, " ", "qrvl_password", prefs.qrvl_password());
    append_raw_field(out, "auto_port", prefs.auto_port() ? "true" : "false");
    append_raw_field(out, "http_port", std::to_string(prefs.http_port()));
    append_field(out, " ", "start_ip", prefs.start_ip());
    append_field(out, " ", "end_ip", prefs.end_ip());
    append_field(out, " ", "pc_address", prefs.pc_address());
    const RolloutPlan plan = prefs.rollout_plan();
    std::string rollout = "{\"first_wave\": " + std::to_string(plan.first_wave) +
                          ", \"wave_size\": " + std::to_string(plan.wave_size) + ", \"max_failed_percent\": " +
                          (plan.max_failed_percent ? std::to_string(*plan.max_failed_percent) : std::string("null")) +
                          ", \"retries\": " + std::to_string(plan.retries) +
                          ", \"verify\": " + (plan.verify ? "true" : "false") + ", \"verify_minutes\": " +
                          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(plan.verify_limit).count()) +
                          "}";
    out += " \"rollout\": " + rollout + "\n";
    out += "}\n";
    return out;
}

Preferences decode_preferences(const std::string& content) {
    json doc;
    try {
        doc = json::parse(content);
    } catch (const json::exception& e) {  // a syntax error, or a number too large for a double
        throw std::runtime_error(e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("the file does not hold a preferences record");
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
    if (port.is_number_unsigned() && port.get<unsigned long long>() > 0x7fffffffffffffffULL)
        throw std::runtime_error("field 'http_port' is out of range");
    p.set_http_port(port.get<long long>());
    p.set_start_ip(text(doc, "start_ip"));
    p.set_end_ip(text(doc, "end_ip"));
    // Fields a file written by an older version lacks take their defaults.
    if (doc.contains("pc_address")) p.set_pc_address(text(doc, "pc_address"));
    if (doc.contains("rollout")) p.set_rollout_plan(decode_plan(field(doc, "rollout", json::value_t::object)));
    return p;
}

Preferences read_preferences_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                                      utf8_of(file) + "'");
    std::ostringstream buf;
    // An empty file gives empty text, which the JSON parser refuses, so it ends as an error and
    // not as a default record.
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read '" + utf8_of(file) + "'");
    return decode_preferences(buf.str());
}

void write_preferences_file(const fs::path& file, const Preferences& prefs) {
    const std::string content = encode_preferences(prefs);
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // A bare file name has no parent and needs no folder. create_directory makes a single level,
    // so a missing grandparent ends in the error below.
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
        fs::create_directory(folder, ec);
        if (ec) throw std::runtime_error("cannot create folder '" + utf8_of(folder) + "': " + ec.message());
    }
    replace_file_durably(file, content);
}

fs::path keep_unreadable_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    const std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    fs::path backup = file;
    backup += path_from_utf8(".unreadable-" + stamp);
    for (int n = 2; fs::exists(backup, ec); ++n) {
        backup = file;
        backup += path_from_utf8(".unreadable-" + stamp + "-" + std::to_string(n));
    }
    fs::copy_file(file, backup, ec);
    if (ec) throw std::runtime_error("cannot keep '" + utf8_of(file) + "': " + ec.message());
    return backup;
}

}  // namespace qv
