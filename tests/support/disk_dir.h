// A folder on a real disk file system, for tests of what reaches the disk: a
// fresh ext4 image loop-mounted for the test when it runs as root (as CI
// does), otherwise a folder under /var/tmp. Removed with everything in it
// afterwards.
#pragma once

#include <string>

class DiskDir {
 public:
  // imageBytes: size of the ext4 image when one is mounted.
  explicit DiskDir(size_t imageBytes = size_t(64) << 20);
  ~DiskDir();
  DiskDir(const DiskDir&) = delete;
  DiskDir& operator=(const DiskDir&) = delete;

  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  // True when the folder is a mounted ext4 image of its own.
  bool mounted() const { return isMounted; }

 private:
  std::string dir;
  std::string image;
  bool isMounted = false;
};
