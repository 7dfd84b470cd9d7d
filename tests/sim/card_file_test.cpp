// Card dumps: loading, atomic saving, and refusing what is not a card.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pty_host.h"

namespace tq::sim::testing {
namespace {

// Lists a directory without "." and "..", in whatever order readdir gives, so compare the result
// directly only when one name is expected. A directory that cannot be opened looks the same as an
// empty one.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

TEST(CardFile, SaveAndLoadRoundTripInBlockOrder) {
    TempDir dir;
    const std::string path = dir / "card.bin";
    std::string error;
    ASSERT_TRUE(SaveCardFile(path, PatternCard(), &error)) << error;
    const Bytes raw = ReadFileBytes(path);
    ASSERT_EQ(raw.size(), 1024u);
    EXPECT_EQ(raw, ToBytes(PatternCard()));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"card.bin"}) << "temporary file left";

    CardBytes loaded{};
    ASSERT_TRUE(LoadCardFile(path, &loaded, &error)) << error;
    EXPECT_EQ(loaded, PatternCard());

    // Through the simulator: the loaded card goes on the reader.
    Simulator sim;
    ASSERT_TRUE(sim.LoadCard(path, &error)) << error;
    EXPECT_TRUE(sim.CardPresent());
    // Taking the card off the reader does not discard it, so it can still be saved. The fresh
    // Simulator below never had a card, and its save must fail.
    sim.RemoveCard();
    ASSERT_TRUE(sim.SaveCard(dir / "copy.bin", &error)) << error;  // the card in hand
    EXPECT_EQ(ReadFileBytes(dir / "copy.bin"), raw);
    EXPECT_FALSE(Simulator().SaveCard(dir / "none.bin", &error));
    EXPECT_NE(error.find("no card"), std::string::npos) << error;
}

TEST(CardFile, RefusesFilesThatAreNotACardDump) {
    TempDir dir;
    // 1023 and 1025 sit one byte either side of the only valid size, and 2048 shows that a whole
    // multiple is no better. The message must name both the expected and the actual size.
    for (const std::size_t size : {0u, 1u, 1023u, 1025u, 2048u}) {
        SCOPED_TRACE(size);
        const std::string path = dir / ("dump" + std::to_string(size));
        WriteFileBytes(path, Bytes(size, 0x11));
        CardBytes card = PatternCard();
        std::string error;
        EXPECT_FALSE(LoadCardFile(path, &card, &error));
        EXPECT_NE(error.find("1024"), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(size)), std::string::npos) << error;
        EXPECT_EQ(card, PatternCard()) << "a refused file must not change the card";
    }
    CardBytes card{};
    std::string error;
    EXPECT_FALSE(LoadCardFile(dir.path(), &card, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(LoadCardFile(dir / "missing.bin", &card, &error));
    EXPECT_NE(error.find("missing.bin"), std::string::npos) << error;

    // Uses the 1023-byte file left by the loop above. A refused load must leave the simulator
    // without any card, not with a partly filled one.
    Simulator sim;
    EXPECT_FALSE(sim.LoadCard(dir / "dump1023", &error));
    EXPECT_FALSE(sim.Card().has_value());
}

TEST(CardFile, SavingKeepsTheModeAndNeverWritesThroughASymlink) {
    TempDir dir;
    const std::string target = dir / "real.bin";
    const std::string link = dir / "card.bin";
    WriteFileBytes(target, Bytes(1024, 0));
    // 0640 is set explicitly, so the result does not depend on the umask, and a save that replaced
    // the file without carrying its mode over would show.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(SaveCardFile(target, PatternCard(), &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadFileBytes(target), ToBytes(PatternCard()));

    ASSERT_EQ(symlink("real.bin", link.c_str()), 0);
    // The zero card differs from what the target holds, so a write that followed the link would
    // show in the target's bytes.
    EXPECT_FALSE(SaveCardFile(link, CardBytes{}, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // lstat looks at the link itself, where stat would follow it and report the target. The count
    // of two names below also shows that the refused save left no temporary file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFileBytes(target), ToBytes(PatternCard()));
    EXPECT_EQ(Names(dir.path()).size(), 2u);

    EXPECT_FALSE(SaveCardFile(dir / "no/such/dir.bin", PatternCard(), &error));
    EXPECT_NE(error.find("no/such"), std::string::npos) << error;
}

TEST(CardFile, BlankCardHasSerialAndTransportTrailers) {
    const CardBytes card = BlankCard(0x11223344);
    // The serial is stored low byte first and followed by the XOR of its four bytes: 0x44 ^ 0x33 ^
    // 0x22 ^ 0x11 = 0x44.
    EXPECT_EQ(Bytes(card.begin(), card.begin() + 5), (Bytes{0x44, 0x33, 0x22, 0x11, 0x44}));
    const Bytes trailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                           0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Block 0 holds the serial and is checked above. From there on the last block of each group of
    // four (3, 7, up to 63) is a trailer, and the others must be zero.
    for (std::size_t block = 1; block < 64; ++block) {
        SCOPED_TRACE(block);
        const Bytes bytes(card.begin() + static_cast<long>(block * 16),
                          card.begin() + static_cast<long>(block * 16 + 16));
        EXPECT_EQ(bytes, block % 4 == 3 ? trailer : Bytes(16, 0));
    }
}

}  // namespace
}  // namespace tq::sim::testing
