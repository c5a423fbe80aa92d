#include "tests/support/shared_objects.h"

#include <cctype>
#include <filesystem>

std::vector<std::string> sharedObjectsOf(const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string entryName = entry.path().filename().string();
    if (entryName.size() > name.size() && entryName.compare(0, name.size(), name) == 0 &&
        !isdigit(static_cast<unsigned char>(entryName[name.size()]))) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

void removeSharedObjects(const std::string& name) {
  std::error_code ec;
  for (const std::string& path : sharedObjectsOf(name)) std::filesystem::remove(path, ec);
}
