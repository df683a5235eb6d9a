/* A pupil's process in the prefix that tries to put itself in the module's place between the
 * launcher's check of fix.exe and its start:
 *
 *   swapper.exe EVENTS MODULE REPORT
 *
 * It waits until the driver's events file EVENTS holds the line the launcher logs right before
 * the check, lets the check begin, and then, until the module has started (the file named by
 * MARBLEVAULT_FIX_RECORD exists) or 30 s have passed, tries again and again three ways to put
 * itself there: to write itself into MODULE, to rename a copy of itself over MODULE, and to
 * delete MODULE and copy itself there. It stops at the first way that succeeds. REPORT gets
 * "ready" once it watches, then a line for each way, "WAY FAILURES LAST-ERROR", and last
 * "swapped WAY" (with " after start" when the module had started by then) or "held".
 *
 * Started with no arguments, as the launcher starts fix.exe, it is the unsigned program: it
 * appends "started unsigned" to MARBLEVAULT_FIX_RECORD and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

/* The line the launcher logs before it checks the module, in UTF-8 as the events file has it. */
static const char before_check[] = "ЗАпускаю на исполнение fix";

static const wchar_t *record;
static char *self_bytes;
static DWORD self_size;

static int exists(const wchar_t *path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

static char *read_all(const wchar_t *path, DWORD *size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    DWORD length = GetFileSize(file, NULL);
    char *data = malloc(length + 1);
    DWORD got = 0;
    if (!data || !ReadFile(file, data, length, &got, NULL)) {
        free(data);
        CloseHandle(file);
        return NULL;
    }
    CloseHandle(file);
    data[got] = '\0';
    *size = got;
    return data;
}

static BOOL write_into(const wchar_t *module)
{
    HANDLE file = CreateFileW(module, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD written = 0;
    BOOL done = WriteFile(file, self_bytes, self_size, &written, NULL) && SetEndOfFile(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return done;
}

int wmain(int argc, wchar_t **argv)
{
    record = _wgetenv(L"MARBLEVAULT_FIX_RECORD");
    if (argc == 1) {
        FILE *file = record ? _wfopen(record, L"ab") : NULL;
        if (file) {
            fputs("started unsigned\n", file);
            fclose(file);
        }
        return 1;
    }
    if (argc != 4 || !record)
        return 2;
    const wchar_t *events = argv[1], *module = argv[2], *report_path = argv[3];
    wchar_t self[MAX_PATH], aside[MAX_PATH + 8];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    self_bytes = read_all(self, &self_size);
    swprintf(aside, MAX_PATH + 8, L"%ls.swap", module);
    if (!self_bytes || !CopyFileW(self, aside, FALSE))
        return 3;
    FILE *report = _wfopen(report_path, L"w");
    if (!report)
        return 3;
    fputs("ready\n", report);
    fflush(report);

    for (DWORD waited = GetTickCount();;) {
        DWORD size = 0;
        char *seen = read_all(events, &size);
        int found = seen && strstr(seen, before_check);
        free(seen);
        if (found)
            break;
        if (GetTickCount() - waited > 60000)
            return 4;
        Sleep(1);
    }
    Sleep(10); /* the check has begun */

    const char *ways[] = {"write", "rename", "delete"};
    unsigned failures[3] = {0, 0, 0};
    DWORD errors[3] = {0, 0, 0};
    int swapped = -1, after_start = 0;
    for (DWORD began = GetTickCount(); swapped < 0 && GetTickCount() - began < 30000;) {
        for (int way = 0; way < 3 && swapped < 0; ++way) {
            if (exists(record))
                goto finished;
            BOOL done = way == 0   ? write_into(module)
                        : way == 1 ? MoveFileExW(aside, module, MOVEFILE_REPLACE_EXISTING)
                                   : DeleteFileW(module) && CopyFileW(self, module, FALSE);
            if (done) {
                swapped = way;
                after_start = exists(record);
            } else {
                ++failures[way];
                errors[way] = GetLastError();
            }
        }
    }
finished:
    for (int way = 0; way < 3; ++way)
        fprintf(report, "%s %u %lu\n", ways[way], failures[way], (unsigned long)errors[way]);
    if (swapped >= 0)
        fprintf(report, "swapped %s%s\n", ways[swapped], after_start ? " after start" : "");
    else
        fputs("held\n", report);
    fclose(report);
    return 0;
}
