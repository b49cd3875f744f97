// Sub-folders of uploads: a file sent with its relative path (a folder chosen or dropped in the
// page) lands in the same tree below the upload directory. Every folder component is cleaned
// with the rules of file names; components that are empty, "." or ".." after cleaning are
// dropped, so an absolute path or one that climbs stays below the upload directory. Folders are
// created and entered without following links.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace pontoon {

struct UploadFolder {
  std::filesystem::path dir;  // where the file is to be created
  std::string relative;       // the folder below the upload directory as stored ("" for the top)
  std::string file_name;      // the path's last component, not yet cleaned
};

// Creates (or reuses) the folders of `relative_path` below `upload_dir`; the path's last
// component is the file's own name. A component that exists as something other than a folder
// (a file, a link) is replaced by its first free alternative by the rule of file names
// ("name_1", "name_2"...). Returns errno
// when a folder cannot be created.
std::variant<UploadFolder, int> make_upload_folders(const std::filesystem::path& upload_dir,
                                                    std::string_view relative_path);

}  // namespace pontoon
