// The records passed around the program: a panel of the unit list (QuorvelUnit),
// the preferences (Preferences) and one network adapter of the PC (InterfaceConfig).
//
// Threading: QuorvelUnit and Preferences are shared between the GUI thread and the
// workers. Every field is read as a copy and replaced whole under the record's own
// lock, so no reader ever sees half a value. InterfaceConfig is a plain value that
// one thread builds and then hands on without changing it.
#pragma once

#include "core/model/rollout_plan.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// A local date and time without time zone, to the microsecond.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

LocalDateTime local_now();
// The instant at which the program started: the default of a unit's last_update.
LocalDateTime program_start_time();
// strftime-style formatting of a local date-time ("%I:%M:%S%p" for the Time column).
std::string format_local(LocalDateTime t, const char* format);
// ISO 8601 text with microseconds ("2026-12-15T14:05:09.123456") and back; the
// parse throws std::invalid_argument on malformed text.
std::string to_iso(LocalDateTime t);
LocalDateTime from_iso(const std::string& text);

class QuorvelUnit {
public:
    QuorvelUnit();
    QuorvelUnit(const QuorvelUnit& other);
    QuorvelUnit& operator=(const QuorvelUnit& other);

    // Named construction of any subset of the fields.
    static QuorvelUnit with_ip(std::string ip_address);

    LocalDateTime last_update() const;
    std::string mac_address() const;
    std::string ip_address() const;
    std::string serial_number() const;
    std::string hostname() const;
    std::string firmware() const;
    std::string status() const;

    void set_last_update(LocalDateTime v);
    void set_mac_address(std::string v);
    void set_ip_address(std::string v);
    void set_serial_number(std::string v);
    void set_hostname(std::string v);
    void set_firmware(std::string v);
    void set_status(std::string v);
    // The three fields of a unit-information query, replaced together.
    void set_unit_info(std::string firmware, std::string hostname, std::string mac_address);

    // "QuorvelUnit {ip_address}"
    std::string to_string() const;

    // All seven fields equal, in declaration order.
    friend bool operator==(const QuorvelUnit& a, const QuorvelUnit& b);

private:
    struct Fields {
        LocalDateTime last_update;
        std::string mac_address, ip_address, serial_number, hostname, firmware, status;
        bool operator==(const Fields&) const = default;
    };
    Fields snapshot() const;

    mutable std::mutex mutex_;
    Fields f_;
};

using UnitPtr = std::shared_ptr<QuorvelUnit>;
using UnitList = std::vector<UnitPtr>;

class Preferences {
public:
    // Defaults: no units, update checks on, user "dud", the installation's default
    // panel password enciphered, automatic port, port 0, range 192.168.1.1 to .100.
    Preferences();
    Preferences(const Preferences& other);
    Preferences& operator=(const Preferences& other);

    UnitList main_list() const;
    std::string firmware_path() const;
    std::string firmware_filename() const;
    bool check_for_updates() const;
    std::string qrvl_username() const;
    std::string qrvl_password() const;  // the Fernet token's text, as stored
    bool auto_port() const;
    long long http_port() const;
    std::string start_ip() const;
    std::string end_ip() const;
    // The PC address last chosen for the panels ("" for none); offered again at the
    // next start when the PC still has it.
    std::string pc_address() const;
    // How "Update Firmware" goes: waves, their limit, retries, verification.
    RolloutPlan rollout_plan() const;

    void set_main_list(UnitList v);
    void set_firmware_path(std::string v);
    void set_firmware_filename(std::string v);
    void set_check_for_updates(bool v);
    void set_qrvl_username(std::string v);
    void set_qrvl_password_token(std::string token);
    void set_auto_port(bool v);
    void set_http_port(long long v);
    void set_start_ip(std::string v);
    void set_end_ip(std::string v);
    void set_pc_address(std::string v);
    void set_rollout_plan(RolloutPlan v);

    // Enciphers the password (UTF-8) into a fresh token and stores it.
    void set_qrvl_password(const std::string& password);
    // The deciphered password; empty text on any failure.
    std::string get_qrvl_password() const;

    // All twelve fields equal, the unit lists element by element by unit equality.
    friend bool operator==(const Preferences& a, const Preferences& b);

private:
    struct Fields {
        UnitList main_list;
        std::string firmware_path, firmware_filename;
        bool check_for_updates = true;
        std::string qrvl_username = "dud";
        std::string qrvl_password;
        bool auto_port = true;
        long long http_port = 0;
        std::string start_ip = "192.168.1.1";
        std::string end_ip = "192.168.1.100";
        std::string pc_address;
        RolloutPlan rollout_plan;
    };
    Fields snapshot() const;

    mutable std::mutex mutex_;
    Fields f_;
};

struct InterfaceConfig {
    long long index = 0;
    long long interface_index = 0;
    bool ip_enabled = false;
    std::string description;
    std::vector<std::string> ip_addresses;
    std::vector<std::string> subnet_addresses;
    std::optional<std::vector<std::string>> gateway_addresses = std::vector<std::string>{};
    bool dhcp_enabled = true;
    std::vector<std::optional<std::string>> broadcast_addresses;

    // Appends one broadcast address (or no value) per entry of ip_addresses.
    void populate_broadcast_addresses();

    // Adapters are the same adapter when their index is equal.
    friend bool operator==(const InterfaceConfig& a, const InterfaceConfig& b) { return a.index == b.index; }
};

}  // namespace qv
