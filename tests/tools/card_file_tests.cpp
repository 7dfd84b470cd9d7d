// Card files on disk: the three forms and their round trip, what a save
// leaves (modes, temporaries, symlinks) and what a load refuses.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card_file.h"

namespace tq::cardfile {
namespace {

// Writes, reads, encodes and decodes 1024-byte card images and checks the bytes, the file modes
// and the error texts that result. Each test that touches the disk works in its own TempDir, which
// goes away with its contents at the end of the test. Pattern supplies the image, and ReadText,
// WriteText and ModeOf prepare or inspect files without going through the code under test. The
// umask belongs to the whole process, so a Umask object sets it for one scope and puts it back.
class TempDir {
  public:
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array;
    // afterwards it holds the directory's real name.
    TempDir() {
        char pattern[] = "/tmp/card-file-test-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    // rm removes a symbolic link itself and not what it points to, so the links the tests plant do
    // no harm here.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Bare entry names in whatever order the directory gives them, and an empty list when it
    // cannot be opened.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path_.c_str())) {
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

  private:
    std::string path_;
};

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// The swapped-directory check below relies on that.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// next line can already use it. An existing file is emptied first but keeps its mode.
void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the name itself, not through a symbolic link. The mask keeps the permission, set-id and
// sticky bits and drops the file type.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every byte different, so that a block out of place shows.
CardBytes Pattern() {
    CardBytes card{};
    for (std::size_t i = 0; i < card.size(); ++i) {
        // Within 256 bytes no value repeats, because 7 is odd; i / 256 then shifts each further
        // stretch by one. Byte 0 is 0 while byte 256 is 1792 + 1, which is 1 after the cast. The
        // 64 blocks of 16 bytes thus all start with a different byte.
        card[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return card;
}

// Restores the umask when the test ends.
class Umask {
  public:
    // umask can only be read by setting it: the call installs the new mask and returns the old
    // one, which the destructor needs.
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

  private:
    mode_t old_;
};

TEST(CardFileForm, TextFormsRoundTripToTheRawBytes) {
    TempDir dir;
    const CardBytes card = Pattern();
    std::string error;
    ASSERT_TRUE(Save(dir / "card.bin", card, std::nullopt, error)) << error;
    const std::string raw = ReadText(dir / "card.bin");
    ASSERT_EQ(raw.size(), 1024u);

    // raw -> eml -> json -> raw, each step through the file system.
    CardBytes step{};
    // From here each load fills `step` from the file just saved and the next save writes it in
    // another form, so an error in any one of them reaches back.bin.
    ASSERT_TRUE(Load(dir / "card.bin", std::nullopt, step, error)) << error;
    ASSERT_TRUE(Save(dir / "card.eml", step, std::nullopt, error)) << error;
    ASSERT_TRUE(Load(dir / "card.eml", std::nullopt, step, error)) << error;
    ASSERT_TRUE(Save(dir / "card.json", step, std::nullopt, error)) << error;
    ASSERT_TRUE(Load(dir / "card.json", std::nullopt, step, error)) << error;
    ASSERT_TRUE(Save(dir / "back.bin", step, std::nullopt, error)) << error;
    EXPECT_EQ(ReadText(dir / "back.bin"), raw);

    const std::string eml = ReadText(dir / "card.eml");
    // Each block is a line of 32 hex digits and a newline, 64 * 33 = 2112 bytes in all. The first
    // line is bytes 0 to 15 of Pattern, in upper case, ending with 15 * 7 = 105, or 69 in hex.
    EXPECT_EQ(eml.size(), 64u * 33u);
    EXPECT_EQ(eml.substr(0, 33), "00070E151C232A31383F464D545B6269\n");
    const std::string json = ReadText(dir / "card.json");
    EXPECT_NE(json.find("\"63\": \""), std::string::npos) << json;

    // A --format given explicitly wins over the extension.
    ASSERT_TRUE(Save(dir / "card.txt", card, Format::Eml, error)) << error;
    EXPECT_EQ(ReadText(dir / "card.txt"), eml);
    // With no format given, .txt counts as raw, and 2112 bytes of text are not the 1024 that a raw
    // card must have.
    EXPECT_FALSE(Load(dir / "card.txt", std::nullopt, step, error)) << "read as raw";
    ASSERT_TRUE(Load(dir / "card.txt", Format::Eml, step, error)) << error;
    EXPECT_EQ(step, card);
    // The extension is matched without regard to case and only in the last part of the path: the
    // .eml of a directory name does not count.
    EXPECT_EQ(FormatOfPath("a/B.EML"), Format::Eml);
    EXPECT_EQ(FormatOfPath("dump.Json"), Format::Json);
    EXPECT_EQ(FormatOfPath("x.eml/card"), Format::Raw);
}

TEST(CardFileForm, TextFormsAcceptWhatOtherToolsWrite) {
    const CardBytes card = Pattern();
    std::string lower;
    std::string crlf;
    for (std::size_t block = 0; block < 64; ++block) {
        // Line `block` starts at block * 33; taking 32 characters leaves its newline behind, so
        // each variant can add its own line end.
        std::string hex = Encode(card, Format::Eml).substr(block * 33, 32);
        crlf += hex + "\r\n";
        for (char& c : hex) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        lower += hex;
        lower += block + 1 < 64 ? "\n" : "";  // no newline at the end
    }
    CardBytes decoded{};
    std::string error;
    EXPECT_TRUE(Decode(lower, Format::Eml, decoded, error)) << error;
    EXPECT_EQ(decoded, card);
    // Cleared so that the second decode cannot pass on the bytes left by the first.
    decoded = {};
    EXPECT_TRUE(Decode(crlf, Format::Eml, decoded, error)) << error;
    EXPECT_EQ(decoded, card);

    // Other members around "blocks", in any order, compact.
    std::string json = R"({"Created":"x","blocks":{)";
    // Counts down, so the blocks come last first and the decoder has to place them by key. The
    // comma follows every entry but block 0, the last one written.
    for (int block = 63; block >= 0; --block) {
        json += "\"" + std::to_string(block) + "\":\"" +
                Encode(card, Format::Eml).substr(static_cast<std::size_t>(block) * 33, 32) + "\"" +
                (block > 0 ? "," : "");
    }
    json += R"(},"SectorKeys":{}})";
    decoded = {};
    EXPECT_TRUE(Decode(json, Format::Json, decoded, error)) << error;
    EXPECT_EQ(decoded, card);
}

TEST(CardFileForm, BadFilesAreRefusedNamingTheLine) {
    const CardBytes card = Pattern();
    const std::string eml = Encode(card, Format::Eml);
    const std::string json = Encode(card, Format::Json);
    // Works on a copy and changes the first match only. A whole block's digits occur once in the
    // text, as no two blocks of Pattern are alike, so the damage lands on the intended line.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string block4 = eml.substr(4 * 33, 32);
    const std::string block7 = eml.substr(7 * 33, 32);
    struct Case {
        const char* what;
        Format format;
        std::string text;
        std::vector<std::string> said;  // each must be in the message
    } cases[] = {
        {"63 lines", Format::Eml, eml.substr(0, 63 * 33), {"63 lines", "64"}},
        {"65 lines", Format::Eml, eml + block4 + "\n", {"line 65"}},
        {"bad digit",
         Format::Eml,
         replaced(eml, block4, "0G" + block4.substr(2)),
         {"line 5", "'G'", "column 2"}},
        {"short line",
         Format::Eml,
         replaced(eml, block4 + "\n", block4.substr(0, 30) + "\n"),
         {"line 5", "30 characters"}},
        {"long line", Format::Eml, replaced(eml, block4 + "\n", block4 + "00\n"), {"line 5"}},
        {"blank line",
         Format::Eml,
         replaced(eml, block4 + "\n", "\n" + block4 + "\n"),
         {"line 5", "0 characters"}},
        {"raw 1023", Format::Raw, std::string(1023, 'x'), {"1023", "1024"}},
        {"json bad digit",
         Format::Json,
         replaced(json, block7, block7.substr(0, 31) + "x"),
         {"line 10", "block 7", "column 32"}},
        {"json missing block",
         Format::Json,
         replaced(json, "    \"7\": \"" + block7 + "\",\n", ""),
         {"block 7 is missing"}},
        {"json block 64", Format::Json, replaced(json, "\"7\":", "\"64\":"), {"line 10", "\"64\""}},
        {"json number",
         Format::Json,
         replaced(json, "\"" + block7 + "\"", "7"),
         {"line 10", "block 7"}},
        {"json syntax", Format::Json, replaced(json, "\"7\":", "\"7\"::"), {"line 10", "JSON"}},
        {"json no blocks", Format::Json, "[1, 2]", {"\"blocks\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a full card and not as zeros, so that a decoder that clears its output before
        // it refuses the text is caught below.
        CardBytes decoded = card;
        std::string error;
        EXPECT_FALSE(Decode(c.text, c.format, decoded, error));
        for (const std::string& said : c.said) {
            EXPECT_NE(error.find(said), std::string::npos) << error;
        }
        EXPECT_EQ(decoded, card) << "a refused file must not change the card";
    }
}

TEST(CardFileSave, NewFilesArePrivateAndExistingOnesKeepTheirMode) {
    TempDir dir;
    std::string error;
    for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        // Lasts for one round of the loop, so each mask is undone before the next is set.
        Umask umask(mask);
        // The mask is printed in decimal: 077 gives new63.eml and 022 gives new18.eml. Each round
        // has its own name, so each save creates a file.
        const std::string path = dir / ("new" + std::to_string(mask) + ".eml");
        ASSERT_TRUE(Save(path, Pattern(), std::nullopt, error)) << error;
        // Under a mask of 0 nothing is taken away from the mode asked for, so 0600 has to come
        // from the save itself.
        EXPECT_EQ(ModeOf(path), 0600u);
    }
    // Under this mask a file created anew would lose its group bits, so 0640 survives only if the
    // save carries the old mode over. The chmod below is not subject to the mask.
    Umask umask(077);
    const std::string shared = dir / "shared.bin";
    WriteText(shared, std::string(1024, '\0'));
    ASSERT_EQ(chmod(shared.c_str(), 0640), 0);
    ASSERT_TRUE(Save(shared, Pattern(), std::nullopt, error)) << error;
    EXPECT_EQ(ModeOf(shared), 0640u);
    ASSERT_TRUE(Save(shared, Pattern(), std::nullopt, error)) << error;  // and again
    EXPECT_EQ(ModeOf(shared), 0640u);
    for (const std::string& name : dir.Names()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary left: " << name;
    }
}

TEST(CardFileSave, SymlinksAtTheNameOrATemporaryNameAreNeverFollowed) {
    TempDir dir;
    const std::string victim = dir / "victim.txt";
    WriteText(victim, "keep me");
    const std::string card = dir / "card.bin";
    WriteText(card, std::string(1024, '\0'));
    std::string error;

    // A planted temporary of the obvious name.
    ASSERT_EQ(symlink(victim.c_str(), (card + ".tmp").c_str()), 0);
    ASSERT_TRUE(Save(card, Pattern(), std::nullopt, error)) << error;
    EXPECT_EQ(ReadText(victim), "keep me");
    EXPECT_EQ(ReadText(card).size(), 1024u);

    // The name itself a symlink: refused, the target unchanged.
    const std::string link = dir / "link.bin";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Save(link, Pattern(), std::nullopt, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_EQ(ReadText(victim), "keep me");

    // Swapped for a symlink after the target was opened.
    SaveTarget target;
    ASSERT_TRUE(target.Open(card, error)) << error;
    ASSERT_EQ(unlink(card.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), card.c_str()), 0);
    EXPECT_FALSE(target.Save(Pattern(), Format::Raw, error));
    EXPECT_EQ(ReadText(victim), "keep me");

    // A directory swapped in after the target was opened: the save still
    // goes to the directory opened first.
    const std::string sub = dir / "sub";
    const std::string moved = dir / "moved";
    const std::string other = dir / "other";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    SaveTarget inSub;
    // card.bin does not exist yet: Open accepts a new name in a directory that is there.
    ASSERT_TRUE(inSub.Open(sub + "/card.bin", error)) << error;
    // The directory moves away under its new name and a link to another one takes its place. A
    // save that walked the path again would end up in `other`.
    ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), sub.c_str()), 0);
    ASSERT_TRUE(inSub.Save(Pattern(), Format::Raw, error)) << error;
    EXPECT_EQ(ReadText(moved + "/card.bin").size(), 1024u);
    EXPECT_EQ(ReadText(other + "/card.bin"), "");
}

// A backup's file: created before the card is read, never over anything
// already at the name, and gone again unless its bytes were written.
TEST(CardFileNew, PrivateNeverOverAnythingAndGoneUnlessWritten) {
    TempDir dir;
    std::string error;
    for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        Umask umask(mask);
        const std::string path = dir / ("new" + std::to_string(mask) + ".bin");
        NewFile file;
        // Starts as the opposite of the expected answer, so the check below fails if Create does
        // not set it.
        bool exists = true;
        ASSERT_TRUE(file.Create(path, error, &exists)) << error;
        EXPECT_FALSE(exists);
        // Checked before anything is written: the file must be private from its creation, not only
        // once it is complete.
        EXPECT_EQ(ModeOf(path), 0600u);
        ASSERT_TRUE(file.Write("card bytes", error)) << error;
        // Read while `file` is still alive, so Write must not leave bytes waiting for the
        // destructor.
        EXPECT_EQ(ReadText(path), "card bytes");
        EXPECT_EQ(ModeOf(path), 0600u);
    }

