// Writing a whole file where the user pointed, without ever leaving it
// half-written and without replacing what stands at the path by something
// else.
#pragma once

#include <string>
#include <string_view>

namespace plindo::utils::files {

// How long a write to a FIFO or device may wait for a reader, and for the
// reader to take the bytes, before it fails.
constexpr double kSpecialFileWaitSec = 10.0;

// Writes `bytes` as the whole content of `path`.
// - A symbolic link is followed (also a chain of them, and a dangling one):
//   its target is what gets written, the link stays.
// - A regular file (or none) is replaced: the bytes go to a temporary file in
//   the same folder, which is then renamed over the path, so the old content
//   stays until the new one is complete. The temporary name is at most the
//   file-name limit, and the file exists only while it is being written. A
//   replaced file keeps its permission bits (and owner, where allowed); a new
//   one gets those a plain create gives (0666 less the umask). A file the
//   caller may not write is refused (EACCES), as a plain open would.
// - Where the folder allows no new file (no write permission), a file that
//   exists and is writable is written in place instead.
// - Anything else (a FIFO, a device node such as /dev/null) is written
//   through in place, never renamed over. Opening and writing never block:
//   a FIFO nobody reads, or a reader that stops reading, fails after
//   `wait_sec` seconds. A reader that goes away fails the write (EPIPE), never
//   the process (SIGPIPE).
// Errors are OSError, "[Errno N] <reason>: '<path>'"; on every failure the
// temporary file is gone. Pending signal handlers run while a FIFO is waited
// on, and their error ends the write.
void write_file_atomically(const std::string& path, std::string_view bytes,
                           double wait_sec = kSpecialFileWaitSec);

}  // namespace plindo::utils::files
