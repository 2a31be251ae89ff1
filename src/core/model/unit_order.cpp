#include "core/model/unit_order.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>

namespace qv {

namespace {

// Four dot-separated decimal numbers of 0 to 255.
std::optional<std::uint32_t> ipv4_value(const std::string& text) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned number = 0;
        // Stopping at three digits keeps number below 1000; a fourth digit then fails the dot or
        // end check.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 3)
            number = number * 10 + static_cast<unsigned>(text[i++] - '0');
        if (i == start || number > 255) return std::nullopt;
        value = (value << 8) | number;
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// (not an address, value, text): addresses first by value, then the rest by text.
using Key = std::variant<std::tuple<bool, std::uint32_t, std::string>, std::pair<std::string, std::string>,
                         LocalDateTime>;

Key key_of(const QuorvelUnit& u, UnitField field) {
    switch (field) {
        case UnitField::last_update: return u.last_update();
        case UnitField::ip_address: {
            const std::string ip = u.ip_address();
            const auto v = ipv4_value(ip);
            return std::make_tuple(!v.has_value(), v.value_or(0), ip);
        }
        case UnitField::mac_address: {
            std::string t = u.mac_address();
            // Case is ignored first; the text as written then separates values that differ only in
            // case.
            return std::make_pair(folded(t), t);
        }
        case UnitField::firmware: {
            std::string t = u.firmware();
            return std::make_pair(folded(t), t);
        }
        case UnitField::status: {
            std::string t = u.status();
            return std::make_pair(folded(t), t);
        }
        case UnitField::hostname: {
            std::string t = u.hostname();
            return std::make_pair(folded(t), t);
        }
    }
    // For a value outside the cases above all keys are equal, so the stable sort keeps the order.
    return LocalDateTime{};
}

}  // namespace

void sort_units(UnitList& units, UnitField field, bool ascending) {
    // Each key is read once: the fields sit behind the records' locks.
    std::vector<std::pair<Key, UnitPtr>> keyed;
    keyed.reserve(units.size());
    // std::move is only a cast here: key_of has read the unit before the pair takes the pointer.
    for (auto& u : units) keyed.emplace_back(key_of(*u, field), std::move(u));
    std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        // Descending swaps the operands instead of negating the result, so equal keys still
        // compare as equal and keep their order.
        return ascending ? a.first < b.first : b.first < a.first;
    });
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = std::move(keyed[i].second);
}

void sort_units_by_status(UnitList& units, bool ascending, const std::function<StatusGroup(const UnitPtr&)>& group_of) {
    using StatusKey = std::tuple<StatusGroup, std::string, std::string>;
    std::vector<std::pair<StatusKey, UnitPtr>> keyed;
    keyed.reserve(units.size());
    for (auto& u : units) {
        std::string t = u->status();
        keyed.emplace_back(StatusKey{group_of(u), folded(t), t}, std::move(u));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        return ascending ? a.first < b.first : b.first < a.first;
    });
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = std::move(keyed[i].second);
}

}  // namespace qv
