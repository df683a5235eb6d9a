#include "regrules.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

namespace {

const std::u16string header = u"Windows Registry Editor Version 5.00";
const std::u16string root = u"HKEY_CURRENT_USER";
const size_t maxKeyComponent = 255; // the registry refuses longer key names
const size_t maxValueName = 16383;

// A fault at a line of the file; parse() turns it into the result's error.
struct fault
{
    int line;
    std::string reason;
};

[[noreturn]] void fail(int line, const std::string &reason)
{
    throw fault{line, reason};
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string trimmed(const std::u16string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The editor's own words (the root's name, dword:, hex) in any case of their ASCII letters.
bool sameAscii(const std::u16string &text, const std::u16string &word)
{
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t a = text[i], b = word[i];
        if (a != b
            && !(a < 0x80 && b < 0x80 && (a | 0x20) == (b | 0x20) && (a | 0x20) >= u'a'
                 && (a | 0x20) <= u'z'))
            return false;
    }
    return true;
}

bool startsWithWord(const std::u16string &text, size_t at, const std::u16string &word)
{
    return text.size() - at >= word.size() && sameAscii(text.substr(at, word.size()), word);
}

std::u16string decodeUtf16(const std::string &bytes)
{
    if (bytes.size() % 2)
        fail(1, "the UTF-16 text ends in the middle of a character");
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    return text;
}

std::u16string decodeUtf8(const std::string &bytes, size_t from)
{
    std::u16string text;
    text.reserve(bytes.size());
    int line = 1;
    for (size_t i = from; i < bytes.size();) {
        const uint8_t lead = uint8_t(bytes[i]);
        uint32_t code;
        size_t length;
        uint32_t least;
        if (lead < 0x80) {
            code = lead, length = 1, least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F, length = 2, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F, length = 3, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07, length = 4, least = 0x10000;
        } else {
            fail(line, "the text is not valid UTF-8 (save the file as UTF-16 LE or UTF-8)");
        }
        if (bytes.size() - i < length)
            fail(line, "the text is not valid UTF-8 (save the file as UTF-16 LE or UTF-8)");
        for (size_t k = 1; k < length; ++k) {
            const uint8_t next = uint8_t(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                fail(line, "the text is not valid UTF-8 (save the file as UTF-16 LE or UTF-8)");
            code = code << 6 | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            fail(line, "the text is not valid UTF-8 (save the file as UTF-16 LE or UTF-8)");
        if (code >= 0x10000) {
            code -= 0x10000;
            text += char16_t(0xD800 + (code >> 10));
            text += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            text += char16_t(code);
        }
        if (code == u'\n')
            ++line;
        i += length;
    }
    return text;
}

std::vector<std::u16string> splitLines(const std::u16string &text)
{
    std::vector<std::u16string> lines;
    size_t begin = 0;
    while (true) {
        const size_t end = text.find(u'\n', begin);
        std::u16string line = text.substr(begin, end == std::u16string::npos ? end : end - begin);
        if (!line.empty() && line.back() == u'\r')
            line.pop_back();
        lines.push_back(line);
        if (end == std::u16string::npos)
            break;
        begin = end + 1;
    }
    return lines;
}

// A quoted text starting at text[at] == '"', with the escapes that the registry editors write:
// \\ and \" (Windows' and Wine's), and \n, \r and \0 (Wine's, for a line break or a NUL).
std::u16string quoted(const std::u16string &text, size_t &at, int line, const char *what)
{
    std::u16string result;
    for (++at; at < text.size(); ++at) {
        char16_t c = text[at];
        if (c == u'"') {
            ++at;
            return result;
        }
        if (c == u'\\') {
            if (++at == text.size())
                break;
            c = text[at];
            if (c == u'n')
                c = u'\n';
            else if (c == u'r')
                c = u'\r';
            else if (c == u'0')
                c = u'\0';
            else if (c != u'\\' && c != u'"')
                fail(line, std::string("an unknown escape \\") + regUtf8(text.substr(at, 1))
                                   + " in " + what
                                   + " (the registry editor writes \\\\, \\\", \\n, \\r and \\0)");
        }
        result += c;
    }
    fail(line,
         std::string(what)
                 + " has no closing quote on its line (a line break in a text is written \\n)");
}

void expectEnd(const std::u16string &text, size_t at, int line)
{
    if (!trimmed(text.substr(at)).empty())
        fail(line, "text after the value: \"" + regUtf8(trimmed(text.substr(at))) + "\"");
}

std::vector<uint8_t> hexBytes(const std::u16string &list, int line)
{
    std::vector<uint8_t> bytes;
    const std::u16string all = trimmed(list);
    if (all.empty())
        return bytes;
    size_t begin = 0;
    while (true) {
        const size_t end = all.find(u',', begin);
        const std::u16string item = trimmed(all.substr(begin, end == all.npos ? end : end - begin));
        if (item.empty() && end == all.npos) {
            fail(line, "the hex data ends with a comma: it is cut off, or its line lacks the \\ "
                       "that goes on in the next one");
        }
        if (item.empty() || item.size() > 2 || hexDigit(item[0]) < 0
            || (item.size() == 2 && hexDigit(item[1]) < 0))
            fail(line, "\"" + regUtf8(item) + "\" is not a byte in hex (00 to ff)");
        bytes.push_back(uint8_t(item.size() == 1 ? hexDigit(item[0])
                                                 : hexDigit(item[0]) << 4 | hexDigit(item[1])));
        if (end == all.npos)
            return bytes;
        begin = end + 1;
    }
}

// Whether the registry may take a key name for one of the two that the rules must keep clear
// of. It compares names by their upper case with a table of Windows' own, which may fold
// letters such as 'ſ' (whose upper case is 'S') or 'ı' ('I') as Unicode does; and a blank at
// either end of a name is easily lost on the way. Both are taken for the name.
bool mayBe(const std::u16string &name, const std::u16string &guarded)
{
    return regFold(trimmed(name)) == regFold(guarded);
}

// Why a name that is not plainly the guarded one was taken for it.
std::string unsure(const std::u16string &name, const std::u16string &guarded)
{
    if (sameAscii(name, guarded))
        return {};
    return " (the registry may take \"" + regUtf8(name) + "\" for " + regUtf8(guarded)
           + ": write the name in ASCII letters, without blanks at its ends)";
}

struct section
{
    std::u16string key;
    bool deleted = false;
    int line = 0;
};

section keyLine(const std::u16string &text, int line)
{
    if (text.back() != u']')
        fail(line, "a key line must end with ]");
    section result;
    result.line = line;
    std::u16string path = text.substr(1, text.size() - 2);
    if (!path.empty() && path[0] == u'-') {
        result.deleted = true;
        path.erase(0, 1);
    }
    const size_t slash = path.find(u'\\');
    const std::u16string top = path.substr(0, slash);
    if (!sameAscii(top, root)) {
        fail(line, "\"" + regUtf8(top)
                           + "\" is outside HKEY_CURRENT_USER: the module runs with the "
                             "pupil's rights and keeps only values of HKEY_CURRENT_USER");
    }
    std::vector<std::u16string> parts;
    if (slash != path.npos) {
        size_t begin = slash + 1;
        while (true) {
            const size_t end = path.find(u'\\', begin);
            parts.push_back(path.substr(begin, end == path.npos ? end : end - begin));
            if (parts.back().empty())
                fail(line, "the key path has an empty name between backslashes");
            if (parts.back().size() > maxKeyComponent)
                fail(line, "a key name is longer than 255 characters");
            if (end == path.npos)
                break;
            begin = end + 1;
        }
        result.key = path.substr(slash + 1);
    }
    if (parts.size() >= 2 && mayBe(parts[0], u"Software") && mayBe(parts[1], u"Policies")) {
        fail(line, "HKEY_CURRENT_USER\\Software\\Policies belongs to Group Policy: the pupil's "
                   "account cannot write it"
                           + unsure(parts[0], u"Software") + unsure(parts[1], u"Policies"));
    }
    if (result.deleted && parts.empty())
        fail(line, "HKEY_CURRENT_USER itself cannot be deleted");
    if (result.deleted && parts.size() == 1 && mayBe(parts[0], u"Software")) {
        fail(line, "deleting HKEY_CURRENT_USER\\Software would delete "
                   "HKEY_CURRENT_USER\\Software\\Policies, which belongs to Group Policy"
                           + unsure(parts[0], u"Software"));
    }
    return result;
}

bool within(const std::u16string &key, const std::u16string &folder)
{
    const std::u16string k = regFold(key), f = regFold(folder);
    return k == f
           || (k.size() > f.size() && k.compare(0, f.size(), f) == 0 && k[f.size()] == u'\\');
}

std::string keyName(const std::u16string &key)
{
    return "HKEY_CURRENT_USER" + (key.empty() ? std::string() : "\\" + regUtf8(key));
}

void parseLines(const std::vector<std::u16string> &lines, std::vector<regRule> &rules)
{
    if (lines.empty() || trimmed(lines[0]) != header) {
        if (!lines.empty() && trimmed(lines[0]) == u"REGEDIT4") {
            fail(1, "REGEDIT4 files are not read: export as \"Registration Files (*.reg)\", "
                    "which begins with \"Windows Registry Editor Version 5.00\"");
        }
        fail(1, "the file does not begin with \"Windows Registry Editor Version 5.00\"");
    }
    section current;
    bool inKey = false;
    std::vector<section> kept; // the key lines that do not delete
    for (size_t index = 1; index < lines.size(); ++index) {
        const int line = int(index) + 1;
        const std::u16string text = trimmed(lines[index]);
        if (text.empty() || text[0] == u';')
            continue;
        if (text.find(u'\0') != text.npos)
            fail(line, "the line holds a NUL character");
        if (text[0] == u'[') {
            current = keyLine(text, line);
            inKey = true;
            if (current.deleted) {
                regRule rule;
                rule.kind = regRule::deleteKey;
                rule.key = current.key;
                rule.line = line;
                rules.push_back(rule);
            } else {
                kept.push_back(current);
            }
            continue;
        }
        if (text[0] != u'"' && text[0] != u'@')
            fail(line, "the line is neither a key in [brackets], a value nor a ; comment");
        if (!inKey)
            fail(line, "a value before the first key");
        if (current.deleted) {
            fail(line, "a value under a deleted key (the key's line begins with [-), which "
                       "the registry editor would not set either");
        }

        regRule rule;
        rule.key = current.key;
        rule.line = line;
        size_t at = 0;
        if (text[0] == u'@')
            at = 1;
        else
            rule.name = quoted(text, at, line, "the value's name");
        if (rule.name.find(u'\0') != rule.name.npos)
            fail(line, "the value's name holds \\0, at which the registry would end it");
        if (rule.name.size() > maxValueName)
            fail(line, "the value's name is longer than 16383 characters");
        while (at < text.size() && isBlank(text[at]))
            ++at;
        if (at == text.size() || text[at] != u'=')
            fail(line, "the value's name is not followed by =");
        ++at;
        while (at < text.size() && isBlank(text[at]))
            ++at;

        if (at < text.size() && text[at] == u'-') {
            rule.kind = regRule::deleteValue;
            expectEnd(text, at + 1, line);
        } else if (at < text.size() && text[at] == u'"') {
            const std::u16string value = quoted(text, at, line, "the text");
            expectEnd(text, at, line);
            rule.type = 1; // REG_SZ, stored with its terminating NUL
            for (char16_t c : value + u'\0') {
                rule.data.push_back(uint8_t(c));
                rule.data.push_back(uint8_t(c >> 8));
            }
        } else if (startsWithWord(text, at, u"dword:")) {
            const std::u16string digits = trimmed(text.substr(at + 6));
            uint32_t value = 0;
            if (digits.empty() || digits.size() > 8)
                fail(line, "a dword takes 1 to 8 hex digits");
            for (char16_t c : digits) {
                if (hexDigit(c) < 0)
                    fail(line, "a dword takes 1 to 8 hex digits");
                value = value << 4 | uint32_t(hexDigit(c));
            }
            rule.type = 4; // REG_DWORD, little-endian
            for (int shift = 0; shift < 32; shift += 8)
                rule.data.push_back(uint8_t(value >> shift));
        } else if (startsWithWord(text, at, u"hex")) {
            at += 3;
            rule.type = 3; // REG_BINARY
            if (at < text.size() && text[at] == u'(') {
                const size_t close = text.find(u')', at);
                const std::u16string digits = close == text.npos
                                                      ? std::u16string()
                                                      : text.substr(at + 1, close - at - 1);
                if (digits.empty() || digits.size() > 8)
                    fail(line, "hex( ) takes the value's type in 1 to 8 hex digits");
                rule.type = 0;
                for (char16_t c : digits) {
                    if (hexDigit(c) < 0)
                        fail(line, "hex( ) takes the value's type in 1 to 8 hex digits");
                    rule.type = rule.type << 4 | uint32_t(hexDigit(c));
                }
                at = close + 1;
            }
            if (at == text.size() || text[at] != u':')
                fail(line, "hex data must follow \"hex:\" or \"hex(type):\"");
            // The editor wraps long data: a line that ends with \ goes on in the next one.
            std::u16string list = text.substr(at + 1);
            while (!list.empty() && list.back() == u'\\') {
                list.pop_back();
                if (++index == lines.size())
                    fail(line, "the file ends inside a value continued with \\");
                const std::u16string next = trimmed(lines[index]);
                if (next.empty() || next[0] == u'"' || next[0] == u'@' || next[0] == u'['
                    || next[0] == u';') {
                    fail(line, "the hex data is cut off: line " + std::to_string(index)
                                       + " ends with \\ to go on, but line "
                                       + std::to_string(index + 1)
                                       + (next.empty() ? " is empty" : " is not hex data"));
                }
                list += next;
            }
            rule.data = hexBytes(list, line);
        } else {
            fail(line, "the value is neither \"text\", dword:, hex:, hex(type): nor - (delete)");
        }
        rules.push_back(rule);
    }
    // A key line without a value to set below it still makes the registry editor create the
    // key, so the module keeps it too; a key that a value sets needs no rule of its own.
    std::set<std::u16string> made;
    for (const regRule &rule : rules) {
        if (rule.kind == regRule::setValue)
            made.insert(regFold(rule.key));
    }
    for (const section &key : kept) {
        if (key.key.empty() || !made.insert(regFold(key.key)).second)
            continue;
        regRule rule;
        rule.kind = regRule::createKey;
        rule.key = key.key;
        rule.line = key.line;
        rules.push_back(rule);
    }
    std::stable_sort(rules.begin(), rules.end(),
                     [](const regRule &a, const regRule &b) { return a.line < b.line; });
}

// Two rules for one value, or a value under a key that a rule deletes, would have the module
// correct the registry on every run: refused, with both lines.
void checkConflicts(const std::vector<regRule> &rules)
{
    std::map<std::u16string, int> values;
    for (const regRule &rule : rules) {
        if (rule.kind == regRule::deleteKey || rule.kind == regRule::createKey)
            continue;
        const std::u16string id = regFold(rule.key) + u'\n' + regFold(rule.name);
        const auto [it, added] = values.emplace(id, rule.line);
        if (!added) {
            fail(rule.line, "this value already has a rule, at line " + std::to_string(it->second));
        }
    }
    for (const regRule &deletion : rules) {
        if (deletion.kind != regRule::deleteKey)
            continue;
        for (const regRule &rule : rules) {
            if (rule.kind != regRule::deleteKey && within(rule.key, deletion.key)) {
                const int line = std::max(rule.line, deletion.line);
                fail(line, std::string(rule.kind == regRule::createKey ? "the key" : "the value")
                                   + " of line " + std::to_string(rule.line) + " is under "
                                   + keyName(deletion.key) + ", which line "
                                   + std::to_string(deletion.line) + " deletes");
            }
        }
    }
}

} // namespace

std::u16string regFold(const std::u16string &text)
{
    struct run
    {
        char16_t first, last;
        int distance; // to the upper case
        int stride;
    };
    static const run upper[] = {
#include "regupcase.inc"
    };
    std::u16string folded = text;
    for (char16_t &c : folded) {
        const run *const end = std::end(upper);
        const run *const it
                = std::upper_bound(std::begin(upper), end, c,
                                   [](char16_t unit, const run &r) { return unit < r.first; });
        if (it == std::begin(upper))
            continue;
        const run &r = *(it - 1);
        if (c <= r.last && (c - r.first) % r.stride == 0)
            c = char16_t(c + r.distance);
    }
    return folded;
}

std::string regUtf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

regRules regRules::parse(const std::string &bytes)
{
    regRules result;
    try {
        std::u16string text;
        if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
            text = decodeUtf16(bytes);
        else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF)
            fail(1, "the file is UTF-16 big-endian: save it as UTF-16 LE or UTF-8");
        else
            text = decodeUtf8(bytes, bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0);
        parseLines(splitLines(text), result.rules);
        checkConflicts(result.rules);
    } catch (const fault &f) {
        result.rules.clear();
        result.errorLine = f.line;
        result.error = f.reason;
    }
    return result;
}
