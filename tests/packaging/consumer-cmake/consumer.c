/* A small host of tqcardreader: the frame every call follows without a
 * reader, and with a port number given (argv[1]) the card number of the
 * card on that reader. Exits 0 when every check held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tqcardreader.h>

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

int main(int argc, char** argv) {
    char text[256];
    unsigned int serial = 0;

    /* No context yet: everything but TQOpen and TQClose answers -1. */
    CHECK(TQReadCard() == -1);
    CHECK(TQGetSerial(&serial) == -1);
    CHECK(TQGetMessageUtf8(text, sizeof text) == -1);

    /* Port 0 makes a context without opening anything. */
    CHECK(TQOpen(0, 115200) == 1);
    CHECK(TQGetMessageUtf8(text, sizeof text) == TQ_STATUS_OK);
    CHECK(TQGetSerial(NULL) == -1);
    /* Not connected, so the beep has no link. */
    CHECK(TQBeep(1) == TQ_STATUS_PORT_CONFLICT);
    CHECK(TQGetMessageUtf8(text, sizeof text) == TQ_STATUS_PORT_CONFLICT);
    /* "端口冲突！" (port conflict) in UTF-8 */
    CHECK(strcmp(text, "\xE7\xAB\xAF\xE5\x8F\xA3\xE5\x86\xB2\xE7\xAA\x81\xEF\xBC\x81") == 0);

    if (argc > 1) {
        char number[TQ_CARD_NUMBER_SIZE] = {0};
        CHECK(TQOpen((unsigned short)atoi(argv[1]), 115200) == 1);
        CHECK(TQReadCardNo(number) == TQ_STATUS_OK);
        printf("card number %s\n", number);
    }

    TQClose();
    CHECK(TQBeep(1) == -1);

    if (failures != 0) {
        fprintf(stderr, "consumer: %d checks failed\n", failures);
        return 1;
    }
    printf("consumer: all checks passed\n");
    return 0;
}
