// A rule of fix.exe as the generator writes it into the program (fixrulesgen.cpp), from the
// rules file that regrules.cpp reads.
#ifndef FIXRULE_H
#define FIXRULE_H

struct fixRule
{
    enum Kind { setValue, deleteValue, deleteKey, createKey }; // as regRule::Kind

    Kind kind;
    const wchar_t *key; // below HKEY_CURRENT_USER; empty for the root itself
    const wchar_t *name; // empty for the default value
    unsigned long type; // setValue: the registry type of data
    const unsigned char *data;
    unsigned long size;
    int line; // in the rules file
};

extern const wchar_t fixVersion[];
extern const wchar_t fixRulesFile[];
extern const fixRule fixRules[];
extern const unsigned fixRuleCount;

#endif // FIXRULE_H
