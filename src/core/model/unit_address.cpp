#include "core/model/unit_address.h"

#include <cctype>
#include <vector>

namespace qv {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> labels_of(std::string_view name) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            labels.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return labels;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!digit(c)) return false;
    return true;
}

bool ipv4(std::string_view text) {
    const auto labels = labels_of(text);
    if (labels.size() != 4) return false;
    for (auto l : labels) {
        if (!all_digits(l) || l.size() > 3 || (l.size() > 1 && l[0] == '0')) return false;
        if (std::stoi(std::string(l)) > 255) return false;
    }
    return true;
}

}  // namespace

UnitAddressCheck check_unit_address(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    UnitAddressCheck out;
    out.address.assign(text.substr(b, e - b));
    const std::string_view a = out.address;
    auto refuse = [&](std::string why) {
        out.problem = "\"" + out.address + "\" is not a valid IPv4 address or host name: " + std::move(why);
        return out;
    };
    if (a.empty()) {
        out.problem = "an address is needed (an IPv4 address or a host name)";
        return out;
    }
    std::string_view name = a;
    if (name.back() == '.') name.remove_suffix(1);
    const auto labels = labels_of(name);
    if (all_digits(labels.back())) {
        if (ipv4(a)) return out;
        return refuse("an IPv4 address is four numbers of 0 to 255 without leading zeros");
    }
    if (name.size() > 253) return refuse("a host name has at most 253 characters");
    for (auto l : labels) {
        if (l.empty()) return refuse("it has an empty part between dots");
        if (l.size() > 63) return refuse("each part of a host name has at most 63 characters");
        if (l.front() == '-' || l.back() == '-') return refuse("a part of a host name does not begin or end with \"-\"");
        for (char c : l)
            if (!letter(c) && !digit(c) && c != '-')
                return refuse("a host name holds only letters, digits, \"-\" and \".\"");
    }
    return out;
}

}  // namespace qv
