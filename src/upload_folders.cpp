#include "upload_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "file_names.hpp"
#include "sys/file_descriptor.hpp"
#include "upload.hpp"

namespace pontoon {

namespace fs = std::filesystem;

namespace {

// Enough alternatives for any real tree; a bound keeps a hostile one from looping long.
constexpr unsigned kMaxAlternatives = 1000;

// The folder components of a relative path, each cleaned; the last component (the file's own
// name) is left out.
std::vector<std::string> folder_components(std::string_view relative_path) {
  std::vector<std::string> components;
  const auto last_slash = relative_path.find_last_of("/\\");
  if (last_slash == std::string_view::npos) return components;
  std::string_view folders = relative_path.substr(0, last_slash);
  while (true) {
    const auto slash = folders.find_first_of("/\\");
    std::string cleaned = sanitize_file_name(folders.substr(0, slash));
    if (!cleaned.empty() && cleaned != "." && cleaned != "..") {
      components.push_back(std::move(cleaned));
    }
    if (slash == std::string_view::npos) return components;
    folders.remove_prefix(slash + 1);
  }
}

std::string_view file_name_of(std::string_view relative_path) {
  const auto last_slash = relative_path.find_last_of("/\\");
  return last_slash == std::string_view::npos ? relative_path
                                              : relative_path.substr(last_slash + 1);
}

// The folder `name` in `parent`, made when missing; a link or a file of that name is never
// entered. Sets `taken` for a name that something else than a folder holds.
sys::FileDescriptor enter_folder(int parent, const std::string& name, bool& taken) {
  taken = false;
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return sys::FileDescriptor();
  sys::FileDescriptor folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) taken = errno == ENOTDIR || errno == ELOOP;
  return folder;
}

// Enters `cleaned` in `parent` or its first alternative that is (or can become) a folder.
// The name used, with its descriptor; errno when none could be entered.
std::variant<std::pair<std::string, sys::FileDescriptor>, int> enter_alternative(
    int parent, const std::string& cleaned) {
  for (unsigned counter = 0; counter < kMaxAlternatives; ++counter) {
    std::string name = numbered_name(cleaned, counter);
    bool taken = false;
    sys::FileDescriptor folder = enter_folder(parent, name, taken);
    if (folder.valid()) return std::pair(std::move(name), std::move(folder));
    if (!taken) return errno;
  }
  return EEXIST;
}

}  // namespace

std::variant<UploadFolder, int> make_upload_folders(const fs::path& upload_dir,
                                                    std::string_view relative_path) {
  std::error_code ignored;
  fs::create_directories(upload_dir, ignored);
  sys::FileDescriptor current(::open(upload_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return errno;
  UploadFolder folder{upload_dir, "", std::string(file_name_of(relative_path))};
  for (const std::string& cleaned : folder_components(relative_path)) {
    auto entered = enter_alternative(current.get(), cleaned);
    if (const int* error = std::get_if<int>(&entered)) return *error;
    auto& [name, fd] = std::get<std::pair<std::string, sys::FileDescriptor>>(entered);
    folder.dir /= name;
    folder.relative += (folder.relative.empty() ? "" : "/") + name;
    current = std::move(fd);
  }
  return folder;
}

}  // namespace pontoon
