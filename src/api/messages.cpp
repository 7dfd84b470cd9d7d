/*
 * Turns a Message into its code and texts by direct indexing, and finds the UTF-8 twin of a GBK
 * text by searching the same constant table.
 */
#include "api/messages.h"

#include <cstring>

namespace tq {
namespace {

// Indexed by Message.
constexpr MessageEntry kMessages[] = {
    {0, "\xB2\xD9\xD7\xF7\xB3\xC9\xB9\xA6\xA3\xA1", "操作成功！"},
    {1, "\xB6\xCB\xBF\xDA\xB3\xE5\xCD\xBB\xA3\xA1", "端口冲突！"},
    {2, "\xB6\xC1\xBF\xA8\xC6\xF7\xB3\xF6\xB4\xED\xA3\xA1", "读卡器出错！"},
    {3, "\xCE\xDE\xD0\xA7\xBF\xA8\xA3\xA1", "无效卡！"},
    {4, "\xBF\xA8\xCE\xB4\xD7\xBC\xB1\xB8\xBA\xC3\xA3\xA1", "卡未准备好！"},
    {6, "\xC3\xBB\xD3\xD0\xCA\xFD\xBE\xDD\xA3\xA1", "没有数据！"},
    {8, "\xBF\xA8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3\xA3\xA1", "卡数据错误！"},
    {9, "\xBB\xBA\xB3\xE5\xC7\xF8\xCC\xAB\xD0\xA1\xA3\xA1", "缓冲区太小！"},
    {9, "\xCA\xFD\xBE\xDD\xCE\xAA\xBF\xD5\xA3\xA1", "数据为空！"},
    {9, "\xCA\xFD\xBE\xDD\xCC\xAB\xB4\xF3\xA3\xA1", "数据太大！"},
    {100, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xA3\xA1", "未知错误！"},
};

}  // namespace

// The enumerator's value is the index, so table and enum must keep the same order. Index and code
// differ: Message::NoData is 5 and yields code 6, and code 9 belongs to three entries.
const MessageEntry& MessageFor(Message message) {
    return kMessages[static_cast<std::uint8_t>(message)];
}

const char* Utf8ForGbk(const char* gbk) {
    for (const MessageEntry& entry : kMessages) {
        // The texts are compared by content, so a copy of a table text is found too.
        if (std::strcmp(entry.gbk, gbk) == 0) {
            return entry.utf8;
        }
    }
    return nullptr;
}

}  // namespace tq