    // Whatever holds the name stays as it is: a file, a link to a file, a
    // link to nothing yet (whose target must not be created).
    const std::string victim = dir / "victim.txt";
    WriteText(victim, "keep me");
    const unsigned victimMode = ModeOf(victim);
    const std::string link = dir / "link.bin";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string dangling = dir / "dangling.bin";
    // An open that creates files would normally follow this link and make its target; the lstat
    // after the loop shows that it was not made.
    ASSERT_EQ(symlink((dir / "created-through-the-link").c_str(), dangling.c_str()), 0);
    for (const std::string& taken : {victim, link, dangling}) {
        SCOPED_TRACE(taken);
        NewFile file;
        bool exists = false;
        EXPECT_FALSE(file.Create(taken, error, &exists));
        EXPECT_TRUE(exists);
        EXPECT_NE(error.find("cannot create " + taken + ": "), std::string::npos) << error;
    }
    EXPECT_EQ(ReadText(victim), "keep me");
    EXPECT_EQ(ModeOf(victim), victimMode);
    struct stat st {};
    EXPECT_NE(lstat((dir / "created-through-the-link").c_str(), &st), 0);

    // A directory that is not there: refused, and not as a name taken.
    {
        NewFile file;
        bool exists = true;
        EXPECT_FALSE(file.Create(dir / "missing/card.bin", error, &exists));
        // `exists` lets a caller tell a name already taken from any other failure, such as this
        // missing directory.
        EXPECT_FALSE(exists);
        EXPECT_NE(error.find("cannot create "), std::string::npos) << error;
    }

