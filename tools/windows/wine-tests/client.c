/* A sample storage client for the Wine tests. It records the command line it was started with,
 * as Windows gave it (GetCommandLineW) and as the C runtime split it (wmain's argv), all as
 * UTF-8, then keeps running so that the test can see it outlive the launcher:
 *   MARBLEVAULT_CLIENT_RECORD  the record: the raw command line, then each argv word, every
 *                              entry ended by a NUL byte
 *   MARBLEVAULT_CLIENT_BEAT    a file that holds a rising count, replaced every 100 ms by one
 *                              written whole beside it (its name with ".new") and renamed over it,
 *                              so that a reader never finds it empty or half written
 *   MARBLEVAULT_CLIENT_STOP    it exits once this file exists, and after 60 s in any case
 */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static void writeUtf8(FILE *file, const wchar_t *text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char *bytes = malloc(size);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL);
    fwrite(bytes, 1, size, file); /* with its terminating NUL */
    free(bytes);
}

int wmain(int argc, wchar_t **argv)
{
    const wchar_t *record = _wgetenv(L"MARBLEVAULT_CLIENT_RECORD");
    const wchar_t *beat = _wgetenv(L"MARBLEVAULT_CLIENT_BEAT");
    const wchar_t *stop = _wgetenv(L"MARBLEVAULT_CLIENT_STOP");
    if (record) {
        FILE *file = _wfopen(record, L"wb");
        if (file) {
            writeUtf8(file, GetCommandLineW());
            for (int i = 0; i < argc; ++i)
                writeUtf8(file, argv[i]);
            fclose(file);
        }
    }
    wchar_t *newBeat = NULL;
    if (beat) {
        newBeat = malloc((wcslen(beat) + 5) * sizeof(wchar_t));
        wcscpy(newBeat, beat);
        wcscat(newBeat, L".new");
    }
    for (int count = 1; count <= 600; ++count) {
        if (stop && GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES)
            break;
        if (newBeat) {
            FILE *file = _wfopen(newBeat, L"wb");
            if (file) {
                const int written = fprintf(file, "%d\n", count) > 0;
                if (fclose(file) == 0 && written)
                    MoveFileExW(newBeat, beat, MOVEFILE_REPLACE_EXISTING);
            }
        }
        Sleep(100);
    }
    free(newBeat);
    return 0;
}
