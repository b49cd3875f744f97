// Opening below a folder: open_beneath follows links that stay inside the folder, while
// open_exactly_beneath keeps only what lies exactly at the path it was given.

#include "open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/file_descriptor.hpp"

namespace pontoon {
namespace {

namespace fs = std::filesystem;

class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/open-beneath-XXXXXX";
    root_ = ::mkdtemp(name);
    fs::create_directories(root_ / "base/folder");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "base/file") << "in";
    std::ofstream(root_ / "base/folder/file") << "in";
    std::ofstream(root_ / "outside/file") << "out";
    fs::create_directory_symlink("folder", root_ / "base/inner_link");
    fs::create_directory_symlink(root_ / "outside", root_ / "base/outer_link");
    base_ = sys::FileDescriptor(::open((root_ / "base").c_str(), O_PATH | O_DIRECTORY));
  }
  void TearDown() override { fs::remove_all(root_); }

  // 0 when the file opens, else the errno of the failure.
  static int outcome(int fd) {
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return error;
  }

  fs::path root_;
  sys::FileDescriptor base_;
};

TEST_F(OpenBeneathTest, LinksInsideAreFollowedOnlyWhenThePlaceNeedNotBeExact) {
  struct Case {
    const char* relative;
    int beneath;  // outcome of open_beneath
    int exactly;  // outcome of open_exactly_beneath
  };
  const Case cases[] = {
      {"", 0, 0},
      {"file", 0, 0},
      {"folder/file", 0, 0},
      {"inner_link/file", 0, EXDEV},
      {"outer_link/file", EXDEV, EXDEV},
      {"missing", ENOENT, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(open_beneath(base_.get(), c.relative, O_RDONLY)), c.beneath) << c.relative;
    EXPECT_EQ(outcome(open_exactly_beneath(base_.get(), c.relative, O_RDONLY)), c.exactly)
        << c.relative;
  }
}

TEST_F(OpenBeneathTest, AFolderMovedOutAndReplacedByALinkIsNoLongerExactlyBeneath) {
  fs::rename(root_ / "base/folder", root_ / "moved");
  fs::create_directory_symlink(root_ / "moved", root_ / "base/folder");
  EXPECT_EQ(outcome(open_exactly_beneath(base_.get(), "folder/file", O_RDONLY)), EXDEV);
}

}  // namespace
}  // namespace pontoon
