/*
 * Answers who is in a group by parsing the group and passwd texts directly, read afresh on each
 * call. ReadGroupLine stops at the first matching line; the membership test and the member list
 * both start from its result, then bring in gids. Parsing runs on views into the loaded text, so
 * names are copied out before it goes.
 */
#include "files/group.h"

#include <cstdlib>
#include <string_view>

#include "files/fd_io.h"

namespace zorvan {
namespace {

// The fields of a line split at `separator`, as getline splits them (no empty last field).
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return fields;
}

std::optional<gid_t> Gid(std::string_view field) {
  const std::string text(field);
  char* end = nullptr;
  const unsigned long gid = std::strtoul(text.c_str(), &end, 10);
  // strtoul leaves `end` on the terminator for an empty field too, which would pass as gid 0,
  // root's group; "12x" stops at the x and yields none.
  if (text.empty() || *end != '\0') return std::nullopt;
  return static_cast<gid_t>(gid);
}

// Each line of `text`, until `take` returns true.
template <class Take>
void Lines(std::string_view text, Take take) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (take(text.substr(0, lf))) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace

std::optional<GroupLine> ReadGroupLine(const std::string& groupPath, const std::string& group) {
  const std::optional<std::string> text = io::ReadWholeFile(groupPath);
  if (!text) return std::nullopt;
  std::optional<GroupLine> found;
  Lines(*text, [&](std::string_view line) {
    // name:password:gid:member,member
    const std::vector<std::string_view> fields = Split(line, ':');
    if (fields.size() < 3 || fields[0] != group) return false;
    found.emplace();
    found->gid = Gid(fields[2]);
    // "staff:x:50:" also splits into three fields, as the empty last one is dropped, so the
    // members stay empty.
    if (fields.size() >= 4) {
      for (const std::string_view name : Split(fields[3], ',')) {
        if (!name.empty()) found->members.emplace_back(name);
      }
    }
    return true;
  });
  return found;
}

bool AccountInGroupAt(const std::string& groupPath, const std::string& account, const std::string& group,
                      std::optional<gid_t> primaryGid) {
  if (account.empty()) return false;
  const std::optional<GroupLine> line = ReadGroupLine(groupPath, group);
  if (!line) return false;
  // Two empty optionals compare equal, so `primaryGid` is tested first: an unknown account must
  // not match a group whose gid is unreadable.
  if (primaryGid && line->gid == primaryGid) return true;
  for (const std::string& member : line->members) {
    if (member == account) return true;
  }
  return false;
}

std::vector<std::string> GroupMembersAt(const std::string& groupPath, const std::string& passwdPath,
                                        const std::string& group) {
  const std::optional<GroupLine> line = ReadGroupLine(groupPath, group);
  if (!line) return {};
  std::vector<std::string> members = line->members;
  // Without a gid, the comparison below would match passwd lines whose own gid field is not a
  // number.
  if (!line->gid) return members;
  if (const std::optional<std::string> text = io::ReadWholeFile(passwdPath)) {
    Lines(*text, [&](std::string_view entry) {
      // name:password:uid:gid:...
      const std::vector<std::string_view> fields = Split(entry, ':');
      // An account that is also in the member list appears twice.
      if (fields.size() >= 4 && Gid(fields[3]) == line->gid) members.emplace_back(fields[0]);
      return false;
    });
  }
  return members;
}

}  // namespace zorvan
