/*
 * tqcardreader: issue and read Mifare Classic 1K cards through a card
 * reader/writer module on a serial (COM) port.
 *
 * Conventions shared by every function below:
 *  - Each call returns a number and never throws. Every function except
 *    TQOpen and TQClose returns -1 while no reader context exists (before
 *    TQOpen, after TQClose).
 *  - Most functions return the status code of the operation (TQ_STATUS_*),
 *    which also stays in the context with its message (see TQGetMessage).
 *    The record functions (TQSetCardStruct, TQGetCardPersonInfo,
 *    TQGetCardHead, TQGetCardData1) return 0 or -1 and report card-data
 *    problems as text inside the record they hand back.
 *  - A null pointer passed for any pointer argument makes the call return -1
 *    without doing anything; neither the context nor the card is changed.
 *  - Texts are 8-bit byte strings in fixed-width fields (GBK where they carry
 *    Chinese). A text that fills its field has no terminating zero.
 *  - Calls from several threads are safe: every function holds one lock of
 *    the library for its whole call, so concurrent calls run one after
 *    another, each as if it had been made alone (in an order the library
 *    picks). The reader context, its card image and its status are shared
 *    by all threads: a status or message read by one thread is that of the
 *    last call, whichever thread made it. The library starts no threads.
 *  - On 32-bit Windows (TQCardReader.dll for x86) the functions use __stdcall
 *    and are exported undecorated. On 64-bit Windows (the x64 DLL) they use
 *    the platform's one calling convention, which compilers give __stdcall
 *    functions there too; the names are the same. A process loads only the DLL
 *    of its own architecture.
 *  - The records below are packed (no padding) and have the same size and
 *    offsets on every platform; the checks after them fail to compile where a
 *    compiler lays them out otherwise.
 */
#ifndef TQCARDREADER_H
#define TQCARDREADER_H

/* TQCARDREADER_VERSION_MAJOR, _MINOR, _PATCH and _STRING. */
#include "tqcardreader_version.h"

#include <stddef.h>

#ifdef _WIN32
#define TQ_API __stdcall
#else
#define TQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes left in the context by the operations. Code 9 carries three
 * messages (buffer too small, data empty, data too large). */
#define TQ_STATUS_OK 0              /* "操作成功！" operation succeeded */
#define TQ_STATUS_PORT_CONFLICT 1   /* "端口冲突！" port cannot be opened, no link */
#define TQ_STATUS_READER_ERROR 2    /* "读卡器出错！" reader answered badly or not at all */
#define TQ_STATUS_INVALID_CARD 3    /* "无效卡！" card refused */
#define TQ_STATUS_CARD_NOT_READY 4  /* "卡未准备好！" no card, or the transfer failed */
#define TQ_STATUS_NO_DATA 6         /* "没有数据！" no card image loaded */
#define TQ_STATUS_CARD_DATA_ERROR 8 /* "卡数据错误！" image cannot be written */
#define TQ_STATUS_DATA_SIZE 9       /* buffer too small / data empty / data too large */
#define TQ_STATUS_UNKNOWN 100       /* "未知错误！" any other reader result */

/* Sizes of the host buffers and fields. */
#define TQ_PASSWORD_SIZE 11    /* host password buffer, no terminator required */
#define TQ_CARD_NUMBER_SIZE 11 /* ten decimal digits and a zero */
#define TQ_OPERATOR_SIZE 11    /* host buffer of TQGetPublishOperator */
#define TQ_DATA_AREA_MAX 750   /* largest data area a card holds */

#pragma pack(push, 1)

/* The person-information record handed out by TQGetCardPersonInfo. */
typedef struct PersonInfoRecord {
    char PersonText1[9];
    char PersonText2[3];
    char PersonText3[19];
    char PersonText4[31];
    char PersonText5[31];
    char PersonText6[31];
    char PersonText7[11];
    double PersonValue1;
    double PersonValue2;
    int PersonNumber;
    char StatusText[51]; /* "卡数据错误", "卡已挂失", "无效卡" or empty */
} PersonInfoRecord;

/* The input of TQSetCardStruct: type, password, operator, then the first 155
 * bytes of a PersonInfoRecord (the last byte of each text field is never
 * read). */
typedef struct CardStruct {
    unsigned char CardTypeCode;
    char Password[10];
    char PublishOperator[11];
    char PersonText1[9];
    char PersonText2[3];
    char PersonText3[19];
    char PersonText4[31];
    char PersonText5[31];
    char PersonText6[31];
    char PersonText7[11];
    double PersonValue1;
    double PersonValue2;
    int PersonNumber;
} CardStruct;

/* The first 24 bytes of the data area, as TQGetCardHead returns them. */
typedef struct CardHead {
    unsigned int RecordLength;
    unsigned char Reserved1[6];
    unsigned char FormatMarker;
    unsigned char HeadValue;
    unsigned int BodyChecksum;
    unsigned char Reserved2[8];
} CardHead;

