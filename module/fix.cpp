// fix.exe, the error-fixing module that the launcher starts on every run. It compares each of its
// built-in rules with the pupil's registry (HKEY_CURRENT_USER), corrects what differs, writes its
// version beside itself so that the launcher does not download it again, logs what it did to
// %APPDATA%\marbleVault\fix.log and ends with
//   1  every value was already right,
//   0  at least one value was corrected and all are right now,
//   2  at least one rule could not be kept (the log names it and why).
// It opens no window and waits for nothing. It imports from kernel32 and advapi32 alone (and the C
// runtime, msvcrt): every further DLL, user32 above all, costs each start its loading.
#include "fixrule.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const int nothingToCorrect = 1;
const int corrected = 0;
const int notKept = 2;
const LONGLONG maxLogSize = 1024 * 1024; // as the launcher's launcher.log

HANDLE logHandle = INVALID_HANDLE_VALUE;

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring digits(unsigned value, size_t width)
{
    std::wstring text = std::to_wstring(value);
    return std::wstring(text.size() < width ? width - text.size() : 0, L'0') + text;
}

// One line with the local time in front, as in launcher.log. A line that cannot be written is
// left out: the log must never stand in the module's way.
void logLine(const std::wstring &text)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring stamp = digits(now.wYear, 4) + L'-' + digits(now.wMonth, 2) + L'-'
                               + digits(now.wDay, 2) + L' ' + digits(now.wHour, 2) + L':'
                               + digits(now.wMinute, 2) + L':' + digits(now.wSecond, 2) + L'.'
                               + digits(now.wMilliseconds, 3) + L' ';
    OutputDebugStringW((L"fix: " + text + L"\n").c_str());
    if (logHandle == INVALID_HANDLE_VALUE)
        return;
    const std::string line = utf8(stamp + text + L"\r\n");
    DWORD written;
    WriteFile(logHandle, line.data(), DWORD(line.size()), &written, nullptr);
}

std::wstring environment(const wchar_t *name)
{
    std::vector<wchar_t> text(MAX_PATH);
    DWORD length;
    while ((length = GetEnvironmentVariableW(name, text.data(), DWORD(text.size()))) >= text.size())
        text.resize(length);
    return std::wstring(text.data(), length);
}

// The roaming application-data folder, where the launcher keeps its log. The shell keeps it, also
// when Group Policy redirects it, as "AppData" of User Shell Folders (its variables expanded);
// the APPDATA variable, which Windows sets from it at logon, is the fallback. Asking the shell
// itself would load shell32, ole32 and user32 at every start.
std::wstring roamingAppData()
{
    const wchar_t *const folders
            = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    std::vector<wchar_t> path(MAX_PATH);
    while (true) {
        DWORD size = DWORD(path.size() * sizeof(wchar_t));
        const LONG status = RegGetValueW(HKEY_CURRENT_USER, folders, L"AppData", RRF_RT_REG_SZ,
                                         nullptr, path.data(), &size);
        if (status == ERROR_SUCCESS && path[0])
            return path.data();
        if (status != ERROR_MORE_DATA)
            return environment(L"APPDATA");
        path.resize(std::max<size_t>(path.size() * 2, size / sizeof(wchar_t) + 1));
    }
}

