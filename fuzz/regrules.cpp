// Feeds arbitrary bytes to the reader of the error-fixing module's rules files.
#include "regrules.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The key's first components as the registry may read them: in upper case, without blanks at
// their ends.
std::vector<std::u16string> components(const std::u16string &key)
{
    std::vector<std::u16string> parts;
    size_t begin = 0;
    while (!key.empty()) {
        const size_t end = key.find(u'\\', begin);
        std::u16string part = key.substr(begin, end == key.npos ? end : end - begin);
        while (!part.empty() && (part.back() == u' ' || part.back() == u'\t'))
            part.pop_back();
        while (!part.empty() && (part.front() == u' ' || part.front() == u'\t'))
            part.erase(0, 1);
        parts.push_back(regFold(part));
        if (end == key.npos)
            break;
        begin = end + 1;
    }
    return parts;
}

bool underPolicies(const std::u16string &key)
{
    const std::vector<std::u16string> parts = components(key);
    return parts.size() >= 2 && parts[0] == u"SOFTWARE" && parts[1] == u"POLICIES";
}

// The same text in UTF-16 LE after its byte order mark, as the registry editor would save it.
std::string asUtf16(const std::string &utf8)
{
    std::string out = "\xFF\xFE";
    size_t i = utf8.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < utf8.size()) {
        const uint8_t lead = uint8_t(utf8[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
            code = code << 6 | (uint8_t(utf8[i + k]) & 0x3F);
        i += length;
        auto unit = [&out](uint32_t u) {
            out += char(u & 0xFF);
            out += char(u >> 8);
        };
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

bool same(const regRules &a, const regRules &b)
{
    if (a.rules.size() != b.rules.size() || a.errorLine != b.errorLine || a.error != b.error)
        return false;
    for (size_t i = 0; i < a.rules.size(); ++i) {
        const regRule &x = a.rules[i], &y = b.rules[i];
        if (x.kind != y.kind || x.key != y.key || x.name != y.name || x.type != y.type
            || x.data != y.data || x.line != y.line)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const regRules read = regRules::parse(bytes);

    // A refusal names a line and a reason and keeps no rule.
    if (!read.ok()) {
        check(read.errorLine >= 1 && read.rules.empty());
        return 0;
    }
    // Every rule lies below HKEY_CURRENT_USER, outside Software\Policies, and stays clear of
    // the policies when it deletes; no value has two rules.
    for (const regRule &rule : read.rules) {
        check(rule.line >= 2 && !underPolicies(rule.key));
        check(rule.key.empty() || (rule.key.front() != u'\\' && rule.key.back() != u'\\'));
        check(rule.name.find(u'\0') == rule.name.npos);
        const bool onKey = rule.kind == regRule::deleteKey || rule.kind == regRule::createKey;
        if (rule.kind == regRule::deleteKey)
            check(!rule.key.empty()
                  && components(rule.key) != std::vector<std::u16string>{u"SOFTWARE"});
        else if (rule.kind != regRule::setValue)
            check(rule.data.empty());
        if (rule.kind == regRule::createKey)
            check(!rule.key.empty() && rule.name.empty());
        for (const regRule &other : read.rules) {
            const bool otherOnKey
                    = other.kind == regRule::deleteKey || other.kind == regRule::createKey;
            check(&rule == &other || onKey || otherOnKey || regFold(rule.key) != regFold(other.key)
                  || regFold(rule.name) != regFold(other.name));
        }
    }
    // A file read as UTF-8 reads the same saved as UTF-16 LE.
    if (size < 2 || !(data[0] == 0xFF && data[1] == 0xFE))
        check(same(read, regRules::parse(asUtf16(bytes))));
    return 0;
}
