#include "tests/support/disk_dir.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

DiskDir::DiskDir(size_t imageBytes) {
  char pattern[] = "/var/tmp/torvik-disk-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder under /var/tmp");
  dir = pattern;
  if (geteuid() != 0) return;
  image = dir + ".img";
  int fd = open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(imageBytes)) == 0;
  if (fd >= 0) close(fd);
  isMounted = made && run("mkfs.ext4 -q -F " + image) && run("mount -o loop " + image + " " + dir);
  if (!isMounted) {
    unlink(image.c_str());
    image.clear();
  }
}

DiskDir::~DiskDir() {
  std::error_code ignored;
  if (isMounted) {
    // Everything of the test is closed by now; a lazy unmount still frees the
    // loop device once the last holder is gone.
    if (umount(dir.c_str()) != 0) umount2(dir.c_str(), MNT_DETACH);
  } else {
    std::filesystem::remove_all(dir, ignored);
  }
  rmdir(dir.c_str());
  if (!image.empty()) unlink(image.c_str());
}