// fix.log beside the launcher's log; over 1 MiB as a run starts, it becomes fix.1.log.
void openLog()
{
    const std::wstring appData = roamingAppData();
    if (appData.empty())
        return;
    const std::wstring folder = appData + L"\\marbleVault";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\fix.log";
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)
        && (LONGLONG(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow) > maxLogSize) {
        MoveFileExW(path.c_str(), (folder + L"\\fix.1.log").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    logHandle = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring errorText(LONG code)
{
    wchar_t *message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                           | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    std::wstring text = L"error " + std::to_wstring(code);
    if (message) {
        std::wstring words = message;
        LocalFree(message);
        while (!words.empty()
               && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L' '
                   || words.back() == L'.'))
            words.pop_back();
        text += L": " + words;
    }
    return text;
}

// Every key is opened in the 64-bit view on 64-bit Windows, the one the registry editor shows
// and exports, although the module is a 32-bit program.
const REGSAM view = KEY_WOW64_64KEY;

struct value
{
    LONG status = ERROR_FILE_NOT_FOUND; // ERROR_SUCCESS: it is there
    DWORD type = 0;
    std::vector<unsigned char> data;
};

value readValue(const fixRule &rule)
{
    value result;
    HKEY key;
    result.status = RegOpenKeyExW(HKEY_CURRENT_USER, rule.key, 0, KEY_QUERY_VALUE | view, &key);
    if (result.status != ERROR_SUCCESS)
        return result;
    DWORD size = 256;
    do {
        result.data.resize(size);
        result.status = RegQueryValueExW(key, rule.name, nullptr, &result.type, result.data.data(),
                                         &size);
    } while (result.status == ERROR_MORE_DATA);
    RegCloseKey(key);
    result.data.resize(result.status == ERROR_SUCCESS ? size : 0);
    return result;
}

bool keyExists(const wchar_t *path)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool isRight(const fixRule &rule, const value &now)
{
    switch (rule.kind) {
    case fixRule::setValue:
        return now.status == ERROR_SUCCESS && now.type == rule.type && now.data.size() == rule.size
               && std::equal(now.data.begin(), now.data.end(), rule.data);
    case fixRule::deleteValue:
        return now.status == ERROR_FILE_NOT_FOUND;
    case fixRule::deleteKey:
        return !keyExists(rule.key);
    case fixRule::createKey:
        return keyExists(rule.key);
    }
    return false;
}

LONG correct(const fixRule &rule)
{
    HKEY key;
    LONG status;
    switch (rule.kind) {
    case fixRule::setValue:
        status = RegCreateKeyExW(HKEY_CURRENT_USER, rule.key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | view, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExW(key, rule.name, 0, rule.type, rule.data, rule.size);
            RegCloseKey(key);
        }
        return status;
    case fixRule::deleteValue:
        status = RegOpenKeyExW(HKEY_CURRENT_USER, rule.key, 0, KEY_SET_VALUE | view, &key);
        if (status == ERROR_SUCCESS) {
            status = RegDeleteValueW(key, rule.name);
            RegCloseKey(key);
        }
        return status;
    case fixRule::deleteKey:
        // Its values and subkeys first, then the key itself.
        status = RegOpenKeyExW(
                HKEY_CURRENT_USER, rule.key, 0,
                DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | view, &key);
        if (status == ERROR_SUCCESS) {
            status = RegDeleteTreeW(key, nullptr);
            RegCloseKey(key);
        }
        if (status == ERROR_SUCCESS)
            status = RegDeleteKeyExW(HKEY_CURRENT_USER, rule.key, view, 0);
        return status;
    case fixRule::createKey:
        status = RegCreateKeyExW(HKEY_CURRENT_USER, rule.key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_QUERY_VALUE | view, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS)
            RegCloseKey(key);
        return status;
    }
    return ERROR_INVALID_PARAMETER;
}

std::wstring describe(const fixRule &rule)
{
    std::wstring text = L"HKEY_CURRENT_USER";
    if (*rule.key)
        text += std::wstring(L"\\") + rule.key;
    if (rule.kind == fixRule::deleteKey)
        return L"[-" + text + L"]";
    if (rule.kind == fixRule::createKey)
        return L"[" + text + L"]";
    text += *rule.name ? L" \"" + std::wstring(rule.name) + L"\"" : std::wstring(L" @");
    return text + (rule.kind == fixRule::deleteValue ? L"=-" : L"");
}

std::wstring was(const fixRule &rule, const value &before)
{
    if (rule.kind == fixRule::deleteKey)
        return L"the key was there";
    if (rule.kind == fixRule::createKey)
        return L"the key was missing";
    if (before.status == ERROR_FILE_NOT_FOUND)
        return L"it was missing";
    if (before.status != ERROR_SUCCESS)
        return L"it could not be read (" + errorText(before.status) + L")";
    if (rule.kind == fixRule::deleteValue)
        return L"it was there";
    if (before.type != rule.type)
        return L"it had type " + std::to_wstring(before.type) + L" instead of "
               + std::to_wstring(rule.type);
    return L"its data differed";
}

// Returns whether the rule holds now; counts a correction.
bool keep(const fixRule &rule, int &corrections)
{
    const std::wstring what = describe(rule) + L" (line " + std::to_wstring(rule.line) + L"): ";
    const value before = readValue(rule);
    if (isRight(rule, before)) {
        logLine(what + L"right");
        return true;
    }
    const LONG status = correct(rule);
    if (status != ERROR_SUCCESS) {
        logLine(what + was(rule, before) + L"; NOT corrected: " + errorText(status));
        return false;
    }
    if (!isRight(rule, readValue(rule))) {
        logLine(what + was(rule, before) + L"; NOT corrected: it still differs after the change");
        return false;
    }
    ++corrections;
    logLine(what + was(rule, before)
            + (rule.kind == fixRule::setValue    ? L"; corrected"
               : rule.kind == fixRule::createKey ? L"; created"
                                                 : L"; deleted"));
    return true;
}

std::wstring ownFolder()
{
    std::vector<wchar_t> path(MAX_PATH);
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            const std::wstring file(path.data(), length);
            return file.substr(0, file.find_last_of(L'\\'));
        }
        path.resize(path.size() * 2);
    }
}

