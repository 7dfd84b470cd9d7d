// Allocation failures and the no-allocation promise of the buffer operations, observed
// through this binary's own operator new (alloc_control.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "alloc_control.h"
#include "config/constants.h"
#include "crypto/data1_checksum.h"
#include "crypto/ksyscipher.h"
#include "crypto/kusercipher.h"
#include "crypto_test_util.h"

namespace tq {
namespace {

using test::Pattern;
using Bytes = std::vector<std::uint8_t>;

// A failed cipher's buffer operations return 0 and leave the destination as it was.
void ExpectRefusesWork(KCIPHER& cipher) {
    const auto source = Pattern(150, 1);
    // A working cipher returns 1 for length 0, so the 0 expected here shows that a failed one
    // refuses even an empty request.
    for (int length : {0, 12, 150}) {
        Bytes destination(150, 0xA5);
        EXPECT_EQ(cipher.EncodeBytes(source.data(), destination.data(), length), 0);
        EXPECT_EQ(destination, Bytes(150, 0xA5));
        EXPECT_EQ(cipher.DecodeBytes(source.data(), destination.data(), length), 0);
        EXPECT_EQ(destination, Bytes(150, 0xA5));
        auto inPlace = source;
        EXPECT_EQ(cipher.EncodeBytes(inPlace.data(), inPlace.data(), length), 0);
        EXPECT_EQ(inPlace, source);
    }
}

TEST(CipherFailure, FrogConstructionBufferMissing) {
    // The constructor asks for InitialVector, WorkBuffer, Feedback and Schedule in turn.
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        // Taken before the inner scope, whose end destroys the cipher and the guard; the count
        // afterwards then shows a buffer the destructor missed.
        const long live = test::LiveAllocations();
        {
            test::FailNthNothrowAllocation fail(failing);
            KSYSCIPHER cipher(config::HeaderKeyText);
            EXPECT_EQ(cipher.Failed, 1);
            // All four requests are made whichever one fails, and the fifth, for the key set-up,
            // is not.
            EXPECT_EQ(fail.NothrowAllocationsSeen(), 4) << "key setup must not run";
            ExpectRefusesWork(cipher);
            cipher.Reset();  // harmless on a cipher without buffers
            const std::uint8_t key[] = {1, 2, 3};
            // SetKey must cope with missing buffers and must not make the cipher usable again.
            cipher.SetKey(key, 3, nullptr);
            EXPECT_EQ(cipher.Failed, 1) << "Failed is never cleared";
        }
        EXPECT_EQ(test::LiveAllocations(), live) << "buffers obtained must be released";
    }
}

// The deployment's key texts are keyed once per process and copied; a text
// of no deployment takes the key set-up, with its one buffer, every time.
constexpr char kOtherKeyText[] = "a key text of no deployment";

// The four buffers are obtained here and the fifth request, made by the key set-up, fails. Unlike
// in the test above, the buffers therefore exist and their contents can be checked.
TEST(CipherFailure, FrogKeySetupBufferMissing) {
    const long live = test::LiveAllocations();
    {
        test::FailNthNothrowAllocation fail(5);
        KSYSCIPHER cipher(kOtherKeyText);
        EXPECT_EQ(fail.NothrowAllocationsSeen(), 5);
        EXPECT_EQ(cipher.Failed, 1);
        // The failed set-up leaves the vector and the feedback as all ones and the schedule as
        // zeros, so no half-built key remains.
        EXPECT_EQ(Bytes(cipher.InitialVector, cipher.InitialVector + 64), Bytes(64, 0xFF));
        EXPECT_EQ(Bytes(cipher.Feedback, cipher.Feedback + 64), Bytes(64, 0xFF));
        EXPECT_EQ(Bytes(cipher.Schedule, cipher.Schedule + 6144), Bytes(6144, 0));
        ExpectRefusesWork(cipher);
        // Refused work must not have touched the chaining state either.
        EXPECT_EQ(Bytes(cipher.Feedback, cipher.Feedback + 64), Bytes(64, 0xFF));
        EXPECT_EQ(Bytes(cipher.WorkBuffer, cipher.WorkBuffer + 64), Bytes(64, 0));
    }
    EXPECT_EQ(test::LiveAllocations(), live);
}

TEST(CipherFailure, FrogNeedsExactlyFiveAllocations) {
    // The sixth request never comes, so the guard fails nothing and only counts.
    test::FailNthNothrowAllocation fail(6);
    KSYSCIPHER cipher(kOtherKeyText);
    EXPECT_EQ(cipher.Failed, 0);
    EXPECT_EQ(fail.NothrowAllocationsSeen(), 5);
}

TEST(CipherFailure, DeploymentKeyTextsSkipTheKeySetupOnceKeyed) {
    for (const char* text : {config::HeaderKeyText, config::PersonInfoKeyText}) {
        const KSYSCIPHER first(text);  // keys the text for the process, if nothing did yet
        ASSERT_EQ(first.Failed, 0);
        std::unique_ptr<KSYSCIPHER> copy;
        int allocations = 0;
        {
            // Again only a counter, as the fifth request is not reached. The object itself comes
            // from plain new, which is not a nothrow request and does not add to the count.
            test::FailNthNothrowAllocation fail(5);
            copy.reset(new KSYSCIPHER(text));
            allocations = fail.NothrowAllocationsSeen();
        }
        EXPECT_EQ(copy->Failed, 0);
        EXPECT_EQ(allocations, 4) << "its four buffers, no key set-up";
        // The copy holds what the key set-up gives for the text.
        KSYSCIPHER keyed(kOtherKeyText);
        // Replaces the other text's key through the ordinary set-up, which gives a schedule to
        // compare the copy with.
        keyed.SetKey(reinterpret_cast<const std::uint8_t*>(text),
                     static_cast<int>(std::strlen(text)), copy->InitialVector);
        EXPECT_EQ(Bytes(copy->Schedule, copy->Schedule + 6144),
                  Bytes(keyed.Schedule, keyed.Schedule + 6144));
        EXPECT_EQ(Bytes(copy->Feedback, copy->Feedback + 64),
                  Bytes(copy->InitialVector, copy->InitialVector + 64));
        EXPECT_EQ(Bytes(copy->WorkBuffer, copy->WorkBuffer + 64), Bytes(64, 0));
    }
}

TEST(CipherFailure, ScopCopiesOfTheDeploymentKeyMatchItsKeySetup) {
    // Constructed first so that the deployment key is already set up when copy is made.
    const KUSERCIPHER first;
    ASSERT_EQ(first.Failed, 0);
    KUSERCIPHER copy;
    KUSERCIPHER keyed;
    // Runs the key set-up on this object explicitly, as the reference for the state words and the
    // encoding below.
    keyed.SetKey(config::DefaultScopKey, KUSERCIPHER::kMaxKeyLength, config::SeedTable);
    for (int i = 0; i < KUSERCIPHER::kStateWords; ++i) {
        ASSERT_EQ(copy.StateWord(i), keyed.StateWord(i)) << i;
        ASSERT_EQ(copy.SavedStateWord(i), keyed.SavedStateWord(i)) << i;
    }
    const auto plain = Pattern(300, 9);
    Bytes a(300);
    Bytes b(300);
    ASSERT_EQ(copy.EncodeBytes(plain.data(), a.data(), 300), 1);
    ASSERT_EQ(keyed.EncodeBytes(plain.data(), b.data(), 300), 1);
    EXPECT_EQ(a, b);
}

TEST(CipherFailure, ScopConstructionBufferMissing) {
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        const long live = test::LiveAllocations();
        {
            test::FailNthNothrowAllocation fail(failing);
            KUSERCIPHER cipher;
            EXPECT_EQ(cipher.Failed, 1);
            // StateWord must be readable on a failed cipher and give 0.
            EXPECT_EQ(cipher.StateWord(0), 0U);
            ExpectRefusesWork(cipher);
            cipher.Reset();
        }
        EXPECT_EQ(test::LiveAllocations(), live);
    }
    // The fifth request is never made, so construction succeeds and the count is that of the four
    // buffers.
    test::FailNthNothrowAllocation fail(5);
    KUSERCIPHER cipher;
    EXPECT_EQ(cipher.Failed, 0);
    EXPECT_EQ(fail.NothrowAllocationsSeen(), 4) << "SCOP key setup uses no heap";
}

