/* A program that only returns: the yardstick for the start of the error-fixing module under Wine
 * (bench/module-start), built with the module's compiler and flags. Built with -DSHELL_IMPORTS it
 * also imports user32, shell32 and ole32, as the module once did for wsprintfW,
 * SHGetKnownFolderPath and CoTaskMemFree, through calls that it never makes. */
#include <windows.h>
#ifdef SHELL_IMPORTS
#include <shlobj.h>
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command, int show)
{
    (void)instance, (void)previous, (void)show;
#ifdef SHELL_IMPORTS
    if (command[0] == L'!') {
        PWSTR path = NULL;
        wchar_t text[16];
        SHGetKnownFolderPath(&FOLDERID_RoamingAppData, 0, NULL, &path);
        CoTaskMemFree(path);
        return wsprintfW(text, L"%u", 1u);
    }
#else
    (void)command;
#endif
    return 0;
}
