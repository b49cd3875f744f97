// Sub-folders of uploads: cleaned components, paths that try to leave the upload directory,
// and names that a file or a link already holds.

#include "upload_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pontoon {
namespace {

namespace fs = std::filesystem;

// Gives each test a private root directory, with the upload directory and anything outside it as
// siblings below that root.
class UploadFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char pattern[] = "/tmp/upload-folders-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Only the path is set here. Creating the directory is left to make_upload_folders, even for a
    // file without sub-folders.
    uploads_ = root_ / "uploads";
  }
  void TearDown() override { fs::remove_all(root_); }

  UploadFolder make(std::string_view relative_path) {
    auto made = make_upload_folders(uploads_, relative_path);
    EXPECT_TRUE(std::holds_alternative<UploadFolder>(made)) << relative_path;
    return std::get<UploadFolder>(made);
  }

  fs::path root_;
  fs::path uploads_;
};

struct PathCase {
  std::string sent;
  std::string folder;
  std::string file_name;
};

class UploadFolderPaths : public UploadFolders, public ::testing::WithParamInterface<PathCase> {};

TEST_P(UploadFolderPaths, StayBelowTheUploadDirectory) {
  const auto& [sent, folder, file_name] = GetParam();
  const UploadFolder made = make(sent);
  EXPECT_EQ(made.relative, folder);
  EXPECT_EQ(made.file_name, file_name);
  // Appending an empty folder would add a trailing separator, and that path does not compare equal
  // to uploads_.
  EXPECT_EQ(made.dir, folder.empty() ? uploads_ : uploads_ / folder);
  EXPECT_TRUE(fs::is_directory(made.dir));
  // Resolving links on both sides checks where the folder really is, not just how its path is
  // spelled.
  const std::string real = fs::canonical(made.dir).string();
  EXPECT_TRUE(real.starts_with(fs::canonical(uploads_).string())) << real;
}

// Dot components are dropped, not resolved: "a/./b/../c/f" keeps "b" and gives "a/b/c".
// Backslashes separate like slashes, a component that cleans to nothing, such as "**", vanishes,
// and "dir/" has an empty file name.
INSTANTIATE_TEST_SUITE_P(
    Paths, UploadFolderPaths,
    ::testing::Values(PathCase{"a.txt", "", "a.txt"},
                      PathCase{"top/mid/low/a.txt", "top/mid/low", "a.txt"},
                      PathCase{"../../etc/passwd", "etc", "passwd"},
                      PathCase{"/etc/cron.d/job", "etc/cron.d", "job"},
                      PathCase{"a/./b/../c/f", "a/b/c", "f"}, PathCase{"a//b/f", "a/b", "f"},
                      PathCase{"..\\..\\win\\f", "win", "f"},
                      PathCase{"Fotos: 2024?/été*/x.jpg", "Fotos 2024/été", "x.jpg"},
                      PathCase{"**/f", "", "f"}, PathCase{"dir/", "dir", ""}));

// A real directory that already exists is reused and gets no number.
TEST_F(UploadFolders, ASecondTreeOfTheSameNameFillsTheSameFolders) {
  EXPECT_EQ(make("t/a/1.txt").dir, uploads_ / "t/a");
  EXPECT_EQ(make("t/a/2.txt").dir, uploads_ / "t/a");
}

TEST_F(UploadFolders, LinksAndFilesInTheWayAreNeverEntered) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(uploads_);
  fs::create_directory_symlink(outside, uploads_ / "link");
  std::ofstream(uploads_ / "file").put('x');
  // The link leads to a real directory, yet its name counts as taken, so a new folder with a
  // number is made beside it, just as for the plain file.
  EXPECT_EQ(make("link/f").relative, "link_1");
  EXPECT_EQ(make("file/f").relative, "file_1");
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace pontoon
