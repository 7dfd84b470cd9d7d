#pragma once
// The platform primitives under card files. card_file.cpp reads and decodes
// files on any system; a backend in os/ opens, creates and replaces them as
// its operating system allows, and defines SaveTarget's and NewFile's
// platform members.

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::cardfile::os {

// Opens a file for reading (never blocking on a FIFO); -1 with errno.
int OpenForReading(const std::string& path);
// Whether the open file is a regular file, with its size.
bool IsRegular(int fd, long long& size);
// One read or write call: the count, or -1 with errno.
long ReadSome(int fd, char* buffer, std::size_t size);
long WriteSome(int fd, const char* data, std::size_t size);
int CloseFile(int fd);
// Creates `path` for writing, exclusively and for its owner only (a link at
// the name is never followed); -1 with errno.
int CreatePrivate(const std::string& path);
// Puts what was written on the disk before the file counts as written.
bool FlushToDisk(int fd);

}  // namespace tq::cardfile::os

namespace tq::cardfile::detail {

// Shared by the backends (card_file.cpp).
std::string Quoted(const std::string& path);
std::string ErrnoText();
// Writes all of `bytes`, again after an interrupted call; false with errno.
bool WriteAll(int fd, std::string_view bytes);
// The directory part ("." when there is none) and the final name of a path
// split at the last of `separators`; false when there is no final name.
bool SplitPath(const std::string& path, const char* separators, std::string& directory,
               std::string& name);

}  // namespace tq::cardfile::detail
