// The on-card format: data-block walk, type letters, header checks.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card/layout.h"
#include "crypto/checksum.h"

namespace tq {
namespace {

// The expected walk is worked out separately from the rule itself: 62 candidates less the 15
// trailers 3, 7, up to 59 leave 47 blocks. Comparing whole vectors checks the count and the order
// too.
TEST(DataBlocks, WalkSkipsBlockZeroAndEveryTrailer) {
    std::vector<int> blocks;
    for (int i = 0; i < kDataBlockCount; ++i) {
        blocks.push_back(DataBlockNumber(i));
    }
    std::vector<int> expected;
    for (int b = 1; b <= 62; ++b) {
        if (b % 4 != 3) {
            expected.push_back(b);
        }
    }
    EXPECT_EQ(blocks, expected);
}

// carryingBlocks lists card block numbers in rising order, as the scan in the test collects them.
struct LengthCase {
    std::uint16_t length;
    std::vector<int> carryingBlocks;
};

// A block is written as soon as one byte of the length falls into it. 17 bytes need blocks 1 and
// 2, and 33 bytes go on to block 4 because 3 is a trailer.
TEST(DataBlocks, LengthDecidesWhichBlocksCarryData) {
    const LengthCase cases[] = {
        {16, {1}},
        {17, {1, 2}},
        {33, {1, 2, 4}},
        {0, {}},
    };
    for (const LengthCase& c : cases) {
        std::uint8_t area[kDataAreaCapacity];
        std::memset(area, 0xAB, sizeof area);
        std::uint8_t card[kCardBytes] = {};
        CopyAreaToDataBlocks(area, c.length, card);
        std::vector<int> written;
        for (int b = 0; b < 64; ++b) {
            // The card starts as zeros and the area is all 0xAB, so a block's first byte tells
            // whether it was written.
            if (card[16 * b] == 0xAB) {
                written.push_back(b);
            }
        }
        EXPECT_EQ(written, c.carryingBlocks) << "length " << c.length;
    }

    std::uint8_t area[kDataAreaCapacity];
    for (int i = 0; i < kDataAreaCapacity; ++i) {
        area[i] = static_cast<std::uint8_t>(i);
    }
    std::uint8_t card[kCardBytes] = {};
    // 750 bytes end inside the 47th block, which starts at area offset 736. Copying goes by whole
    // blocks, so bytes 750 and 751 travel as well, and the full area survives the round trip.
    CopyAreaToDataBlocks(area, 750, card);
    EXPECT_EQ(card[16 * 62 + 15], static_cast<std::uint8_t>(751));  // the whole last block
    std::uint8_t back[kDataAreaCapacity] = {};
    CopyDataBlocksToArea(card, back, 750);
    EXPECT_EQ(std::memcmp(area, back, kDataAreaCapacity), 0);
}

struct LetterCase {
    char letter;
    int readCard, readCardType, writeCard, writeTypeAndPassword;  // code, or -1 for no row
};

const LetterCase kLetterCases[] = {
    {'A', 1, 1, 1, 1},         {'B', 5, 5, 5, 5},         {'C', 6, 6, 6, 6},
    {'D', 107, 107, 107, 107}, {'E', 8, 8, 8, 8},         {'F', 9, 9, 9, 9},
    {'G', 109, 109, 109, 109}, {'H', 108, 108, 108, 108}, {'S', 11, -1, -1, -1},
    {'a', 2, 2, 2, 2},         {'b', 4, 4, 4, 4},         {'c', 7, 7, 7, 7},
    {'d', 106, 106, 106, 106}, {'g', 110, 110, 110, 110}, {'h', 15, -1, 15, -1},
    {'i', 0, 0, 0, -1},        {'e', -1, -1, -1, -1},     {'I', -1, -1, -1, -1},
};

// Returns int so that -1 for a missing row cannot collide with any code from 0 to 255.
int Lookup(char letter, TypeOperation operation) {
    std::uint8_t code = 0;
    return CodeForLetter(static_cast<std::uint8_t>(letter), operation, &code) ? code : -1;
}

// The two read operations are checked from letter to code, the two write operations from code to
// letter.
TEST(TypeLetters, EachOperationKnowsItsOwnRows) {
    for (const LetterCase& c : kLetterCases) {
        EXPECT_EQ(Lookup(c.letter, kTypeForReadCard), c.readCard) << c.letter;
        EXPECT_EQ(Lookup(c.letter, kTypeForReadCardType), c.readCardType) << c.letter;
        for (auto [operation, expected] :
             {std::pair{kTypeForWriteCard, c.writeCard},
              std::pair{kTypeForWriteTypeAndPassword, c.writeTypeAndPassword}}) {
            // A missing row has no code to look up, and -1 would turn into 255 in the cast.
            // Refused codes are checked by number after the loop.
            if (expected < 0) {
                continue;
            }
            std::uint8_t letter = 0;
            ASSERT_TRUE(LetterForCode(static_cast<std::uint8_t>(expected), operation, &letter));
            EXPECT_EQ(letter, static_cast<std::uint8_t>(c.letter));
        }
    }
    // The same code may be allowed for one write and refused for another: 0 and 15 have letters
    // when a card is written, but none when only type and password are. Code 3 is in no row at
    // all.
    std::uint8_t letter = 0;
    EXPECT_FALSE(LetterForCode(11, kTypeForWriteCard, &letter));
    EXPECT_FALSE(LetterForCode(0, kTypeForWriteTypeAndPassword, &letter));
    EXPECT_FALSE(LetterForCode(15, kTypeForWriteTypeAndPassword, &letter));
    EXPECT_FALSE(LetterForCode(3, kTypeForWriteCard, &letter));
    EXPECT_EQ(AccessBytes[3], 'i');  // a cleared trailer reads as type 0
}

// Both ends of the range are accepted. The checksum at offset 8 covers the eight bytes before it,
// which hold the two bounds.
TEST(SerialRangeHeader, AcceptsSerialsWithinItsRangeOnly) {
    std::uint8_t plain[kHeaderBytes];
    BuildPlainHeader(1000, 2000, plain);
    EXPECT_EQ(LoadU32(plain + 8), CardChecksum(plain, 8));
    for (auto [serial, accepted] :
         {std::pair{999u, false}, std::pair{1000u, true}, std::pair{1500u, true},
          std::pair{2000u, true}, std::pair{2001u, false}}) {
        EXPECT_EQ(HeaderAccepts(plain, serial), accepted) << serial;
    }
    plain[3] ^= 0x01;  // any change breaks the checksum
    EXPECT_FALSE(HeaderAccepts(plain, 1500));

    // The widest range catches signed comparisons, and a bound computed as high + 1, which would
    // wrap to 0.
    BuildPlainHeader(0, 0xFFFFFFFFu, plain);
    EXPECT_TRUE(HeaderAccepts(plain, 0));
    EXPECT_TRUE(HeaderAccepts(plain, 0xFFFFFFFFu));
}

}  // namespace
}  // namespace tq
