// Replacing the whole content of a system file without ever leaving it torn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvan {

// Follows a symlink to its target (the link stays a link), writes `content` into a temporary
// file beside the target carrying its owner, group, mode and extended attributes (an access ACL
// the folder's default ACL gives the new file stays where the target has none), fsyncs it,
// renames it over the target and fsyncs the folder. Where the target is a mount point (or rename
// is refused), or where the copy could not carry the owner or an attribute, the target is
// rewritten in place instead: the space for the new text is reserved before the first byte is
// overwritten, the file is shortened only after the whole text is written (padded with line ends
// up to the old size until then, so a kill before the shortening leaves empty lines), and the
// writing is done by a child process that a killed caller does not take down. Temporary files a
// killed rewrite left beside the target are removed first. Returns 0, or the errno that stopped it when
// the target is missing, not a regular file (EISDIR, EINVAL), not writable, or when writing
// failed (ENOSPC on a full file system); the old content is then intact.
int RewriteFile(const std::string& path, std::string_view content);

// The same with the new content given as pieces in order, so a caller editing a large file can
// hand over slices of the old text instead of building a joined copy.
int RewriteFile(const std::string& path, const std::vector<std::string_view>& content);

// Whether RewriteFile could take `path` at all: 0, or the errno it would stop at before writing
// (missing, not a regular file, not writable: a read-only mount, an immutable file). Lets a caller
// learn that before it changes anything else; a full file system still shows only when writing.
int CanRewrite(const std::string& path);

// Removes the temporary files ".<name>.zorvan-XXXXXX" beside the target of `path` that a killed rewrite
// left: regular files owned by this process's user only.
void RemoveLeftoverTemporaries(const std::string& path);

}  // namespace zorvan