    // Created, then given up (the card could not be read) or dropped: gone.
    const std::string given = dir / "given-up.bin";
    const std::string dropped = dir / "dropped.bin";
    {
        NewFile file;
        ASSERT_TRUE(file.Create(given, error)) << error;
        file.Discard();
        // Discard removes the name at once, without waiting for the end of the scope.
        EXPECT_NE(lstat(given.c_str(), &st), 0);
        // Neither written nor discarded, so its destructor has to remove the file. The lstat
        // inside the scope proves that there was one to remove.
        NewFile other;
        ASSERT_TRUE(other.Create(dropped, error)) << error;
        ASSERT_EQ(lstat(dropped.c_str(), &st), 0);
    }
    EXPECT_NE(lstat(dropped.c_str(), &st), 0);
}

TEST(CardFileLoad, OnlyRegularFilesAndNeverMoreThanTheLargestCard) {
    TempDir dir;
    CardBytes card = Pattern();
    std::string error;
    // This device never reaches an end, so it has to be refused by its type before any attempt to
    // read it whole.
    EXPECT_FALSE(Load("/dev/zero", std::nullopt, card, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    const std::string fifo = dir / "fifo.bin";
    // A plain open of a FIFO for reading blocks until some process opens it for writing, and here
    // none does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Load(fifo, std::nullopt, card, error)) << "must not wait for a writer";
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    // A large sparse file of each form: refused by its size, read no further.
    for (const char* name : {"big.bin", "big.eml", "big.json"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Sets a length of 4 GiB without writing data, so the file takes up next to no disk space.
        ASSERT_EQ(ftruncate(fd, 1LL << 32), 0);
        close(fd);
        EXPECT_FALSE(Load(path, std::nullopt, card, error));
        EXPECT_NE(error.find("at most"), std::string::npos) << error;
    }
    // One byte over the largest valid file is refused; the largest passes.
    std::string eml;
    // The longest eml form ends its lines with CR and LF: 64 * 34 = 2176 bytes, which is the
    // limit. The extra newline further down makes it 2177.
    for (std::size_t block = 0; block < 64; ++block) {
        eml += Encode(Pattern(), Format::Eml).substr(block * 33, 32) + "\r\n";
    }
    ASSERT_EQ(eml.size(), MaxFileBytes(Format::Eml));
    WriteText(dir / "max.eml", eml);
    EXPECT_TRUE(Load(dir / "max.eml", std::nullopt, card, error)) << error;
    WriteText(dir / "over.eml", eml + "\n");
    EXPECT_FALSE(Load(dir / "over.eml", std::nullopt, card, error));
    // The card from the last good load is still there after the refusal.
    EXPECT_EQ(card, Pattern());
}

}  // namespace
}  // namespace tq::cardfile
