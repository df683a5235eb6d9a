/* Makes HKEY_CURRENT_USER\<argument> a volatile key, one that lives only until the registry is
 * unloaded. The registry refuses a lasting key below a volatile one (ERROR_CHILD_MUST_BE_VOLATILE),
 * so a rule of the module that needs such a key cannot be kept: a real failure of a correction,
 * which Wine produces as Windows does. Exits 0 when the key was made.
 */
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    HKEY key;
    if (argc != 2)
        return 2;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, argv[1], 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                        NULL, &key, NULL)
        != ERROR_SUCCESS)
        return 1;
    RegCloseKey(key);
    return 0;
}
