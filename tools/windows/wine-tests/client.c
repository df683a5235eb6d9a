/* A sample storage client for the Wine tests. It records the command line it was started with,
 * as Windows gave it (GetCommandLineW) and as the C runtime split it (wmain's argv), all as
 * UTF-8, then keeps running so that the test can see it outlive the launcher:
 *   MARBLEVAULT_CLIENT_RECORD  the record: the raw command line, then each argv word, every
 *                              entry ended by a NUL byte
 *   MARBLEVAULT_CLIENT_BEAT    a file it rewrites with a rising count every 100 ms
 *   MARBLEVAULT_CLIENT_STOP    it exits once this file exists, and after 60 s in any case
 */
#include <stdio.h>
#include <stdlib.h>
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
    for (int count = 1; count <= 600; ++count) {
        if (stop && GetFileAttributesW(stop) != INVALID_FILE_ATTRIBUTES)
            break;
        if (beat) {
            FILE *file = _wfopen(beat, L"wb");
            if (file) {
                fprintf(file, "%d\n", count);
                fclose(file);
            }
        }
        Sleep(100);
    }
    return 0;
}
