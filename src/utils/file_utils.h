// File helpers: errors from errno, existence check, whole-file read, copy,
// atomic replace.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace tavrel::utils {

// "<what>: <the system's text for err>".
Status ErrnoError(std::string_view what, int err);
// "<op> <path>: <the system's text for err>".
Status ErrnoError(std::string_view op, std::string_view path, int err);

// True when path exists and is not a directory. A path that cannot be
// examined (no permission on a parent, for example) counts as absent.
bool FileExists(const std::string& path);

// The whole content of the file at path. Errors: "open <path>: ..." or
// "read <path>: ..."; the text is then empty.
[[nodiscard]] std::pair<std::string, Status> ReadWholeFile(const std::string& path);

// Copies the regular file src (symbolic links followed) to dst, creating dst
// with mode 0666 less the umask or truncating it. Errors: the source cannot
// be examined or opened, "<src> is not a regular file", the destination
// cannot be created, or a read or write fails. Both files are closed on
// every path.
Status CopyFile(const std::string& src, const std::string& dst);

// Replaces path with data through a temporary file in the same directory
// and a rename, so a crash or power cut mid-write leaves either the old or
// the new content, never a truncated file. The file is 0600 from its
// creation on (the files written this way hold secrets or the house's
// state). On failure the old file is left and the temporary one removed.
Status ReplaceFile(const std::string& path, std::string_view data);

}  // namespace tavrel::utils
