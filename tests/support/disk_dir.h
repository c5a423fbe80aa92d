// A folder on a real disk file system, for tests of what reaches the disk: a
// fresh ext4 image loop-mounted for the test when it runs as root (as CI
// does), otherwise a folder under /var/tmp. Removed with everything in it
// afterwards.
#pragma once

#include <memory>
#include <string>

#include "tests/support/loop_mount.h"

class DiskDir {
 public:
  explicit DiskDir(int megabytes = 64);
  ~DiskDir();
  DiskDir(const DiskDir&) = delete;
  DiskDir& operator=(const DiskDir&) = delete;

  std::string file(const std::string& name) const;
  // True when the folder is a mounted ext4 image of its own.
  bool mounted() const { return image->mounted(); }

 private:
  std::unique_ptr<LoopMount> image;
  std::string folder;  // when no image could be mounted
};
