// The UTF-8 path rule. The program keeps every text as UTF-8 in std::string; on
// Windows a std::filesystem::path made from a narrow string reads it in the ANSI
// code page, and .string() of a path writes one, so both corrupt a name such as
// "Prüfung Ω 日本". A text becomes a path, and a path a text, only through
// qv::path_from_utf8 and qv::utf8_of.
//
// This suite reads the sources under src/ (the core and the GUI) and fails on every
// line that breaks the rule, naming it as file:line. It reads lines, not types: a
// line that is right although it looks wrong says why in a comment
// "// utf8-path: ok (why)". Files built only for POSIX (*_posix.cpp), where a narrow
// path is the system's own form, and utf8_path.cpp itself are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Everything wrong with one line. Lines count from 1, and several findings share one text,
// separated by semicolons.
struct Breach {
    int line = 0;
    std::string what;
};

// A source line as the compiler sees its code: comments removed, the insides of
// string and character literals emptied (a literal keeps its prefix and quotes, so
// u8"" and L"" stay apart from a narrow ""). Block comments and raw strings may
// span lines; the state carries over.
class CodeOfLines {
public:
    // Cleans one line and remembers what is still open at its end, so one object must be given a
    // file's lines in order. It first finishes a comment or raw string left open, then copies code
    // character by character. For example, dir / "x"; // y becomes dir / ""; with the comment
    // gone.
    std::string operator()(const std::string& line) {
        std::string out;
        std::size_t i = 0;
        const std::size_t n = line.size();
        while (i < n) {
            if (in_block_comment_) {
                const auto end = line.find("*/", i);
                // The comment goes on past this line; the flag stays set, so the next line starts
                // inside it.
                if (end == std::string::npos) return out;
                in_block_comment_ = false;
                i = end + 2;
                continue;
            }
            if (!raw_end_.empty()) {
                const auto end = line.find(raw_end_, i);
                if (end == std::string::npos) return out;
                // The opening quote was written when the literal began, so a raw string on one
                // line comes out as R"" and one over several lines leaves a quote on its first and
                // last.
                out += '"';
                i = end + raw_end_.size();
                raw_end_.clear();
                continue;
            }
            const char c = line[i];
            // Reached only outside literals, so two slashes inside a string do not cut the line
            // short.
            if (c == '/' && i + 1 < n && line[i + 1] == '/') break;
            if (c == '/' && i + 1 < n && line[i + 1] == '*') {
                in_block_comment_ = true;
                i += 2;
                continue;
            }
            if (c == '"') {
                // The prefix must be read before the quote is added to the output, since it is the
                // word standing at the output's end.
                const bool raw = raw_prefix(word_before(out, out.size()));
                out += '"';
                if (raw) {
                    // R"delim( ... )delim", perhaps over several lines
                    const auto open = line.find('(', i + 1);
                    // For R"x( the delimiter is x and the text to wait for is )x". With no
                    // parenthesis on the line the delimiter counts as empty and the rest of the
                    // line is skipped.
                    const std::string delim = line.substr(i + 1, open == std::string::npos ? 0 : open - i - 1);
                    raw_end_ = ")" + delim + "\"";
                    i = open == std::string::npos ? n : open + 1;
                    continue;
                }
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal.
                for (++i; i < n && line[i] != '"'; ++i)
                    if (line[i] == '\\') ++i;
                out += '"';
                ++i;
                continue;
            }
            // In 1'000 the output ends in 1 when the quote comes, so it is copied as an ordinary
            // character and no literal is opened.
            if (c == '\'' && char_literal_starts(out)) {
                out += "''";
                for (++i; i < n && line[i] != '\''; ++i)
                    if (line[i] == '\\') ++i;
                ++i;
                continue;
            }
            out += c;
            ++i;
        }
        return out;
    }

private:
    // The letters, digits and underscores that end just before `end`; empty when another character
    // stands there. The cast is needed because isalnum is undefined for negative char values.
    static std::string word_before(const std::string& s, std::size_t end) {
        std::size_t b = end;
        while (b > 0 && (std::isalnum(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '_')) --b;
        return s.substr(b, end - b);
    }
    static bool raw_prefix(const std::string& word) {
        return word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R";
    }
    // A quote after a word other than a literal prefix is a digit separator (1'000).
    static bool char_literal_starts(const std::string& out) {
        const std::string w = word_before(out, out.size());
        return w.empty() || w == "L" || w == "u" || w == "U" || w == "u8";
    }

    bool in_block_comment_ = false;
    // The text that closes the open raw string, or empty outside one. Inside one it holds at least
    // a parenthesis and a quote, so the two states cannot be confused.
    std::string raw_end_;
};

// Matches the qualified spellings alone; a bare "path" could be any variable.
const std::string path_type = R"((?:std::filesystem::|filesystem::|fs::)path)";

// Names a file declares with one of `types` before them ("fs::path dir",
// "const std::string& name", "const wchar_t* appdata").
std::set<std::string> declared(const std::vector<std::string>& code, const std::string& types) {
    // The lookahead keeps a type from matching the front of a longer word. A function's name is
    // collected like a variable's, so "fs::path f(" yields f. Names count for the whole file,
    // without regard to scope.
    const std::regex declaration("\\b(?:" + types + R"()(?!\w)\s*(?:const\s*)?[&*]*\s*(?:const\s+)?([A-Za-z_]\w*))");
    std::set<std::string> names;
    for (const auto& line : code)
        for (std::sregex_iterator it(line.begin(), line.end(), declaration), end; it != end; ++it)
            names.insert((*it)[1]);
    return names;
}

// The text from `open` (an opening parenthesis or brace) to its match, without both.
std::string inside(const std::string& s, std::size_t open) {
    // Parentheses and braces share one depth count, so nested calls stay whole: from the first
    // parenthesis of (f(a), b) the result is "f(a), b".
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(' || s[i] == '{') ++depth;
        if (s[i] == ')' || s[i] == '}') {
            if (--depth == 0) return s.substr(open + 1, i - open - 1);
        }
    }
    // No match on this line: the expression runs on to the next, and the rest of this line stands
    // for it.
    return s.substr(open + 1);
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Every breach of the rule in one source file. `file_name` tells the file's kind:
// in *_windows.cpp a path's c_str() is wide, so it cannot be narrow text.
std::vector<Breach> breaches_in(const std::string& file_name, const std::string& text) {
    std::vector<std::string> lines, code;
    {
        std::istringstream in(text);
        // One cleaner serves the whole file, so that comments and raw strings open at a line's end
        // carry over. `lines` and `code` grow together, and the same index means the same source
        // line in both.
        CodeOfLines clean;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            code.push_back(clean(line));
        }
    }
    const std::set<std::string> paths = declared(code, path_type);
    const std::set<std::string> wide = declared(
        code, R"(std::(?:w|u8|u16|u32)string(?:_view)?|(?:wchar_t|char8_t|char16_t|char32_t))");
    // A name that the file also declares as a path or as wide text is left out. Scopes are not
    // known here, so such a name could mean either, and it is not taken for narrow text.
    std::set<std::string> narrow;
    for (const auto& name : declared(code, R"(std::string|std::string_view|char\s*(?:const\s*)?\*)"))
        if (!paths.count(name) && !wide.count(name)) narrow.insert(name);
    // The suffix itself has 12 characters, so the name must have something before it.
    const bool wide_c_str = file_name.size() > 12 && file_name.ends_with("_windows.cpp");

    // The patterns are static so that they are compiled once and not for every file. This one
    // needs a dot or arrow right before the word and empty parentheses after it, so u8string() and
    // to_string() do not match.
    static const std::regex text_of_path(R"((?:\.|->)\s*(?:generic_)?string\s*\(\s*\))");
    // The first group is the variable's name, if there is one, and the second the opening bracket
    // from which the argument is read.
    static const std::regex construction("\\b" + path_type + R"(\s*([A-Za-z_]\w*\s*)?([({]))");
    static const std::regex copy_init("\\b" + path_type + R"(\s+[A-Za-z_]\w*\s*=\s*([^;]*))");
    // The cleaner has emptied the literals, so two bare quotes stand for any narrow one. In dir /
    // u8"x" the prefix comes between the slash and the quotes, and nothing matches. The character
    // before the slash must not be a slash or a star.
    static const std::regex join_literal(R"((?:^|[^/*])/=?\s*"")");
    static const std::regex join_text(
        R"(/=?\s*(?:std::string\s*[({]|std::to_string\s*\(|[\w.>-]+\.(?:utf8_string|ToStdString|ToUTF8)\s*\(\s*\)))");
    // The second group takes up to two characters after the name, which later tell dir / name;
    // from total / name.size().
    static const std::regex join_name(R"((?:^|[^/*])/=?\s*([A-Za-z_]\w*)\b\s*(.?.?))");
    static const std::regex appended(R"(\b([A-Za-z_]\w*)\s*\+=\s*(""|[A-Za-z_]\w*\s*;))");
    static const std::regex c_str_of_name(R"(\b([A-Za-z_]\w*)\s*(?:\.|->)\s*c_str\s*\(\s*\))");
    // Calls that return a path without naming a variable; the pattern above needs a name right
    // before c_str().
    static const std::regex c_str_of_part(
        R"(\b(?:filename|parent_path|stem|extension|path|relative_path|lexically_normal|root_path))"
        R"(\s*\(\s*\)\s*\.\s*c_str\s*\(\s*\))");
    // A type followed by a name, as in "const std::string& program_name"; a lone argument such as
    // "text" does not match.
    static const std::regex parameter_list(R"(^\s*(?:const\s+)?[\w:<>]+\s*[&*]*\s+[&*]*\s*\w+)");
    // Arguments that are no narrow text: wide and u8 literals or strings, the result of
    // path_from_utf8, and expressions ending in a call such as wstring() or native().
    static const std::regex path_ok_argument(
        R"(^(?:u8R?"|LR?"|uR?"|UR?"|std::(?:u8|w|u16|u32)string(?:_view)?\b|(?:qv::)?path_from_utf8\s*\()"
        R"(|.*\.(?:wstring|u8string|path|native)\s*\(\s*\)$))");

    std::vector<Breach> found;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string& c = code[i];
        // The marker is looked for in the line as written, because the cleaned one has lost its
        // comments. Includes are passed over, as their slashes join no paths.
        if (lines[i].find("utf8-path: ok (") != std::string::npos || c.starts_with("#include")) continue;
        std::vector<std::string> what;
        if (std::regex_search(c, text_of_path)) what.push_back("narrow text of a path (qv::utf8_of)");

        for (std::sregex_iterator it(c.begin(), c.end(), construction), end; it != end; ++it) {
            const bool named = (*it)[1].matched;
            const std::string argument =
                trimmed(inside(c, static_cast<std::size_t>(it->position(2))));
            // An empty pair of brackets makes an empty path and converts no text.
            if (argument.empty()) continue;
            if (named && std::regex_search(argument, parameter_list)) continue;  // a function's declaration
            if (std::regex_search(argument, path_ok_argument)) continue;
            if (paths.count(argument) || wide.count(argument)) continue;
            // Whatever was not recognised above counts as narrow text: in fs::path p(text) the
            // name is flagged even when the file does not declare it.
            what.push_back("path made from narrow text (qv::path_from_utf8)");
            break;
        }
        std::smatch m;
        if (std::regex_search(c, m, copy_init)) {
            const std::string value = trimmed(m[1]);
            // Here the doubt goes the other way: a value is reported only if it is known to be
            // narrow, so fs::path kept = f(x) passes, as f may well return a path.
            if (value == "\"\"" || value.starts_with("std::string") || narrow.count(value))
                what.push_back("path made from narrow text (qv::path_from_utf8)");
        }

        bool joined = std::regex_search(c, join_literal) || std::regex_search(c, join_text);
        for (std::sregex_iterator it(c.begin(), c.end(), join_name), end; !joined && it != end; ++it) {
            const std::string next = (*it)[2];
            // The name must be the whole operand. After dir / name; comes a semicolon, which
            // counts; after total / name.size() comes a dot, so the text itself is not joined.
            const bool used_whole = next.empty() || (next[0] != '(' && next[0] != '.' && next[0] != '[' &&
                                                     next != "::" && next != "->");
            // A division such as total / size passes as well, since size is not among the narrow
            // names.
            if (narrow.count((*it)[1]) && used_whole) joined = true;
        }
        for (std::sregex_iterator it(c.begin(), c.end(), appended), end; !joined && it != end; ++it) {
            std::string added = (*it)[2];
            // The pattern takes a name together with its semicolon, which is cut off here before
            // the lookup.
            added = trimmed(added.substr(0, added.find(';')));
            // The left side must be a known path, so text += ".csv" on a std::string is left
            // alone.
            if (paths.count((*it)[1]) && (added == "\"\"" || narrow.count(added))) joined = true;
        }
        if (joined) what.push_back("path joined with narrow text (qv::path_from_utf8)");

        // In files for Windows a path's c_str() is a wide string, so passing it on does not turn
        // it into narrow text.
        if (!wide_c_str) {
            bool c_str = std::regex_search(c, c_str_of_part);
            for (std::sregex_iterator it(c.begin(), c.end(), c_str_of_name), end; !c_str && it != end; ++it)
                if (paths.count((*it)[1]) && !narrow.count((*it)[1])) c_str = true;
            if (c_str) what.push_back("a path's c_str() as text (qv::utf8_of)");
        }

        if (!what.empty()) {
            std::string joined_what;
            for (const auto& w : what) joined_what += (joined_what.empty() ? "" : "; ") + w;
            found.push_back({static_cast<int>(i + 1), joined_what});
        }
    }
    return found;
}

// Reduces the findings to line numbers, so that comparing with a case's list fails on a missing
// line and on an extra one alike.
std::vector<int> flagged_lines(const std::string& file_name, const std::string& text) {
    std::vector<int> out;
    for (const auto& b : breaches_in(file_name, text)) out.push_back(b.line);
    return out;
}

// The checker itself: lines it must flag and lines it must leave alone. Each case
// is a small source; `lines` are the lines (from 1) that break the rule.
TEST(Utf8PathRule, TheCheckerFlagsBreachesAndOnlyThem) {
    // `name` is shown when a case fails, and `file` matters through its ending, which may mark the
    // source as Windows code. An empty `lines` means that nothing may be flagged.
    struct Case {
        const char* name;
        const char* file;
        const char* source;
        std::vector<int> lines;
    };
    const std::vector<Case> cases = {
        {"text of a path", "a.cpp", "std::string s = p.string();", {1}},
        {"file name of a path", "a.cpp", "kit.file_name = file.filename().string();", {1}},
        {"extension of a path", "a.cpp", "std::string ext = file.extension().string();", {1}},
        {"generic text of a path", "a.cpp", "auto g = p.generic_string();", {1}},
        {"through a pointer", "a.cpp", "auto g = entry->string();", {1}},
        {"path from a text", "a.cpp", "auto p = std::filesystem::path(name);", {1}},
        {"named path from a text", "a.cpp", "const fs::path p(text);", {1}},
        {"path from a narrow literal", "a.cpp", "const fs::path icon = resource_path(fs::path(\"icon\"));", {1}},
        {"path from a std::string", "a.cpp", "fs::path x{std::string(\"a\")};", {1}},
        {"path assigned a narrow literal", "a.cpp", "fs::path p = \"kits\";", {1}},
        {"path assigned a std::string", "a.cpp", "void f(const std::string& t) {\n    fs::path p = t;\n}", {2}},
        {"joined with a narrow literal", "a.cpp", "auto f = dir / \"qvu.ico\";", {1}},
        {"appended a narrow literal", "a.cpp", "p /= \"sub\";", {1}},
        {"joined with a std::string", "a.cpp",
         "fs::path f(const fs::path& dir, const std::string& name) {\n    return dir / name;\n}", {2}},
        {"joined with a member text", "a.h",
         "struct W {\n    std::string storage_file;\n"
         "    std::filesystem::path storage_file_path() const { return storage_path / storage_file; }\n};",
         {3}},
        {"extended by a narrow literal", "a.cpp", "fs::path file = f();\nif (!file.has_extension()) file += \".csv\";",
         {2}},
        {"extended by a std::string", "a.cpp", "fs::path file;\nstd::string ext;\nfile += ext;", {3}},
        {"joined with wxWidgets' UTF-8 text", "a.cpp", "auto p = dir / label.utf8_string();", {1}},
        {"joined with a std::string made there", "a.cpp", "auto p = dir / std::string(\"x\");", {1}},
        {"c_str of a path", "a.cpp", "const fs::path p = f();\n::chmod(p.c_str(), 0644);", {2}},
        {"c_str of a file name", "a.cpp", "::open(file.filename().c_str(), O_RDONLY);", {1}},
        {"a later line only", "a.cpp", "// p.string() in a comment\nint x = 1;\nauto t = p.string();", {3}},
        {"block comment ends, code follows", "a.cpp", "/* p.string()\n */ auto t = p.string();", {2}},

        {"wide literals", "a.cpp", "const fs::path icon = fs::path(L\"icon\") / L\"qvu.ico\";", {}},
        {"u8 literals", "a.cpp", "const fs::path icon = fs::path(u8\"icon\") / u8\"qvu.ico\";", {}},
        {"the UTF-8 helpers", "a.cpp",
         "const std::string folder, name;\nauto p = qv::path_from_utf8(folder) / qv::path_from_utf8(name);\n"
         "std::string t = qv::utf8_of(p);",
         {}},
        {"u8string and wstring of a path", "a.cpp", "auto u = p.u8string();\nauto w = p.wstring();", {}},
        {"path from a u8string", "a.cpp",
         "return std::filesystem::path(std::u8string(s.begin(), s.end()));", {}},
        {"path from a wide C string", "a.cpp",
         "if (const wchar_t* appdata = _wgetenv(L\"APPDATA\"))\n    return fs::path(appdata);", {}},
        {"path from a path", "a.cpp", "void f(const fs::path& file) {\n    auto p = fs::path(file);\n}", {}},
        {"a function returning a path", "a.cpp",
         "fs::path default_storage_path(const std::string& program_name) {", {}},
        {"a path assigned a path", "a.cpp", "fs::path kept = keep_unreadable_file(file_);", {}},
        {"a division of numbers", "a.cpp",
         "const std::size_t size = 4;\nconst auto blocks = total / size;\nconst auto rate = bytes / seconds;", {}},
        {"a division by a text's length", "a.cpp", "const std::string name;\nauto r = total / name.size();", {}},
        {"extended by a u8 literal", "a.cpp", "fs::path file;\nfile += u8\".csv\";", {}},
        {"a text extended", "a.cpp", "std::string text;\ntext += \".csv\";", {}},
        {"c_str of a std::string", "a.cpp", "const std::string s;\nputs(s.c_str());", {}},
        {"to_string and to_string()", "a.cpp", "auto a = std::to_string(1) + address.to_string();", {}},
        {"texts in string literals", "a.cpp", "log(\"use p.string() or dir / \\\"x\\\"\");", {}},
        {"a raw string", "a.cpp", "const char* s = R\"(p.string() / \"x\")\";", {}},
        {"a raw string over lines", "a.cpp", "const char* s = R\"x(\np.string()\n)x\";\nauto t = p.string();", {4}},
        {"a character literal", "a.cpp", "if (c == '\"') out += p.u8string();", {}},
        {"a digit separator", "a.cpp", "const int n = 1'000'000;\nauto t = p.string();", {2}},
        {"the allow-list comment", "a.cpp", "auto t = p.string();  // utf8-path: ok (POSIX only)", {}},
        {"a wide c_str on Windows", "served_file_windows.cpp",
         "HANDLE h = CreateFileW(file.c_str(), GENERIC_READ);\nvoid f(const fs::path& file);", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(flagged_lines(c.file, c.source), c.lines) << c.name << ":\n" << c.source;
}

// The sources under src/ keep the rule. Each breach is one failure naming the file,
// the line and what it does.
TEST(Utf8PathRule, TheSourcesKeepIt) {
    const fs::path root = fs::path(QV_SOURCE_DIR);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        if (name.ends_with("_posix.cpp") || name == "utf8_path.cpp") continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::vector<std::string> lines;
        {
            // Splits the text the same way breaches_in does, so a breach's line number less one
            // finds the line as written for the message.
            std::istringstream split(text.str());
            for (std::string l; std::getline(split, l);) lines.push_back(l);
        }
        // The generic form has forward slashes on every platform, so failures read the same
        // everywhere.
        const std::string shown = fs::relative(entry.path(), root).generic_string();
        for (const auto& b : breaches_in(name, text.str()))
            ADD_FAILURE() << shown << ":" << b.line << ": " << trimmed(lines[static_cast<std::size_t>(b.line - 1)])
                          << "\n    " << b.what;
    }
    // Without this the test would pass after reading few files or none, for instance with a wrong
    // source directory.
    EXPECT_GT(files, 50u) << "the sources were not found under " << root;
}

}  // namespace