TEST(CipherFailure, Data1ChecksumReportsAMissingCipher) {
    const auto body = Pattern(255, 2);
    const std::uint32_t good = Data1Checksum(body.data(), 255);
    for (int failing = 1; failing <= 4; ++failing) {
        std::uint32_t checksum = 0x12345678;
        {
            test::FailNthNothrowAllocation fail(failing);
            // The marker value shows that TryData1Checksum leaves the output alone on failure.
            EXPECT_FALSE(TryData1Checksum(body.data(), 255, &checksum));
        }
        EXPECT_EQ(checksum, 0x12345678U);
        // Each guard fails a single request, so the second call needs its own.
        test::FailNthNothrowAllocation fail(failing);
        // The plain form returns 0 on failure, the same as for no bytes; a caller that must tell
        // the two apart needs TryData1Checksum.
        EXPECT_EQ(Data1Checksum(body.data(), 255), 0U);
    }
    EXPECT_EQ(Data1Checksum(body.data(), 255), good);
}

TEST(CipherAllocation, EncodeAndDecodeUseNoHeap) {
    KSYSCIPHER frog(config::PersonInfoKeyText);
    KUSERCIPHER scop;
    std::vector<KCIPHER*> ciphers = {&frog, &scop};
    auto data = Pattern(400, 3);
    Bytes out(400);
    for (KCIPHER* cipher : ciphers) {
        // For the 64-byte FROG block these give an empty run, a tail alone, whole blocks, and
        // blocks with a tail: 206 is three blocks and 14 bytes.
        for (int length : {0, 12, 64, 128, 206, 255, 400}) {
            // Read afresh for each length, after the buffers exist, so that only the four calls
            // below are counted.
            const long before = test::AllocationCount();
            cipher->EncodeBytes(data.data(), out.data(), length);
            cipher->DecodeBytes(out.data(), out.data(), length);
            cipher->EncodeBytes(data.data(), data.data(), length);
            cipher->DecodeBytes(data.data(), out.data(), length);
            EXPECT_EQ(test::AllocationCount(), before) << "length " << length;
        }
    }
}

}  // namespace
}  // namespace tq
