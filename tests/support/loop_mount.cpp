/*
 * Builds and mounts a file system image for the life of the object, with mkfs, truncate and mount
 * run through the shell. Each failing step of the constructor sets skipReason and stops, so
 * mounted() holds only after every step succeeded. fillLeaving grows one filler file until statvfs
 * reports the asked-for free space, and freeFiller deletes that file.
 */
#include "tests/support/loop_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Runs a program with its output discarded; true when it succeeded.
bool run(const std::string& command) {
  int status = system((command + " >/dev/null 2>&1").c_str());
  // -1 means the shell could not be run, and a program ended by a signal also counts as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LoopMount::LoopMount(const std::string& type, int megabytes) {
  if (geteuid() != 0) {
    skipReason = "needs root to loop-mount a " + type + " image";
    return;
  }
  std::string mkfs = "mkfs." + type;
  if (!run("command -v " + mkfs)) {
    skipReason = mkfs + " is not installed";
    return;
  }
  char pattern[] = "/tmp/torvik-disk-XXXXXX";
  if (!mkdtemp(pattern)) {
    skipReason = "no folder for the image";
    return;
  }
  folder = pattern;
  std::string image = folder + "/image";
  mountPoint = folder + "/mnt";
  std::filesystem::create_directory(mountPoint);
  // The size is raised to the 300 MB minimum for XFS.
  if (type == "xfs" && megabytes < 300) megabytes = 300;
  if (!run("truncate -s " + std::to_string(megabytes) + "M " + image) ||
      !run(mkfs + (type == "ext4" ? " -q -F -m 0 " : " -q -f ") + image)) {
    skipReason = mkfs + " failed";
    return;
  }
  if (!run("mount -o loop " + image + " " + mountPoint)) {
    skipReason = "mount -o loop of a " + type + " image failed";
    // folder stays set, so the destructor still removes the image.
    mountPoint.clear();
  }
}

LoopMount::~LoopMount() {
  if (mounted()) {
    // A process of the test may still hold a file there for a moment.
    for (int i = 0; i < 50 && umount(mountPoint.c_str()) != 0; i++) usleep(100000);
  }
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
}

unsigned long long LoopMount::freeBytes() const {
  struct statvfs st;
  if (statvfs(mountPoint.c_str(), &st) != 0) return 0;
  // Blocks free to unprivileged users times the fragment size; a failed statvfs reads as 0.
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

bool LoopMount::fillLeaving(unsigned long long leave) {
  int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The filler's own metadata takes blocks too: a few rounds settle it.
  bool ok = true;
  for (int round = 0; round < 8 && freeBytes() > leave; round++) {
    off_t size = lseek(fd, 0, SEEK_END);
    // Each round asks for what is still free above leave.
    off_t more = static_cast<off_t>(freeBytes() - leave);
    if (posix_fallocate(fd, size, more) != 0) {
      ok = false;
      break;
    }
  }
  fsync(fd);
  ::close(fd);
  return ok && freeBytes() <= leave;
}

void LoopMount::freeFiller() { std::remove(file("filler").c_str()); }
