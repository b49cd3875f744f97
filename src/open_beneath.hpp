// Opening a path inside a folder without a moment for a swap. Checking that a path lies inside
// the folder and then opening it by name leaves a moment in which a component can be replaced
// by a symbolic link to somewhere else. Here the file is opened first, and then the place of
// the very file that was opened is checked: whatever is swapped in meanwhile, what is served
// is what was checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pontoon {

// Both paths absolute and normalised: whether `path` is `base` or lies below it.
bool is_within(std::string_view path, std::string_view base);

// Opens `relative` (no leading "/") from the directory open as `base_fd`, following symbolic
// links, and keeps it only when the file opened lies inside that directory (by the kernel's
// own record of where each opened file is). Returns the descriptor (close-on-exec), or -1 with
// errno set: EXDEV when the file lies outside, or cannot be placed (it was deleted meanwhile).
int open_beneath(int base_fd, const std::string& relative, int flags);

// Like open_beneath, but keeps the file only when the kernel has it exactly at `relative`
// below that directory: no component on the way was a symbolic link, and none has been moved
// out since (for a walk of a tree whose entries were found earlier). -1 with errno set: EXDEV
// when the file opened is anywhere else.
int open_exactly_beneath(int base_fd, const std::string& relative, int flags);

// Where the kernel has the file open as `fd` (an absolute path); nullopt when it has no place
// (deleted, or not in this process's view of the file system).
std::optional<std::string> opened_path(int fd);

// A descriptor opened with O_PATH, opened again for reading (the same file, whatever its name
// has become since); -1 with errno set when it may not be read.
int reopen_for_reading(int path_fd);

}  // namespace pontoon
