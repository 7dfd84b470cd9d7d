/*
 * tqhost: a minimal host application of the library, used by the end-to-end
 * tests natively and, built for 32-bit Windows, under Wine against the DLL.
 *
 * Each argument is one command with space-separated words; every command
 * prints one line:  <command> rc=<result> [out=<hex>] msg=<hex> ms=<elapsed>
 * where msg is the context's GBK message after the call (TQGetMessage).
 *
 *   open PORT BAUD | close | beep N | message
 *   readcard | serial | type | settype N | password | setpassword TEXT
 *   setpasswordhex HEX | setoperatorhex HEX (texts given as hex bytes)
 *   operator | setoperator TEXT | write | cardno | readtype | readpassword
 *   writetypepw TYPE HEX | clear | setstruct HEX | personinfo | head | data1
 *   sleep MS | null NAME (call NAME with null pointers)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tqcardreader.h"

#ifdef _WIN32
#include <windows.h>
/* Turns command-line arguments into library calls, one output line per command. For each argument
   main makes a copy, Split cuts it into words, and Run makes the matching call, times it and
   prints the result with the current message. The commands run in order within one process, so an
   open serves the card commands after it. Output bytes are printed as hex so that control
   characters and zeros stay visible. The exit status only tells whether every command was
   recognised; a library error shows up in rc alone. */
static double NowMs(void) {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart * 1000.0 / (double)frequency.QuadPart;
}
static void SleepFor(int ms) {
    Sleep((DWORD)ms);
}
#else
#include <time.h>
/* The monotonic clock does not jump when the system time is set, so the difference of two readings
   is a true elapsed time. */
static double NowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}
static void SleepFor(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    /* nanosleep requires the nanoseconds to stay below one second, hence the split: 1500 ms
       becomes 1 s and 500000000 ns. */
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}
#endif

/* Reading through unsigned char avoids sign extension: 0xFF prints as FF, not FFFFFFFF. */
static void PrintHex(const char* label, const void* data, size_t length) {
    const unsigned char* bytes = (const unsigned char*)data;
    size_t i;
    printf(" %s=", label);
    for (i = 0; i < length; ++i) {
        printf("%02X", bytes[i]);
    }
}

/* Converts two digits at a time and stops at a lone last digit, an unreadable pair or a full
   buffer: "0D0A1" gives the two bytes 0D 0A. Bytes beyond the returned count are left untouched,
   so callers zero their buffers first. */
static size_t ParseHex(const char* text, unsigned char* out, size_t capacity) {
    size_t count = 0;
    while (text[0] != '\0' && text[1] != '\0' && count < capacity) {
        unsigned int byte = 0;
        if (sscanf(text, "%2x", &byte) != 1) {
            break;
        }
        out[count++] = (unsigned char)byte;
        text += 2;
    }
    return count;
}

