// The host entry "<address> <name>" in a hosts file. The address is plain data: never a pattern,
// never a shell word. Both edits keep every other byte, the owner, group, mode and extended
// attributes, and never leave a torn file (temporary file, fsync, rename, fsync of the folder;
// rewritten in place only where the file is a mount point, its space reserved first). A missing,
// unwritable or odd file (a folder, a FIFO: opened without blocking), or no room for the new text:
// the edit changes nothing and returns the errno that stopped it; 0 when the edit is done (or,
// for a removal, when there was nothing to remove). Either way temporary files a killed edit left
// beside the file are removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// Places the entry as line 3; with fewer than three lines it becomes the last line instead
// (a line end is added to a last line that has none), so the client can always find its server.
int InsertHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name);

// Empties every line that is exactly the entry (an LF or CR LF ending kept); never deletes lines.
// An empty address removes nothing.
int RemoveHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name);

// A line of a hosts file: its number (from 1), its address field, and the line as written
// without its line end.
struct HostLine {
  int number = 0;
  std::string address;
  std::string line;
};

// The line the C library's resolver takes for `name`: the first one with a valid address (IPv4 or
// IPv6) whose names, any field after the address up to a '#', hold `name` without regard to case.
// None when no line does or the file cannot be read.
std::optional<HostLine> FindHostLine(const std::string& hostsPath, const std::string& name);

// A line that gives `name` an address other than the teacher's, and the line as it becomes.
struct HostLineMend {
  HostLine before;
  // Without `name` (and the blanks before it), every other byte kept; a line left with no name
  // at all is commented out instead ("#" before it), so the admin still sees what it said.
  std::string after;
};

// How the file would point `name` at `address` alone, worked out from its text without writing:
// the first line that is exactly the entry of `earlier` (another address) becomes the entry,
// unless a line already is; any other such line emptied, as RemoveHostEntry empties them; `name` taken out of every other line that gives it another address (the resolver
// returns every address a name has, sorted, not in file order, and the client takes the first);
// the entry placed as InsertHostEntry places it unless a line already is exactly the entry.
struct HostsPlan {
  int error = 0;         // the errno that kept the file from being read; nothing else is set
  bool rewrite = false;  // whether the text changes at all
  std::vector<HostLineMend> mends;
  std::string text;      // the new text, where it changes
};
HostsPlan PlanHostEntry(const std::string& hostsPath, const std::string& address, const std::string& earlier,
                        const std::string& name);

// Whether an address field of a hosts line means the dotted quad `address`, read as the resolver
// reads it ("010" being octal).
bool SameAddress(const std::string& field, const std::string& address);

// Whether a line of the file is exactly the entry, as RemoveHostEntry would find it. A file that
// cannot be read holds none.
bool HasHostEntry(const std::string& hostsPath, const std::string& address, const std::string& name);

// Four decimal numbers 0 to 255 joined by dots, nothing else: no blanks, no signs, no leading
// zeros (the resolver reads "010" as octal 8, so the line would not mean what was typed).
bool IsDottedQuad(const std::string& text);

}  // namespace zorvan
