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
 *   swapper.exe folder EVENTS MODULE REPORT
 *
 * The same, but it leaves the file alone and goes for the folders around it: once the launcher
 * holds MODULE (opening it for writing fails), it tries again and again to rename the module's
 * folder aside and to rename its parent aside, putting a prepared folder in its place (MODULE's
 * genuine .minisig beside a copy of itself as fix.exe; below a parent renamed aside, the folder
 * is made anew). REPORT gets "ready", then "folder FAILURES LAST-ERROR" and "parent FAILURES
 * LAST-ERROR", and last "swapped WAY" (with " after start") or "held".
 *
 *   swapper.exe lock EVENTS MODULE REPORT
 *
 * Keeps the turn for good instead: holds MODULE.lock open, shared for reading only, so that no
 * launcher can take it or remove it, until the module has started or 60 s have passed. REPORT
 * gets "ready" once it holds the lock, and "done" at its end.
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

static void wait_for_check(const wchar_t *events)
{
    for (DWORD waited = GetTickCount();;) {
        DWORD size = 0;
        char *seen = read_all(events, &size);
        int found = seen && strstr(seen, before_check);
        free(seen);
        if (found)
            return;
        if (GetTickCount() - waited > 60000)
            exit(4);
        Sleep(1);
    }
}

/* Puts a folder holding the genuine signature and this program as fix.exe at folder. */
static BOOL prepare(const wchar_t *folder, const wchar_t *signature, const wchar_t *self)
{
    wchar_t path[MAX_PATH + 32];
    if (!CreateDirectoryW(folder, NULL))
        return FALSE;
    swprintf(path, MAX_PATH + 32, L"%ls\\fix.exe.minisig", folder);
    if (!CopyFileW(signature, path, FALSE))
        return FALSE;
    swprintf(path, MAX_PATH + 32, L"%ls\\fix.exe", folder);
    return CopyFileW(self, path, FALSE);
}

static int swap_folders(const wchar_t *events, const wchar_t *module, FILE *report,
                        const wchar_t *self)
{
    wchar_t folder[MAX_PATH], parent[MAX_PATH], aside[MAX_PATH + 8], signature[MAX_PATH + 8],
            kept[MAX_PATH + 16];
    wcsncpy(folder, module, MAX_PATH - 1);
    folder[MAX_PATH - 1] = L'\0';
    *wcsrchr(folder, L'\\') = L'\0';
    wcscpy(parent, folder);
    *wcsrchr(parent, L'\\') = L'\0';
    swprintf(signature, MAX_PATH + 8, L"%ls.minisig", module);
    swprintf(kept, MAX_PATH + 16, L"%ls.signature", parent);

    wait_for_check(events);
    /* The launcher holds the module once nobody may write it. */
    for (DWORD began = GetTickCount();; Sleep(1)) {
        HANDLE file = CreateFileW(module, GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
            break;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        if (GetTickCount() - began > 30000)
            return 5;
    }
    if (!CopyFileW(signature, kept, FALSE))
        return 6;

    const char *ways[] = {"folder", "parent"};
    unsigned failures[2] = {0, 0};
    DWORD errors[2] = {0, 0};
    int swapped = -1, after_start = 0;
    for (DWORD began = GetTickCount(); swapped < 0 && GetTickCount() - began < 30000;) {
        for (int way = 0; way < 2 && swapped < 0; ++way) {
            if (exists(record))
                goto finished;
            const wchar_t *moved = way == 0 ? folder : parent;
            swprintf(aside, MAX_PATH + 8, L"%ls.aside", moved);
            BOOL done = MoveFileExW(moved, aside, 0);
            if (done) {
                if (way == 1)
                    CreateDirectoryW(parent, NULL);
                if (!prepare(folder, kept, self))
                    return 7;
                swapped = way;
                after_start = exists(record);
            } else {
                ++failures[way];
                errors[way] = GetLastError();
            }
        }
    }
finished:
    for (int way = 0; way < 2; ++way)
        fprintf(report, "%s %u %lu\n", ways[way], failures[way], (unsigned long)errors[way]);
    if (swapped >= 0)
        fprintf(report, "swapped %s%s\n", ways[swapped], after_start ? " after start" : "");
    else
        fputs("held\n", report);
    fclose(report);
    return 0;
}

static int hold_lock(const wchar_t *module, const wchar_t *report_path)
{
    wchar_t lock[MAX_PATH + 8];
    swprintf(lock, MAX_PATH + 8, L"%ls.lock", module);
    HANDLE file = CreateFileW(lock, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              CREATE_ALWAYS, 0, NULL);
    FILE *report = _wfopen(report_path, L"w");
    if (file == INVALID_HANDLE_VALUE || !report)
        return 3;
    DWORD written = 0;
    WriteFile(file, "1\npupil\n\n", 9, &written, NULL);
    fputs("ready\n", report);
    fflush(report);
    for (DWORD began = GetTickCount(); !exists(record) && GetTickCount() - began < 60000;)
        Sleep(10);
    Sleep(500); /* past the launcher's end of the module's run */
    CloseHandle(file);
    fputs("done\n", report);
    fclose(report);
    return 0;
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
    if (argc == 5 && wcscmp(argv[1], L"lock") == 0)
        return record ? hold_lock(argv[3], argv[4]) : 2;
    const int folders = argc == 5 && wcscmp(argv[1], L"folder") == 0;
    if ((argc != 4 && !folders) || !record)
        return 2;
    const wchar_t *events = argv[1 + folders], *module = argv[2 + folders],
                  *report_path = argv[3 + folders];
    wchar_t self[MAX_PATH], aside[MAX_PATH + 8];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    if (folders) {
        FILE *report = _wfopen(report_path, L"w");
        if (!report)
            return 3;
        fputs("ready\n", report);
        fflush(report);
        return swap_folders(events, module, report, self);
    }
    self_bytes = read_all(self, &self_size);
    swprintf(aside, MAX_PATH + 8, L"%ls.swap", module);
    if (!self_bytes || !CopyFileW(self, aside, FALSE))
        return 3;
    FILE *report = _wfopen(report_path, L"w");
    if (!report)
        return 3;
    fputs("ready\n", report);
    fflush(report);

    wait_for_check(events);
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
