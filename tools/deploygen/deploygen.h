#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::deploygen {

// Where the generator draws its bytes from. Fill returns false when the source failed.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual bool Fill(std::uint8_t* out, std::size_t count) = 0;
};

// One deployment: the values a deployment header holds, texts zero-terminated.
struct Deployment {
    std::uint8_t SectorKeyA[6];
    char DefaultPassword[7];
    char HeaderKeyText[21];
    char PersonInfoKeyText[12];
    std::uint32_t ChecksumPolynomial;  // reflected form
    std::uint32_t ChecksumTable[256];
    std::uint8_t SeedTable[251];
    char IvText[21];
    std::uint8_t IvTable[64];
    std::uint8_t DefaultScopKey[48];
};

// The reflected form of the standard CRC-32 polynomial, which a deployment must not use.
inline constexpr std::uint32_t kStandardCrc32Polynomial = 0xEDB88320U;

// Characters the key texts are drawn from: printable ASCII without space, '"', '\\' and '?',
// so that every text is a plain C++ literal.
bool IsKeyTextCharacter(char c);

// table[i] = the reflected CRC of byte i under `polynomial`.
void BuildReflectedCrcTable(std::uint32_t polynomial, std::uint32_t* table);

// Draws a deployment. Key texts use IsKeyTextCharacter only, the password is six digits, and
// the checksum polynomial has its x^0 term and is not the standard one. False when the
// source failed.
bool Generate(ByteSource& source, Deployment* deployment);

// The deployment header for `deployment`, in the form the library's build expects.
std::string FormatHeader(const Deployment& deployment);

}  // namespace tq::deploygen
