#pragma once
// Card issuing: the encrypted serial-range header that makes a card genuine.
// Used by the host tool and the simulator; not exported by the library.

#include <cstdint>

#include "card/layout.h"
#include "link/reader.h"

namespace tq::issuing {

inline constexpr int kStoredHeaderBytes = kHeaderBytes;

// The 12 stored header bytes for a serial range: low, high and their
// checksum, encrypted with a header cipher of the deployment. False when
// low > high or the cipher cannot be set up.
bool BuildStoredHeader(std::uint32_t serialLow, std::uint32_t serialHigh, std::uint8_t* stored);

// The 16 bytes of header trailer 3 (half 0) or 7 (half 1): the sector key A,
// the access bytes and six stored header bytes as key B.
void BuildHeaderTrailer(const std::uint8_t* stored, int half, std::uint8_t* trailer);

// A blank card of the deployment in memory: block 0 with the serial, every
// trailer in the transport configuration with the sector key A (so it reads
// as type 0), all data blocks zero.
void BlankCard(std::uint32_t serial, std::uint8_t* card);

// Puts `length` bytes (0..750) into a card image's data area as a card write
// leaves it: later data blocks zero, the sector-2 length and the checksum of
// the card's own serial. False for a length above 750.
bool StoreDataArea(std::uint8_t* card, const std::uint8_t* data, std::uint16_t length);

// The trailers that issuing writes, in the order it writes them: every
// trailer that holds a field of the library. The header goes last, so that a
// card whose issue broke off is not yet genuine with stale fields.
inline constexpr int kIssuedTrailers[7] = {
    trailer::LengthAndCheck, trailer::OperatorLow, trailer::OperatorHigh, trailer::TypeAndPassword,
    trailer::PasswordHigh,   trailer::HeaderLow,   trailer::HeaderHigh,
};

// The 16 bytes that issuing puts into trailer `block` (one of
// kIssuedTrailers) of the card with `serial`: the header halves, data length
// 0 with the serial's checksum, an empty operator, type 0 and the default
// password, as a card clear leaves type and password.
void BuildIssuedTrailer(int block, const std::uint8_t* stored, std::uint32_t serial,
                        std::uint8_t* trailer);

// Issues a 1024-byte card image for the range: a genuine header and the
// fields of a fresh card (see BuildIssuedTrailer); the serial is taken from
// block 0. False when low > high or the cipher cannot be set up.
bool IssueCardImage(std::uint8_t* card, std::uint32_t serialLow, std::uint32_t serialHigh);

enum class IssueResult {
    Issued,
    BadRange,      // low above high
    CipherFailed,  // the header cipher could not be set up
    SerialFailed,  // the card's serial could not be read
    OutOfRange,    // the card's serial lies outside the range
    WriteFailed,   // a trailer write failed
    SerialZero,    // the card's serial is 0, which the library takes for "no card image"
};

// Issues the card on the reader through the bound reader and the current
// port (both already open; in tq_cardtools, the one part of issuing that
// needs the link): reads its serial, refuses a range that does not
// hold it and a card of serial 0 (it could never be edited), and writes the trailers of
// kIssuedTrailers. A card whose fields are stuck (a type without a data length, say) comes out as a
// fresh one. `serial` receives the card's serial and `result` the last reader result.
IssueResult IssueCardThroughReader(std::uint32_t serialLow, std::uint32_t serialHigh,
                                   std::uint32_t* serial, ReaderResult* result);

const char* DescribeIssueResult(IssueResult result);

}  // namespace tq::issuing
