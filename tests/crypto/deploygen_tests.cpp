/*
 * Runs Generate on scripted bytes and checks the Deployment it fills and the header text
 * FormatHeader makes from it. The scripts rely on Generate drawing its values in a fixed order, so
 * a byte's position decides which value it feeds, and a change of that order means rewriting them.
 * Two small CRC routines, one bitwise and one table-driven, check the generated polynomial and
 * table against each other.
 */
#include "deploygen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tq::deploygen {
namespace {

// Plays back scripted bytes first, then a fixed pseudo-random run; can fail after a budget.
class ScriptedSource : public ByteSource {
  public:
    // A negative budget means no limit; otherwise it is the number of bytes the source yields over
    // all Fill calls together.
    explicit ScriptedSource(std::vector<std::uint8_t> script = {}, long budget = -1)
        : script_(std::move(script)), budget_(budget) {}
    bool Fill(std::uint8_t* out, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            // The check comes before each byte, so a failing call may already have written part of
            // out. With budget 10, ten bytes are delivered and the request for the eleventh
            // returns false.
            if (budget_ == 0) {
                return false;
            }
            if (budget_ > 0) {
                --budget_;
            }
            if (next_ < script_.size()) {
                out[i] = script_[next_++];
            } else {
                state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
                out[i] = static_cast<std::uint8_t>(state_ >> 56);
            }
        }
        return true;
    }

  private:
    std::vector<std::uint8_t> script_;
    std::size_t next_ = 0;
    long budget_;
    std::uint64_t state_ = 1;
};

// Reference CRC worked out bit by bit, lowest bit first, without a table. The register starts as
// all ones and is inverted at the end, so no bytes give 0.
std::uint32_t BitwiseReflectedCrc(std::uint32_t polynomial, const std::uint8_t* bytes,
                                  std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1) ^ polynomial : crc >> 1;
        }
    }
    return ~crc;
}

// Handles a byte at a time: table[i] stands for eight shift steps applied to i, so the result
// matches the bitwise form only if both use the same polynomial.
std::uint32_t TableCrc(const std::uint32_t* table, const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; ++i) {
        crc = (crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFFU];
    }
    return ~crc;
}

TEST(DeployGen, CrcTableOfTheStandardPolynomialGivesTheKnownCheckValue) {
    std::uint32_t table[256];
    BuildReflectedCrcTable(kStandardCrc32Polynomial, table);
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(TableCrc(table, text, 9), 0xCBF43926U);
}

TEST(DeployGen, GeneratedValuesHaveTheirRequiredForm) {
    for (std::uint64_t run = 0; run < 20; ++run) {
        // Each run puts one more 0xFE in front, which shifts the bytes behind it. From run 7 on,
        // some of them reach the password digits, where 254 is rejected.
        ScriptedSource source(std::vector<std::uint8_t>(run, 0xFE));
        Deployment d;
        ASSERT_TRUE(Generate(source, &d));
        EXPECT_EQ(std::strlen(d.DefaultPassword), 6U);
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(d.DefaultPassword[i] >= '0' && d.DefaultPassword[i] <= '9');
        }
        for (const auto& [text, length] : {std::pair<const char*, std::size_t>{d.HeaderKeyText, 20},
                                           {d.PersonInfoKeyText, 11},
                                           {d.IvText, 20}}) {
            ASSERT_EQ(std::strlen(text), length);
            for (std::size_t i = 0; i < length; ++i) {
                EXPECT_TRUE(IsKeyTextCharacter(text[i])) << "character " << int(text[i]);
            }
        }
        EXPECT_NE(d.ChecksumPolynomial, kStandardCrc32Polynomial);
        EXPECT_NE(d.ChecksumPolynomial & 0x80000000U, 0U);
        const std::uint8_t sample[] = {0x00, 0xFF, 0x31, 0x7A, 0xC3};
        for (std::size_t n = 0; n <= sizeof sample; ++n) {
            EXPECT_EQ(TableCrc(d.ChecksumTable, sample, n),
                      BitwiseReflectedCrc(d.ChecksumPolynomial, sample, n));
        }
    }
}

