// The two record files of the install directory: the account list and the address record.
// Each function takes the path it works on; the callers pass the fixed paths.
// Failures to open, read or write throw zorvan::Failure with a Russian message.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvan {

// Opens the existing file for appending and adds `name` as one line ended by LF.
// A missing file is a failure: the installation provides it, the program never creates it.
void AppendAccount(const std::string& path, const std::string& name);

// The length of the existing file (to take an appended name back from there).
off_t RecordLength(const std::string& path);
// Takes back the line AppendAccount(path, name) added at `length`: the file is cut back to that
// length in place, only when exactly that line follows there. Never throws; false when nothing
// was taken back.
bool TakeBackAccount(const std::string& path, const std::string& name, off_t length);

// All names in file order. A line ends at LF, CR or CR LF; a terminator at the very end starts
// no further name; a last line without terminator is still a name; an empty file has no names.
std::vector<std::string> ReadAccounts(const std::string& path);

// Replaces the content of the existing file with `address`, no line terminator. Replacing rather
// than appending keeps a retry after a failed installation from gluing two addresses together.
void WriteAddress(const std::string& path, const std::string& address);

// The text from the start of the file up to the first CR or LF, or to its end.
std::string ReadAddress(const std::string& path);

// Empties the file in place (the same file, owner and mode), so it exists at every moment of an
// operation whatever stops it; a missing one is created empty, as touch would. Never throws: the
// removals go on either way. False when the file could not be emptied.
bool EmptyRecord(const std::string& path);

}  // namespace zorvan
