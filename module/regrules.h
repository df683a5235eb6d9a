// The rules of the error-fixing module: a .reg file as the registry editor exports it, read into
// the values the module keeps. Plain C++17 without Qt or Windows headers, so that the build's
// generator (on Linux) and the tests use the same reader.
#ifndef REGRULES_H
#define REGRULES_H

#include <cstdint>
#include <string>
#include <vector>

struct regRule
{
    // createKey: a key line without a value below it, which the registry editor would create.
    enum Kind { setValue, deleteValue, deleteKey, createKey };

    Kind kind = setValue;
    // Below HKEY_CURRENT_USER, without it: components joined by '\', empty for the root itself.
    std::u16string key;
    // The value's name; empty for the key's default value ("@").
    std::u16string name;
    // setValue only: the registry type (REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4,
    // REG_MULTI_SZ 7, REG_QWORD 11, ...) and the data exactly as the registry stores it.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    int line = 0; // where the rule starts in the file
};

struct regRules
{
    std::vector<regRule> rules;
    int errorLine = 0; // the line of the first fault, 0 when the file was read
    std::string error; // why it was refused; empty when it was read

    bool ok() const { return error.empty(); }

    // Reads the bytes of a .reg file: UTF-16 LE with its byte order mark, as the registry
    // editor writes it, or UTF-8 (with or without one).
    static regRules parse(const std::string &bytes);
};

// A name as the registry compares it: each UTF-16 code unit in its upper case (Unicode's, taken
// for the table Windows keeps for it).
std::u16string regFold(const std::u16string &text);
std::string regUtf8(const std::u16string &text);

#endif // REGRULES_H
