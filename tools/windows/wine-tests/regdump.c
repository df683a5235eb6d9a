/* Writes HKEY_CURRENT_USER\<key> and everything below it, byte for byte, to <file>, one line for
 * each key and each value, in ASCII whatever the names hold:
 *
 *   key PATH
 *   value PATH NAME TYPE DATA
 *
 * PATH (below the given key, "-" for the key itself), NAME ("-" for the default value) and DATA
 * ("-" for none) are the UTF-16 LE bytes or the data bytes in hex. `wine reg export` shows neither
 * a NUL inside a text nor a text without its terminating NUL. Exits 0 when the key was read.
 */
#include <stdio.h>
#include <windows.h>

static void hex(FILE *out, const void *bytes, size_t size)
{
    const unsigned char *byte = bytes;
    if (size == 0)
        fputc('-', out);
    for (size_t i = 0; i < size; ++i)
        fprintf(out, "%02x", byte[i]);
}

static int dump(FILE *out, HKEY parent, const wchar_t *path, const wchar_t *below)
{
    HKEY key;
    static wchar_t name[16384], sub[256];
    static unsigned char data[1 << 16];
    if (RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return 1;
    fputs("key ", out);
    hex(out, below, wcslen(below) * sizeof(wchar_t));
    fputc('\n', out);
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name / sizeof *name, size = sizeof data, type;
        if (RegEnumValueW(key, i, name, &length, NULL, &type, data, &size) != ERROR_SUCCESS)
            break;
        fputs("value ", out);
        hex(out, below, wcslen(below) * sizeof(wchar_t));
        fputc(' ', out);
        hex(out, name, length * sizeof(wchar_t));
        fprintf(out, " %lu ", type);
        hex(out, data, size);
        fputc('\n', out);
    }
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof sub / sizeof *sub;
        wchar_t next[4096];
        if (RegEnumKeyExW(key, i, sub, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        _snwprintf(next, sizeof next / sizeof *next, L"%ls%ls%ls", below, *below ? L"\\" : L"", sub);
        next[sizeof next / sizeof *next - 1] = 0;
        dump(out, key, sub, next);
    }
    RegCloseKey(key);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    FILE *out = _wfopen(argv[2], L"w");
    if (!out)
        return 3;
    const int status = dump(out, HKEY_CURRENT_USER, argv[1], L"");
    return fclose(out) == 0 ? status : 3;
}
