/* A sample error-fixing module for the Wine tests. The launcher starts it with no arguments and
 * passes its own environment on, so the test chooses what it does through the environment:
 *   MARBLEVAULT_FIX_BEHAVIOUR  "exit N" (exit with code N), "crash" (an access violation),
 *                              "hang N" (run N seconds, then exit 2)
 *   MARBLEVAULT_FIX_RECORD     a file to which it appends one line when it starts
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(void)
{
    const char *behaviour = getenv("MARBLEVAULT_FIX_BEHAVIOUR");
    const char *record = getenv("MARBLEVAULT_FIX_RECORD");
    if (!behaviour)
        behaviour = "exit 1";
    if (record) {
        FILE *file = fopen(record, "ab");
        if (file) {
            fprintf(file, "started %s\n", behaviour);
            fclose(file);
        }
    }
    if (strcmp(behaviour, "crash") == 0) {
        /* Windows ends the process with STATUS_ACCESS_VIOLATION. */
        volatile int *nowhere = NULL;
        *nowhere = 1;
        return 3;
    }
    if (strncmp(behaviour, "hang ", 5) == 0) {
        Sleep((DWORD)atoi(behaviour + 5) * 1000);
        return 2;
    }
    if (strncmp(behaviour, "exit ", 5) == 0)
        return atoi(behaviour + 5);
    return 3;
}