// The launcher compares the version file's first line with the information server's fixVersion,
// so it holds the version and no line break. Written through a temporary file renamed into
// place, so that a launcher never reads half of it; left alone when it is right already.
void writeVersionFile()
{
    const std::wstring folder = ownFolder();
    const std::string version = utf8(fixVersion);
    const std::wstring path = folder + L"\\fixVersion";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        std::string content(version.size() + 1, '\0');
        DWORD read = 0;
        const BOOL ok = ReadFile(file, &content[0], DWORD(content.size()), &read, nullptr);
        CloseHandle(file);
        if (ok && content.substr(0, read) == version) {
            logLine(L"Version file " + path + L": already " + fixVersion);
            return;
        }
    }
    const std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE
              && WriteFile(file, version.data(), DWORD(version.size()), &written, nullptr)
              && written == version.size() && FlushFileBuffers(file);
    LONG status = ok ? ERROR_SUCCESS : LONG(GetLastError());
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (ok
        && !MoveFileExW(temporary.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        status = LONG(GetLastError());
    }
    if (!ok) {
        DeleteFileW(temporary.c_str());
        logLine(L"Version file " + path + L": NOT written: " + errorText(status));
        return;
    }
    logLine(L"Version file " + path + L": written " + fixVersion);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    openLog();
    logLine(std::wstring(L"fix.exe ") + fixVersion + L", " + std::to_wstring(fixRuleCount)
            + L" rules from " + fixRulesFile);
    writeVersionFile();
    int corrections = 0;
    bool allKept = true;
    for (unsigned i = 0; i < fixRuleCount; ++i)
        allKept = keep(fixRules[i], corrections) && allKept;
    const int code = !allKept ? notKept : corrections ? corrected : nothingToCorrect;
    logLine(L"Exit code " + std::to_wstring(code) + L": "
            + (code == nothingToCorrect ? L"every value was right"
               : code == corrected ? std::to_wstring(corrections) + L" corrected, all right now"
                                   : std::wstring(L"NOT every value could be kept")));
    if (logHandle != INVALID_HANDLE_VALUE)
        CloseHandle(logHandle);
    return code;
}
