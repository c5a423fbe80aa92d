// A small file system of a real kind (ext4, xfs) made in an image file and
// loop-mounted in a fresh folder while the object lives, for tests of a full
// disk as the kernel produces it. Needs root; `skipReason` says why it could
// not be had, and the test then skips.
#pragma once

#include <string>

class LoopMount {
 public:
  // type: "ext4" or "xfs"; megabytes: size of the image, at least what the
  // type allows (XFS: 300).
  LoopMount(const std::string& type, int megabytes);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool mounted() const { return skipReason.empty(); }
  std::string file(const std::string& name) const { return mountPoint + "/" + name; }
  // Bytes still free (the image has no blocks reserved for root).
  unsigned long long freeBytes() const;
  // Fills the file system with a filler file until `leave` bytes are free (no
  // more than that, as far as the file system counts in blocks).
  bool fillLeaving(unsigned long long leave);
  // Removes the filler: the space comes back.
  void freeFiller();

  std::string skipReason;

 private:
  std::string folder;      // holds the image and the mount point
  std::string mountPoint;
};
