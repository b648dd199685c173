// File helpers for the configuration store: existence check and copy.
#pragma once

#include <string>

#include "utils/error.h"

namespace tavrel::utils {

// True when path exists and is not a directory. A path that cannot be
// examined (no permission on a parent, for example) counts as absent.
bool FileExists(const std::string& path);

// Copies the regular file src (symbolic links followed) to dst, creating dst
// with mode 0666 less the umask or truncating it. Errors: the source cannot
// be examined or opened, "<src> is not a regular file", the destination
// cannot be created, or a read or write fails. Both files are closed on
// every path.
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace tavrel::utils
