// Replacing the whole content of a system file without ever leaving it torn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// Follows a symlink to its target (the link stays a link), writes `content` into a temporary
// file beside the target carrying its owner, group, mode and extended attributes, fsyncs it,
// renames it over the target and fsyncs the folder. Where the target is a mount point (rename
// refused, or no temporary file possible there), or where the copy could not carry the owner or
// an attribute, the target is rewritten in place instead. Returns 0, or the errno that stopped it
// when the target is missing, not a regular file (EISDIR, EINVAL) or not writable, or when
// writing failed; the old content is then intact except after a failed in-place rewrite.
int RewriteFile(const std::string& path, std::string_view content);

// The same with the new content given as pieces in order, so a caller editing a large file can
// hand over slices of the old text instead of building a joined copy.
int RewriteFile(const std::string& path, const std::vector<std::string_view>& content);

}  // namespace zorvan
