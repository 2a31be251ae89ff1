#include "core/model/datastore.h"

#include "core/storage/fernet.h"
#include "quorvel_settings.h"

#include <boost/asio/ip/network_v4.hpp>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace qv {

using namespace std::chrono;

LocalDateTime local_now() {
    // The second and its fraction both come from this one clock reading; two readings could
    // straddle a second and give a time almost a second off.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()) % seconds(1);
    // tm counts years from 1900 and months from 0, so tm_year 126 with tm_mon 11 is December 2026.
    const local_days day = local_days(year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))));
    return LocalDateTime(day.time_since_epoch() + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) +
                         (micros.count() < 0 ? micros + seconds(1) : micros));
}

LocalDateTime program_start_time() {
    // Set by the first call and kept; later calls return the same instant. Initialising a
    // function-local static is thread-safe.
    static const LocalDateTime start = local_now();
    return start;
}

namespace {
// Taken while the program starts, not when the first unit is made.
const LocalDateTime start_stamp = program_start_time();

std::tm to_tm(LocalDateTime t) {
    // floor rounds towards the past, so the time of day is never negative: 1969-12-31 23:00 is -1
    // hour, which gives day -1 and 23 hours, where truncation would give day 0 and -1 hour.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss hms(floor<seconds>(t - day));
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_sec = static_cast<int>(hms.seconds().count());
    tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
    tm.tm_isdst = -1;
    return tm;
}
}  // namespace

std::string format_local(LocalDateTime t, const char* format) {
    const std::tm tm = to_tm(t);
    char buf[128];
    // strftime returns 0 when the text and its terminator do not fit in the buffer; the result is
    // then empty.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string to_iso(LocalDateTime t) {
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss hms(t - day);
    char buf[48];
    // The fraction is padded to six digits, so 123 microseconds become .000123; written as .123
    // they would be read back as 123000.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
    return buf;
}

LocalDateTime from_iso(const std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0;
    int h = 0, mi = 0, s = 0;
    char frac[8] = {0};
    int consumed = 0;
    // %n stores the number of characters read and does not count in the result, so 6 means that
    // all fields were found, and consumed marks where a fraction may begin.
    const int got = std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed);
    if (got != 6) throw std::invalid_argument("not a date-time: " + text);
    long long micros = 0;
    std::size_t pos = static_cast<std::size_t>(consumed);
    if (pos < text.size() && text[pos] == '.') {
        int digits = 0;
        ++pos;
        while (pos < text.size() && digits < 6 && text[pos] >= '0' && text[pos] <= '9') frac[digits++] = text[pos++];
        if (digits == 0) throw std::invalid_argument("not a date-time: " + text);
        // Missing digits are filled on the right: .5 becomes 500000 microseconds. A seventh digit
        // stays unread and is refused by the end check below.
        for (int i = digits; i < 6; ++i) frac[i] = '0';
        micros = std::stoll(frac);
    }
    if (pos != text.size()) throw std::invalid_argument("not a date-time: " + text);
    const year_month_day ymd{year(y), month(mo), day(d)};
    // %2d also accepts a sign, so an hour of -1 can arrive here. ymd.ok() refuses dates such as 30
    // February.
    if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        throw std::invalid_argument("not a date-time: " + text);
    return LocalDateTime(local_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) + microseconds(micros));
}

// ---- QuorvelUnit

QuorvelUnit::QuorvelUnit() { f_.last_update = start_stamp; }
// The mutex is not copied: the new unit has its own, and the fields are read under the other
// unit's lock.
QuorvelUnit::QuorvelUnit(const QuorvelUnit& other) : f_(other.snapshot()) {}
QuorvelUnit& QuorvelUnit::operator=(const QuorvelUnit& other) {
    if (this != &other) {
        // Copied before this unit's own lock is taken. Holding both locks could deadlock when two
        // threads assign a = b and b = a.
        Fields copy = other.snapshot();
        std::lock_guard lock(mutex_);
        f_ = std::move(copy);
    }
    return *this;
}

QuorvelUnit QuorvelUnit::with_ip(std::string ip_address) {
    QuorvelUnit u;
    u.f_.ip_address = std::move(ip_address);
    return u;
}

QuorvelUnit::Fields QuorvelUnit::snapshot() const {
    std::lock_guard lock(mutex_);
    return f_;
}

// A getter's return value is copied before the guard releases the lock. A setter receives its own
// value and moves it in, which keeps the time under the lock short.
#define QV_FIELD(type, name)                          \
    type QuorvelUnit::name() const {                  \
        std::lock_guard lock(mutex_);                 \
        return f_.name;                               \
    }                                                 \
    void QuorvelUnit::set_##name(type v) {            \
        std::lock_guard lock(mutex_);                 \
        f_.name = std::move(v);                       \
    }
QV_FIELD(LocalDateTime, last_update)
QV_FIELD(std::string, mac_address)
QV_FIELD(std::string, ip_address)
QV_FIELD(std::string, serial_number)
QV_FIELD(std::string, hostname)
QV_FIELD(std::string, firmware)
QV_FIELD(std::string, status)
#undef QV_FIELD

void QuorvelUnit::set_unit_info(std::string firmware, std::string hostname, std::string mac_address) {
    // One lock covers all three, so a snapshot cannot mix two queries; separate getter calls still
    // can.
    std::lock_guard lock(mutex_);
    f_.firmware = std::move(firmware);
    f_.hostname = std::move(hostname);
    f_.mac_address = std::move(mac_address);
}

std::string QuorvelUnit::to_string() const { return "QuorvelUnit " + ip_address(); }