/* The data-1 record handed out by TQGetCardData1. */
typedef struct Data1Record {
    unsigned int RecordLength; /* always 279 */
    char RecordTag[4];         /* always "15CZ", no terminator */
    unsigned char Reserved1[2];
    unsigned char FormatMarker; /* always 1 */
    unsigned char HeadValue;
    unsigned char Reserved2[12];
    char Data1Text1[21];
    char Data1Text2[31];
    char Data1Text3[31];
    char Data1Text4[3];
    char Data1Text5[21];
    char Data1Text6[31];
    char Data1Text7[31];
    char Data1Text8[31];
    unsigned char Data1Byte;
    char Data1Message[50];  /* failure words, else empty */
    unsigned int ErrorFlag; /* 1 when the call failed */
} Data1Record;

#pragma pack(pop)

/* Compile-time checks of every record's size and field offsets, in C and C++
 * alike: a host compiler that pads the records (or ignores the packing) stops
 * here instead of handing the library misplaced fields. */
#define TQ_LAYOUT_CHECK(name, condition) typedef char tq_layout_check_##name[(condition) ? 1 : -1]
TQ_LAYOUT_CHECK(PersonInfoRecord, sizeof(PersonInfoRecord) == 206);
TQ_LAYOUT_CHECK(CardStruct, sizeof(CardStruct) == 177);
TQ_LAYOUT_CHECK(CardHead, sizeof(CardHead) == 24);
TQ_LAYOUT_CHECK(Data1Record, sizeof(Data1Record) == 279);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText1, offsetof(PersonInfoRecord, PersonText1) == 0);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText2, offsetof(PersonInfoRecord, PersonText2) == 9);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText3, offsetof(PersonInfoRecord, PersonText3) == 12);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText4, offsetof(PersonInfoRecord, PersonText4) == 31);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText5, offsetof(PersonInfoRecord, PersonText5) == 62);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText6, offsetof(PersonInfoRecord, PersonText6) == 93);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonText7, offsetof(PersonInfoRecord, PersonText7) == 124);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonValue1, offsetof(PersonInfoRecord, PersonValue1) == 135);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonValue2, offsetof(PersonInfoRecord, PersonValue2) == 143);
TQ_LAYOUT_CHECK(PersonInfoRecord_PersonNumber, offsetof(PersonInfoRecord, PersonNumber) == 151);
TQ_LAYOUT_CHECK(PersonInfoRecord_StatusText, offsetof(PersonInfoRecord, StatusText) == 155);
TQ_LAYOUT_CHECK(CardStruct_CardTypeCode, offsetof(CardStruct, CardTypeCode) == 0);
TQ_LAYOUT_CHECK(CardStruct_Password, offsetof(CardStruct, Password) == 1);
TQ_LAYOUT_CHECK(CardStruct_PublishOperator, offsetof(CardStruct, PublishOperator) == 11);
TQ_LAYOUT_CHECK(CardStruct_PersonText1, offsetof(CardStruct, PersonText1) == 22);
TQ_LAYOUT_CHECK(CardStruct_PersonText2, offsetof(CardStruct, PersonText2) == 31);
TQ_LAYOUT_CHECK(CardStruct_PersonText3, offsetof(CardStruct, PersonText3) == 34);
TQ_LAYOUT_CHECK(CardStruct_PersonText4, offsetof(CardStruct, PersonText4) == 53);
TQ_LAYOUT_CHECK(CardStruct_PersonText5, offsetof(CardStruct, PersonText5) == 84);
TQ_LAYOUT_CHECK(CardStruct_PersonText6, offsetof(CardStruct, PersonText6) == 115);
TQ_LAYOUT_CHECK(CardStruct_PersonText7, offsetof(CardStruct, PersonText7) == 146);
TQ_LAYOUT_CHECK(CardStruct_PersonValue1, offsetof(CardStruct, PersonValue1) == 157);
TQ_LAYOUT_CHECK(CardStruct_PersonValue2, offsetof(CardStruct, PersonValue2) == 165);
TQ_LAYOUT_CHECK(CardStruct_PersonNumber, offsetof(CardStruct, PersonNumber) == 173);
TQ_LAYOUT_CHECK(CardHead_RecordLength, offsetof(CardHead, RecordLength) == 0);
TQ_LAYOUT_CHECK(CardHead_Reserved1, offsetof(CardHead, Reserved1) == 4);
TQ_LAYOUT_CHECK(CardHead_FormatMarker, offsetof(CardHead, FormatMarker) == 10);
TQ_LAYOUT_CHECK(CardHead_HeadValue, offsetof(CardHead, HeadValue) == 11);
TQ_LAYOUT_CHECK(CardHead_BodyChecksum, offsetof(CardHead, BodyChecksum) == 12);
TQ_LAYOUT_CHECK(CardHead_Reserved2, offsetof(CardHead, Reserved2) == 16);
TQ_LAYOUT_CHECK(Data1Record_RecordLength, offsetof(Data1Record, RecordLength) == 0);
TQ_LAYOUT_CHECK(Data1Record_RecordTag, offsetof(Data1Record, RecordTag) == 4);
TQ_LAYOUT_CHECK(Data1Record_Reserved1, offsetof(Data1Record, Reserved1) == 8);
TQ_LAYOUT_CHECK(Data1Record_FormatMarker, offsetof(Data1Record, FormatMarker) == 10);
TQ_LAYOUT_CHECK(Data1Record_HeadValue, offsetof(Data1Record, HeadValue) == 11);
TQ_LAYOUT_CHECK(Data1Record_Reserved2, offsetof(Data1Record, Reserved2) == 12);
TQ_LAYOUT_CHECK(Data1Record_Data1Text1, offsetof(Data1Record, Data1Text1) == 24);
TQ_LAYOUT_CHECK(Data1Record_Data1Text2, offsetof(Data1Record, Data1Text2) == 45);
TQ_LAYOUT_CHECK(Data1Record_Data1Text3, offsetof(Data1Record, Data1Text3) == 76);
TQ_LAYOUT_CHECK(Data1Record_Data1Text4, offsetof(Data1Record, Data1Text4) == 107);
TQ_LAYOUT_CHECK(Data1Record_Data1Text5, offsetof(Data1Record, Data1Text5) == 110);
TQ_LAYOUT_CHECK(Data1Record_Data1Text6, offsetof(Data1Record, Data1Text6) == 131);
TQ_LAYOUT_CHECK(Data1Record_Data1Text7, offsetof(Data1Record, Data1Text7) == 162);
TQ_LAYOUT_CHECK(Data1Record_Data1Text8, offsetof(Data1Record, Data1Text8) == 193);
TQ_LAYOUT_CHECK(Data1Record_Data1Byte, offsetof(Data1Record, Data1Byte) == 224);
TQ_LAYOUT_CHECK(Data1Record_Data1Message, offsetof(Data1Record, Data1Message) == 225);
TQ_LAYOUT_CHECK(Data1Record_ErrorFlag, offsetof(Data1Record, ErrorFlag) == 275);
#undef TQ_LAYOUT_CHECK