/* Splits "name a b" into words in place; returns the count. */
static int Split(char* line, char** words, int capacity) {
    /* The words point into the line itself, so the line must outlive them. A word is ended by the
       zero written over the space after it, and a run of spaces counts as one separator. When
       capacity is reached the loop ends before that zero is written, so the last word keeps the
       rest of the line. */
    int count = 0;
    char* p = line;
    while (*p != '\0' && count < capacity) {
        while (*p == ' ') {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        words[count++] = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
    }
    return count;
}

/* Passes NULL for the pointer argument only; other arguments get ordinary values, such as type 2
   or length 10. An unknown name gives -999, which Run prints as rc without counting the command as
   failed. */
static int NullCall(const char* name) {
    if (strcmp(name, "serial") == 0)
        return TQGetSerial(NULL);
    if (strcmp(name, "type") == 0)
        return TQGetCardType(NULL);
    if (strcmp(name, "password") == 0)
        return TQGetPassword(NULL);
    if (strcmp(name, "setpassword") == 0)
        return TQSetPassword(NULL);
    if (strcmp(name, "operator") == 0)
        return TQGetPublishOperator(NULL);
    if (strcmp(name, "setoperator") == 0)
        return TQSetPublishOperator(NULL);
    if (strcmp(name, "cardno") == 0)
        return TQReadCardNo(NULL);
    if (strcmp(name, "readtype") == 0)
        return TQReadCardType(NULL);
    if (strcmp(name, "readpassword") == 0)
        return TQReadCardPassword(NULL);
    if (strcmp(name, "writetypepw") == 0)
        return TQWriteCardTypeAndPassword(2, NULL);
    if (strcmp(name, "setstruct") == 0)
        return TQSetCardStruct(NULL);
    if (strcmp(name, "personinfo") == 0)
        return TQGetCardPersonInfo(NULL);
    if (strcmp(name, "head") == 0)
        return TQGetCardHead(NULL);
    if (strcmp(name, "data1") == 0)
        return TQGetCardData1(NULL);
    if (strcmp(name, "message") == 0)
        return TQGetMessage(NULL, 10);
    return -999;
}

/* Each branch sets rc and, if the call returns data, how many bytes of out to print. A known name
   with the wrong number of words, such as "open 3", matches no branch and is reported as unknown.
   Only that path returns 1. */
static int Run(char** words, int count) {
    const char* name = words[0];
    /* Must hold the largest reply, the 279 bytes of data1. */
    unsigned char out[512];
    size_t outLength = 0;
    int rc = -999;
    double start = NowMs();
    char message[256];

    memset(out, 0xCC, sizeof out); /* shows which bytes a call wrote */
    if (strcmp(name, "open") == 0 && count == 3) {
        rc = TQOpen((unsigned short)atoi(words[1]), (unsigned int)strtoul(words[2], NULL, 10));
    } else if (strcmp(name, "close") == 0) {
        TQClose();
        rc = 0;
    } else if (strcmp(name, "beep") == 0 && count == 2) {
        rc = TQBeep((unsigned char)atoi(words[1]));
    } else if (strcmp(name, "message") == 0) {
        rc = TQGetMessageUtf8((char*)out, 64);
        /* After a -1 the buffer may still be all 0xCC with no terminating zero, so strlen must not
           run on it. */
        outLength = rc == -1 ? 0 : strlen((char*)out);
    } else if (strcmp(name, "readcard") == 0) {
        rc = TQReadCard();
    } else if (strcmp(name, "serial") == 0) {
        /* Printed in memory order: on a little-endian machine serial 0x0A001311 shows as 1113000A. */
        rc = TQGetSerial((unsigned int*)out);
        outLength = 4;
    } else if (strcmp(name, "type") == 0) {
        rc = TQGetCardType(out);
        outLength = 1;
    } else if (strcmp(name, "settype") == 0 && count == 2) {
        rc = TQSetCardType((unsigned char)atoi(words[1]));
    } else if (strcmp(name, "password") == 0) {
        rc = TQGetPassword((char*)out);
        /* The full width is printed rather than stopping at the first zero, so any byte the call
           left alone shows as CC. */
        outLength = 12;
    } else if (strcmp(name, "setpassword") == 0) {
        rc = TQSetPassword(count > 1 ? words[1] : "");
    } else if (strcmp(name, "setpasswordhex") == 0 && count == 2) {
        unsigned char text[24] = {0};
        /* Leaving out the last byte guarantees a terminating zero even when the hex fills the
           rest. */
        ParseHex(words[1], text, sizeof text - 1);
        rc = TQSetPassword((const char*)text);
    } else if (strcmp(name, "operator") == 0) {
        rc = TQGetPublishOperator((char*)out);
        outLength = 12;
    } else if (strcmp(name, "setoperator") == 0) {
        rc = TQSetPublishOperator(count > 1 ? words[1] : "");
    } else if (strcmp(name, "setoperatorhex") == 0 && count == 2) {
        unsigned char text[24] = {0};
        ParseHex(words[1], text, sizeof text - 1);
        rc = TQSetPublishOperator((const char*)text);
    } else if (strcmp(name, "write") == 0) {
        rc = TQWriteCard();
    } else if (strcmp(name, "cardno") == 0) {
        rc = TQReadCardNo((char*)out);
        outLength = 12;
    } else if (strcmp(name, "readtype") == 0) {
        rc = TQReadCardType(out);
        outLength = 1;
    } else if (strcmp(name, "readpassword") == 0) {
        rc = TQReadCardPassword((char*)out);
        outLength = 12;
    } else if (strcmp(name, "writetypepw") == 0 && count == 3) {
        /* Treated as a fixed field, not as text: the hex may fill all 11 bytes, and a shorter
           value is padded with zeros. */
        unsigned char password[11] = {0};
        ParseHex(words[2], password, sizeof password);
        rc = TQWriteCardTypeAndPassword((unsigned char)atoi(words[1]), (const char*)password);
    } else if (strcmp(name, "clear") == 0) {
        rc = TQClearCard();
    } else if (strcmp(name, "setstruct") == 0 && count == 2) {
        /* Starts zeroed, so a shorter hex string leaves the remaining fields of the record at
           zero. */
        unsigned char record[177] = {0};
        ParseHex(words[1], record, sizeof record);
        rc = TQSetCardStruct(record);
    } else if (strcmp(name, "personinfo") == 0) {
        rc = TQGetCardPersonInfo(out);
        outLength = 206;
    } else if (strcmp(name, "head") == 0) {
        rc = TQGetCardHead(out);
        outLength = 24;
    } else if (strcmp(name, "data1") == 0) {
        rc = TQGetCardData1(out);
        outLength = 279;
    } else if (strcmp(name, "sleep") == 0 && count == 2) {
        SleepFor(atoi(words[1]));
        rc = 0;
    } else if (strcmp(name, "null") == 0 && count == 2) {
        rc = NullCall(words[1]);
    } else {
        printf("%s error=unknown-command\n", name);
        return 1;
    }
    {
        /* Taken before the message is fetched and anything is printed, so ms covers the command
           alone. */
        double elapsed = NowMs() - start;
        printf("%s rc=%d", name, rc);
        if (outLength > 0) {
            PrintHex("out", out, outLength);
        }
        message[0] = '\0';
        if (TQGetMessage(message, sizeof message) != -1) {
            PrintHex("msg", message, strlen(message));
        } else {
            printf(" msg=none");
        }
        printf(" ms=%.1f\n", elapsed);
    }
    /* Flushing after each command keeps finished lines from being lost if a later call crashes. */
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    int i;
    int failures = 0;
    for (i = 1; i < argc; ++i) {
        char line[1024];
        char* words[8];
        int count;
        strncpy(line, argv[i], sizeof line - 1);
        /* strncpy adds no zero when the argument fills the buffer; longer arguments are cut to
           1023 characters. A full setstruct needs 364: the name, a space and 354 digits. */
        line[sizeof line - 1] = '\0';
        count = Split(line, words, 8);
        /* An empty or all-space argument yields no words, and Run reads words[0] unconditionally. */
        if (count > 0) {
            failures += Run(words, count);
        }
    }
    return failures == 0 ? 0 : 2;
}
