/*
 * Reads the version resource of a DLL back through the Windows API, as
 * Explorer's properties page does, and checks it against the expected
 * version: file and product version (numbers and texts), product name and a
 * description. Usage: dll_version DLL MAJOR.MINOR.PATCH
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Loads the version resource of the DLL named by the first argument and compares its numeric block
   and its texts with the version given in the second. Text returns pointers into the loaded
   buffer, so that buffer has to stay allocated until the last check. Expect adds each mismatch to
   a shared count instead of stopping, so one run reports them all. The exit status is 0 when every
   check holds, 1 for a mismatch or an unreadable resource and 2 for wrong usage. */
static int failures = 0;

static void Expect(int ok, const char* what, const char* got) {
    printf("%s: %s %s\n", ok ? "ok" : "FAILED", what, got != NULL ? got : "(missing)");
    failures += ok ? 0 : 1;
}

/* Looks only in the 040904B0 string table, so texts stored under another language and code page
   count as missing. An empty value is also returned as NULL. */
static const char* Text(void* data, const char* name) {
    char path[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(data, path, (void**)&value, &length) || length == 0) {
        return NULL;
    }
    return value;
}

int main(int argc, char** argv) {
    DWORD handle = 0;
    DWORD size;
    void* data;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLength = 0;
    unsigned major = 0, minor = 0, patch = 0;
    char numbers[64];
    const char* text;
    /* All three numbers are required: "1.2" converts only two and ends in the usage message. */
    if (argc != 3 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
        fprintf(stderr, "usage: dll_version DLL MAJOR.MINOR.PATCH\n");
        return 2;
    }
    size = GetFileVersionInfoSizeA(argv[1], &handle);
    if (size == 0) {
        printf("FAILED: %s has no version resource\n", argv[1]);
        return 1;
    }
    data = malloc(size);
    if (data == NULL || !GetFileVersionInfoA(argv[1], 0, size, data)) {
        printf("FAILED: cannot read the version resource of %s\n", argv[1]);
        return 1;
    }
    if (VerQueryValueA(data, "\\", (void**)&fixed, &fixedLength) && fixedLength >= sizeof *fixed) {
        snprintf(numbers, sizeof numbers, "%lu.%lu.%lu.%lu",
                 (unsigned long)HIWORD(fixed->dwFileVersionMS),
                 (unsigned long)LOWORD(fixed->dwFileVersionMS),
                 (unsigned long)HIWORD(fixed->dwFileVersionLS),
                 (unsigned long)LOWORD(fixed->dwFileVersionLS));
        /* MAKELONG takes the low word first, so 1.2.3 must be stored as 0x00010002 and 0x00030000.
           The fourth number must be zero, and the product version must equal the file version. */
        Expect(fixed->dwFileVersionMS == MAKELONG(minor, major) &&
                   fixed->dwFileVersionLS == MAKELONG(0, patch) &&
                   fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
                   fixed->dwProductVersionLS == fixed->dwFileVersionLS,
               "file and product version", numbers);
        Expect((fixed->dwFileType & 0xFFFF) == VFT_DLL, "file type DLL", "");
    } else {
        Expect(0, "fixed version block", NULL);
    }
    snprintf(numbers, sizeof numbers, "%u.%u.%u", major, minor, patch);
    text = Text(data, "FileVersion");
    Expect(text != NULL && strcmp(text, numbers) == 0, "FileVersion", text);
    text = Text(data, "ProductVersion");
    Expect(text != NULL && strcmp(text, numbers) == 0, "ProductVersion", text);
    text = Text(data, "ProductName");
    Expect(text != NULL && strcmp(text, "tqcardreader") == 0, "ProductName", text);
    text = Text(data, "FileDescription");
    Expect(text != NULL && strlen(text) > 0, "FileDescription", text);
    text = Text(data, "OriginalFilename");
    Expect(text != NULL && strcmp(text, "TQCardReader.dll") == 0, "OriginalFilename", text);
    free(data);
    return failures == 0 ? 0 : 1;
}