/* --- Context and connection ------------------------------------------- */

/* Ends any current context and creates a new one. Port 0 opens nothing and
 * returns 1; otherwise opens COM<port> at baud, probes the reader and beeps
 * three times. Returns 1 when the status is then 0, else -1 (the context
 * stays; the status tells why). On Linux COM<N> is the device named by the
 * environment variable TQCARD_COM<N>, else /dev/ttyS<N-1>. With TQCARD_TRACE
 * set to a file (or "-" for stderr) the session appends a wire trace there,
 * one line per frame and result, card contents and secrets as their length. */
short TQ_API TQOpen(unsigned short port, unsigned int baud);
/* Ends the current context and closes its port. */
void TQ_API TQClose(void);
/* Sounds the beeper count times, 300 ms each. Does not connect. */
short TQ_API TQBeep(unsigned char count);
/* Copies the message of the last status (GBK, zero-terminated, cut to
 * size - 1 bytes) and returns the status code. */
short TQ_API TQGetMessage(char* buffer, unsigned short size);
/* The same message in UTF-8. */
short TQ_API TQGetMessageUtf8(char* buffer, unsigned short size);

/* --- Card image --------------------------------------------------------- */

short TQ_API TQReadCard(void);
short TQ_API TQGetSerial(unsigned int* serial);
short TQ_API TQGetCardType(unsigned char* type);
short TQ_API TQSetCardType(unsigned char type);
short TQ_API TQGetPassword(char* password /* 11 bytes */);
short TQ_API TQSetPassword(const char* password);
short TQ_API TQGetPublishOperator(char* publishOperator /* 11 bytes */);
short TQ_API TQSetPublishOperator(const char* publishOperator);
short TQ_API TQWriteCard(void);

/* --- Direct trailer operations ------------------------------------------ */

short TQ_API TQReadCardNo(char* cardNumber /* 11 bytes */);
short TQ_API TQReadCardType(unsigned char* type);
short TQ_API TQReadCardPassword(char* password /* 11 bytes */);
short TQ_API TQWriteCardTypeAndPassword(unsigned char type, const char* password /* 11 bytes */);
short TQ_API TQClearCard(void);

/* --- Records ------------------------------------------------------------ */

short TQ_API TQSetCardStruct(const void* cardStruct /* CardStruct, 177 bytes */);
short TQ_API TQGetCardPersonInfo(void* record /* PersonInfoRecord, 206 bytes */);
short TQ_API TQGetCardHead(void* head /* CardHead, 24 bytes */);
short TQ_API TQGetCardData1(void* record /* Data1Record, 279 bytes */);

#ifdef __cplusplus
}
#endif

#endif /* TQCARDREADER_H */
