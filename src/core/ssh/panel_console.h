// The text of a panel's console, read and written: the unit's details in a query's
// output, the output checked for UTF-8 as one stream, the progress a firmware update
// prints, and the firmware URL typed onto the console's command line with its checks.
//
// Threading: the functions are pure and may be called from any thread; the patterns
// behind parse_unit_info are compiled once and shared by every worker (compiled code
// is read-only). A Utf8Stream or a WebuProgress follows one job's output and is used
// by that job's worker only.
#pragma once

#include "core/model/datastore.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace qv {

// Sets the unit's firmware, hostname and mac_address from the text a query
// collected ("Not Found" for a pattern without a match).
void parse_unit_info(QuorvelUnit& unit, const std::string& text);

// Every version of three numbers standing on its own in `text` ("v2.5.0", "2.4.15"),
// as the firmware pattern of a query finds them; none for text that is not UTF-8.
std::vector<std::string> firmware_versions(const std::string& text);

// The console output of a job, checked for UTF-8 as one stream: a character that
// two blocks split is joined, not refused.
class Utf8Stream {
public:
    // The whole characters of what was held and of `block`; the bytes of a character
    // that the block ends inside are held for the next one. Throws a
    // std::runtime_error naming the first byte that is not UTF-8 (its position
    // counted in the whole output).
    std::string feed(const std::string& block);
    // Throws when the output ended inside a character.
    void finish() const;

private:
    std::string held_;
    std::size_t position_ = 0;  // bytes of the output before held_
};

// What a console prints in answer to a command line typed on it, without its echo of
// that line. Many consoles echo what is typed; the firmware URL of "webu" holds
// percent-escapes ("TP-100%20kit.kit"), so an echo read as an answer would show a
// percentage, "100%" even, before a byte was downloaded. The echo is recognised by
// its text wherever it begins, whether it comes in one block or several, and with
// line ends that a console may put into a long line; until what came so far can no
// longer be its beginning, it is held back.
class CommandEcho {
public:
    // `command`: the line as typed, without its line feed.
    explicit CommandEcho(std::string command);
    // Takes the next whole characters of output; gives what may be the answer:
    // everything after the echo (its line end dropped) and, while no echo has come,
    // what cannot be part of one. Text of this block before the echo is not given.
    std::string feed(std::string_view text);
    // What was held back as a possible beginning of the echo, once no more comes.
    std::string flush();
    // The console echoed the command.
    bool seen() const { return seen_; }
    // What the console printed before its echo (the rest of its greeting, its
    // prompt), as far as it came through feed; the last few hundred characters.
    const std::string& before() const { return before_; }

private:
    void released_before(std::string_view text);
    std::string command_;
    std::string held_;
    std::string before_;
    bool seen_ = false;
    bool in_line_end_ = false;  // the echo's line end may still come
};

// The console's prompt: the line that output ends with, when it waits there for
// input without a line end ("PANEL-10> " gives "PANEL-10>"); "" when it ends with a
// line end or holds nothing but blanks.
std::string console_prompt(std::string_view output);

// Follows what a panel prints while "webu" runs: every percentage counts, also one
// that two blocks split.
class WebuProgress {
public:
    // The prompt the console showed before the command (console_prompt); "" when
    // none is known. Call before the first feed.
    void expect_prompt(std::string prompt) { prompt_ = std::move(prompt); }
    // The console shows its prompt again: after a line end of the answer, the line it
    // prints now is the prompt and nothing follows it.
    bool prompt_again() const;
    // The last few lines the panel printed that are no progress and not the prompt,
    // without line ends, joined by " / "; "" for none.
    std::string last_lines() const;

    // Takes the next whole characters of output; gives the progress text of the last
    // percentage among them: its "%" with the (at most) three characters before it,
    // none of them from before an earlier "%".
    std::optional<std::string> feed(std::string_view text);
    // The panel printed "100%": the whole kit arrived.
    bool complete() const { return complete_; }
    // The number of the last percentage printed, with its "%" ("42%"); "" for none.
    const std::string& last_percent() const { return last_percent_; }
    // The last thing the panel printed that is no progress (webu's error, for one),
    // without line ends; "" for none.
    std::string last_words() const;

private:
    void end_line();

    std::string since_percent_;  // the last few characters since the last "%"
    std::string line_;           // the line being printed, from its last "%" on
    std::string words_;
    std::vector<std::string> lines_;  // the last few worded lines, oldest first
    std::string tail_;           // the line being printed, whole (its last characters)
    std::string prompt_;
    bool line_ended_ = false;    // a line end came in the answer
    std::string last_percent_;
    bool complete_ = false;
};

// "http://{address}:{port}/{kit file}", the kit file's name percent-encoded as one
// path segment: every byte but letters, digits and "-._~" as %XX, so that a blank,
// "#", "?" or "%" in the name reaches the file server as part of the name.
std::string firmware_url(std::string_view address, std::string_view port, std::string_view kit_file);

// The path of a firmware URL as the panel requests it ("/TP-100%20kit.kit"); "" for
// a URL without one.
std::string url_path(std::string_view url);

// Why a firmware URL cannot take a panel to the kit ("names no PC address", ...),
// or no value when it can: "http://{address}:{port}/{kit file}".
std::optional<std::string> firmware_url_problem(std::string_view url);

// Whether text that goes onto the panel's command line ("webu {url}") holds a
// control character (C0, DEL, or a C1 control in UTF-8): a line feed would end the
// command early and type the rest as further console commands.
bool has_control_character(std::string_view text);

}  // namespace qv
