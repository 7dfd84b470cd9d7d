// Issuing the card on the reader: the one part of issuing that needs the
// link, kept apart so that the codec part links without it.

#include <cstring>

#include "card/issuing.h"
#include "link/transfers.h"

namespace tq::issuing {

IssueResult IssueCardThroughReader(std::uint32_t serialLow, std::uint32_t serialHigh,
                                   std::uint32_t* serial, ReaderResult* result) {
    *serial = 0;
    *result = reader_result::Success;
    if (serialLow > serialHigh) {
        return IssueResult::BadRange;
    }
    std::uint8_t stored[kStoredHeaderBytes];
    if (!BuildStoredHeader(serialLow, serialHigh, stored)) {
        return IssueResult::CipherFailed;
    }
    std::uint8_t buffer[kFrameBufferSize] = {};
    *result = ReadSerialRetried(buffer);
    if (*result != reader_result::Success) {
        return IssueResult::SerialFailed;
    }
    *serial = LoadU32(buffer);
    if (*serial == 0) {
        // The library keeps serial 0 for "no card image": such a card would
        // read as genuine and then refuse every edit.
        return IssueResult::SerialZero;
    }
    if (*serial < serialLow || *serial > serialHigh) {
        return IssueResult::OutOfRange;
    }
    for (const int block : kIssuedTrailers) {
        std::memset(buffer, 0, sizeof buffer);
        buffer[0] = static_cast<std::uint8_t>(block);
        BuildIssuedTrailer(block, stored, *serial, buffer + 1);
        *result = WriteBlockRetried(buffer);
        if (*result != reader_result::Success) {
            return IssueResult::WriteFailed;
        }
    }
    return IssueResult::Issued;
}

}  // namespace tq::issuing
