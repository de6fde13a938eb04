// /etc/group (and, for the accounts whose own group it is, /etc/passwd): who is in a group, read as
// getgrnam and getpwent read the files, without the name service.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvan {

// A group's line: its gid (none where the field is not a number) and its member list.
struct GroupLine {
  std::optional<gid_t> gid;
  std::vector<std::string> members;
};

// The first line of `group` in the group file at `groupPath`; none where there is none or the
// file cannot be read.
std::optional<GroupLine> ReadGroupLine(const std::string& groupPath, const std::string& group);

// Whether the group file lists `account` as a member of `group`, or `primaryGid` (the account's
// own group, none when the account is unknown) is that group's.
bool AccountInGroupAt(const std::string& groupPath, const std::string& account, const std::string& group,
                      std::optional<gid_t> primaryGid);

// The group's members: its member list, then the accounts of the passwd file whose own group it is.
std::vector<std::string> GroupMembersAt(const std::string& groupPath, const std::string& passwdPath,
                                        const std::string& group);

}  // namespace zorvan
