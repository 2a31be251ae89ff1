// What a unit's address may be: an IPv4 address in dotted decimal (four numbers of 0
// to 255, no leading zeros) or a host name (labels of letters, digits and hyphens,
// 1 to 63 characters each, not beginning or ending with a hyphen, 253 characters in
// all, an optional final dot). A name whose last label is all digits is taken for a
// mistyped address and refused ("300.1.1.1", "10.0.0"). Blanks around the text are
// no part of it.
//
// Threading: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct UnitAddressCheck {
    std::string address;  // the text without the blanks around it
    std::string problem;  // empty when the address can be used
    bool ok() const { return problem.empty(); }
};

UnitAddressCheck check_unit_address(std::string_view text);

}  // namespace qv