bool operator==(const QuorvelUnit& a, const QuorvelUnit& b) {
    if (&a == &b) return true;
    // The snapshots are taken one after the other, so a change made in between can affect the
    // result.
    return a.snapshot() == b.snapshot();
}

// ---- Preferences

namespace {
std::string default_password_token() {
    const std::string password = settings::default_panel_password;
    if (password.empty()) return {};
    return fernet::encrypt(settings::encryption_key, password);
}
}  // namespace

Preferences::Preferences() { f_.qrvl_password = default_password_token(); }
// Copies the list but not the units: both records then point to the same QuorvelUnit objects.
Preferences::Preferences(const Preferences& other) : f_(other.snapshot()) {}
Preferences& Preferences::operator=(const Preferences& other) {
    if (this != &other) {
        Fields copy = other.snapshot();
        std::lock_guard lock(mutex_);
        f_ = std::move(copy);
    }
    return *this;
}

Preferences::Fields Preferences::snapshot() const {
    std::lock_guard lock(mutex_);
    return f_;
}

#define QV_FIELD(type, name, setter)                  \
    type Preferences::name() const {                  \
        std::lock_guard lock(mutex_);                 \
        return f_.name;                               \
    }                                                 \
    void Preferences::setter(type v) {                \
        std::lock_guard lock(mutex_);                 \
        f_.name = std::move(v);                       \
    }
QV_FIELD(UnitList, main_list, set_main_list)
QV_FIELD(std::string, firmware_path, set_firmware_path)
QV_FIELD(std::string, firmware_filename, set_firmware_filename)
QV_FIELD(bool, check_for_updates, set_check_for_updates)
QV_FIELD(std::string, qrvl_username, set_qrvl_username)
QV_FIELD(std::string, qrvl_password, set_qrvl_password_token)
QV_FIELD(bool, auto_port, set_auto_port)
QV_FIELD(long long, http_port, set_http_port)
QV_FIELD(std::string, start_ip, set_start_ip)
QV_FIELD(std::string, end_ip, set_end_ip)
QV_FIELD(std::string, pc_address, set_pc_address)
QV_FIELD(RolloutPlan, rollout_plan, set_rollout_plan)
#undef QV_FIELD

void Preferences::set_qrvl_password(const std::string& password) {
    set_qrvl_password_token(fernet::encrypt(settings::encryption_key, password));
}

std::string Preferences::get_qrvl_password() const {
    auto plain = fernet::decrypt(settings::encryption_key, qrvl_password());
    if (!plain) return {};
    // Text that is not UTF-8 reads as empty, like any other failure.
    const auto& s = *plain;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the length: 110 starts two bytes, 1110 three, 11110
        // four, and 0 marks a byte that cannot start a character. For C3 A9, C3 >> 5 is 6, so len
        // is 2, and A9 >> 6 is 2, a valid continuation.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return {};
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return {};
        // C0 and C1 would spell in two bytes a character that fits in one.
        if (len == 2 && c < 0xC2) return {};
        if (len == 3) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // E0 followed by less than A0 is an overlong form; ED followed by more than 9F is a
            // surrogate, U+D800 to U+DFFF.
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return {};
        }
        if (len == 4) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            // Refuses overlong forms of values below U+10000 and anything above U+10FFFF.
            if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return {};
        }
        i += len;
    }
    return s;
}

bool operator==(const Preferences& a, const Preferences& b) {
    if (&a == &b) return true;
    const auto fa = a.snapshot();
    const auto fb = b.snapshot();
    if (fa.main_list.size() != fb.main_list.size()) return false;
    for (std::size_t i = 0; i < fa.main_list.size(); ++i) {
        const auto& ua = fa.main_list[i];
        const auto& ub = fb.main_list[i];
        if (!ua || !ub) {
            if (ua != ub) return false;
        } else if (!(*ua == *ub)) {
            return false;
        }
    }
    return fa.firmware_path == fb.firmware_path && fa.firmware_filename == fb.firmware_filename &&
           fa.check_for_updates == fb.check_for_updates && fa.qrvl_username == fb.qrvl_username &&
           fa.qrvl_password == fb.qrvl_password && fa.auto_port == fb.auto_port && fa.http_port == fb.http_port &&
           fa.start_ip == fb.start_ip && fa.end_ip == fb.end_ip && fa.pc_address == fb.pc_address &&
           fa.rollout_plan == fb.rollout_plan;
}

// ---- InterfaceConfig

void InterfaceConfig::populate_broadcast_addresses() {
    // Each pass appends exactly one entry, which keeps broadcast_addresses in step with
    // ip_addresses as long as it was empty before; a second call would append a second set.
    for (std::size_t i = 0; i < ip_addresses.size(); ++i) {
        try {
            if (i >= subnet_addresses.size()) throw std::out_of_range("no subnet");
            const std::string& mask = subnet_addresses[i];
            boost::asio::ip::network_v4 net;
            if (!mask.empty() && mask.find('.') == std::string::npos) {
                net = boost::asio::ip::make_network_v4(ip_addresses[i] + "/" + mask);
            } else {
                net = boost::asio::ip::network_v4(boost::asio::ip::make_address_v4(ip_addresses[i]),
                                                  boost::asio::ip::make_address_v4(mask));
            }
            broadcast_addresses.emplace_back(net.broadcast().to_string());
        } catch (const std::exception&) {
            // An IPv6 address, a missing mask or a malformed one ends here; the empty entry holds
            // its place in the list.
            broadcast_addresses.emplace_back(std::nullopt);
        }
    }
}

}  // namespace qv
