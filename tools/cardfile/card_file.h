#pragma once
// Card files: the 1024 bytes of a card (64 blocks of 16, in block order) as
// the simulator and the host tool keep them, in three forms: the raw bytes,
// 64 lines of 32 hex digits (.eml), and a JSON document whose "blocks" object
// maps block numbers to hex strings.
//
// Card files hold the deployment's key A and the card password, so saving
// is careful: a new file is private (0600), an existing one keeps its mode
// only when it is the user's own and not open to every user (else the new
// file is private and the caller is told), and the bytes go to a fresh temporary in the
// same directory (a random name created exclusively, never through a symlink) that is renamed over
// the file. Loading takes regular files only and never reads more than the largest valid file of
// its form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::cardfile {

inline constexpr std::size_t kCardBytes = 1024;
using CardBytes = std::array<std::uint8_t, kCardBytes>;

enum class Format : std::uint8_t { Raw, Eml, Json };

const char* FormatName(Format format);
// "raw" (or "bin"), "eml" or "json".
std::optional<Format> ParseFormatName(std::string_view name);
// Chosen by extension: .eml and .json (any case); everything else is raw.
Format FormatOfPath(std::string_view path);
// The explicit format when given, else the one of the path's extension.
Format ChooseFormat(std::string_view path, std::optional<Format> format);
// The largest file of a form that can be valid.
std::size_t MaxFileBytes(Format format);

// The file's bytes for a card.
std::string Encode(const CardBytes& card, Format format);
// The card from a file's bytes; on failure `error` says why, naming the
// line for the text forms.
bool Decode(std::string_view bytes, Format format, CardBytes& card, std::string& error);

// Reads a card file of the given form (by extension when not given).
bool Load(const std::string& path, std::optional<Format> format, CardBytes& card,
          std::string& error);

// A file to replace again and again: its directory is opened once, when the
// target is opened, so that a directory or link swapped in later is not
// followed; the final name is never followed as a symlink.
class SaveTarget {
  public:
    SaveTarget() = default;
    ~SaveTarget();
    SaveTarget(const SaveTarget&) = delete;
    SaveTarget& operator=(const SaveTarget&) = delete;
    SaveTarget(SaveTarget&& other) noexcept;
    SaveTarget& operator=(SaveTarget&& other) noexcept;

    // False, with the reason, when the directory cannot be opened or the
    // name is there but not a regular file (a symlink, a device).
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const;
    const std::string& Path() const { return path_; }
    // Whether the final name exists now.
    bool Exists() const;

    // Replaces the file with `bytes`. A new file is created with `newMode`
    // (less the umask); an existing regular file keeps its mode when the user
    // owns it and it grants others (not the group) no more than `newMode`.
    // Otherwise the file is replaced with `newMode` and, when `notice` is
    // given, it says so.
    bool Replace(std::string_view bytes, unsigned newMode, std::string& error,
                 std::string* notice = nullptr) const;
    bool Save(const CardBytes& card, Format format, std::string& error,
              std::string* notice = nullptr) const;
    // Removes the file if it is there (a symlink at the name is removed, not
    // followed).
    void Remove() const;

  private:
    void Close();

    std::string path_;
    std::string name_;  // the final name inside the directory
#ifdef _WIN32
    std::string directory_;
#else
    int directoryFd_ = -1;
#endif
};

inline constexpr unsigned kPrivateMode = 0600;

// A new file that never replaces one, for its owner only (kPrivateMode): it
// is created at once, so that a name it cannot have is known before any
// work for its bytes, and written whole later. A file created and not
// written is removed.
class NewFile {
  public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates `path` exclusively (a symlink at the name is never followed).
    // False with the reason ("cannot create PATH: ..."); `exists` tells
    // whether the name was taken.
    bool Create(const std::string& path, std::string& error, bool* exists = nullptr);
    // Writes all of `bytes`, flushes them to the disk and closes the file;
    // on failure removes it and says why ("writing PATH failed: ...").
    bool Write(std::string_view bytes, std::string& error);
    // Closes and removes a file created and not written.
    void Discard();

  private:
    std::string path_;
    int fd_ = -1;
};

// One-shot save of a card file: new files 0600, existing ones keep their mode
// as SaveTarget::Replace tells.
bool Save(const std::string& path, const CardBytes& card, std::optional<Format> format,
          std::string& error, std::string* notice = nullptr);

}  // namespace tq::cardfile