TEST(DeployGen, StandardPolynomialIsDrawnAgain) {
    // Sector key (6), password digits (6), key texts (31) come first, then the polynomial.
    std::vector<std::uint8_t> script(6 + 6 + 31, 0x05);
    // Read lowest byte first, these make 0xEDB88320, the standard polynomial, so Generate must
    // discard it and draw four more bytes.
    for (std::uint8_t b : {0x20, 0x83, 0xB8, 0xED}) {
        script.push_back(b);
    }
    for (std::uint8_t b : {0x01, 0x02, 0x03, 0x04}) {
        script.push_back(b);
    }
    ScriptedSource source(script);
    Deployment d;
    ASSERT_TRUE(Generate(source, &d));
    // The second draw reads as 0x04030201, and the forced top bit makes it 0x84030201.
    EXPECT_EQ(d.ChecksumPolynomial, 0x84030201U);
}

TEST(DeployGen, BiasedBytesAreRejectedForDigits) {
    // 250..255 would favour the digits 0..5; they are skipped.
    std::vector<std::uint8_t> script = {1, 2, 3, 4, 5, 6, 250, 255, 9, 19, 29, 39, 49, 251, 59};
    ScriptedSource source(script);
    Deployment d;
    ASSERT_TRUE(Generate(source, &d));
    // The first six bytes go to the sector key. Of the rest, 250, 255 and 251 are skipped, and 9,
    // 19, 29, 39, 49 and 59 each leave 9 modulo 10.
    EXPECT_STREQ(d.DefaultPassword, "999999");
}

TEST(DeployGen, FailingSourceIsReported) {
    // The budgets run out at different stages: 0 before the first byte, 10 within the password
    // digits that follow the six sector key bytes.
    for (long budget : {0L, 10L, 100L, 300L}) {
        ScriptedSource source({}, budget);
        Deployment d;
        EXPECT_FALSE(Generate(source, &d)) << budget;
    }
}

TEST(DeployGen, HeaderHasTheFixedFormInOrder) {
    ScriptedSource source;
    Deployment d;
    ASSERT_TRUE(Generate(source, &d));
    const std::string header = FormatHeader(d);
    const char* const declarations[] = {
        "#pragma once",
        "#include <cstdint>",
        "namespace tq::config {",
        "inline constexpr std::uint8_t SectorKeyA[6] = {",
        "inline constexpr char DefaultPassword[] = \"",
        "inline constexpr char HeaderKeyText[] = \"",
        "inline constexpr char PersonInfoKeyText[] = \"",
        "inline constexpr std::uint32_t ChecksumTable[256] = {",
        "inline constexpr std::uint8_t SeedTable[251] = {",
        "inline constexpr char IvText[] = \"",
        "inline constexpr std::uint8_t IvTable[64] = {",
        "inline constexpr std::uint8_t DefaultScopKey[48] = {",
        "}  // namespace tq::config",
    };
    std::size_t at = 0;
    for (const char* declaration : declarations) {
        // The leading newline ties each match to the start of a line, and searching on from the
        // last match enforces the order.
        const std::size_t found = header.find(std::string("\n") + declaration, at);
        ASSERT_NE(found, std::string::npos) << declaration;
        at = found + 1;
    }
    EXPECT_NE(header.find(std::string("DefaultPassword[] = \"") + d.DefaultPassword + "\";"),
              std::string::npos);
    EXPECT_NE(header.find(std::string("HeaderKeyText[] = \"") + d.HeaderKeyText + "\";"),
              std::string::npos);

    // Count the numbers inside each table's braces.
    auto countItems = [&](const std::string& opening) {
        const std::size_t begin = header.find(opening);
        const std::size_t end = header.find("};", begin);
        const std::size_t first = begin + opening.size();
        const std::string body = header.substr(first, end - first);
        std::size_t items = 0;
        for (std::size_t p = body.find("0x"); p != std::string::npos; p = body.find("0x", p + 2)) {
            ++items;
        }
        return items;
    };
    EXPECT_EQ(countItems("SectorKeyA[6] = {"), 6U);
    EXPECT_EQ(countItems("ChecksumTable[256] = {"), 256U);
    EXPECT_EQ(countItems("SeedTable[251] = {"), 251U);
    EXPECT_EQ(countItems("IvTable[64] = {"), 64U);
    EXPECT_EQ(countItems("DefaultScopKey[48] = {"), 48U);
    char expected[16];
    // The last entry needs eight uppercase digits, a trailing comma and the closing brace on the
    // next line. That is 14 characters and a terminator, which fits the 16 bytes.
    std::snprintf(expected, sizeof expected, "0x%08X,\n};", d.ChecksumTable[255]);
    EXPECT_NE(header.find(expected), std::string::npos);
}

}  // namespace
}  // namespace tq::deploygen
