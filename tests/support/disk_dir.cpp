/*
 * Uses a fresh ext4 loop mount when one could be had, and otherwise a new folder under /var/tmp;
 * file() builds paths in whichever is in use.
 */
#include "tests/support/disk_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

DiskDir::DiskDir(int megabytes) : image(std::make_unique<LoopMount>("ext4", megabytes)) {
  if (image->mounted()) return;
  char pattern[] = "/var/tmp/torvik-disk-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder under /var/tmp");
  folder = pattern;
}

DiskDir::~DiskDir() {
  std::error_code ignored;
  // Errors are ignored, so the destructor cannot throw; the image's folder goes with the
  // LoopMount.
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::string DiskDir::file(const std::string& name) const {
  return image->mounted() ? image->file(name) : folder + "/" + name;
}
