/*
 * Opens a database file for the shell in a fixed order: checks on the path itself, then a
 * read-only open of the file, then, only when the engine refuses it as not closed cleanly, a
 * recovered private copy in a temporary folder, and last the loading of the stored table
 * definitions. handleError catches open and query errors into members instead of the engine's
 * reporting, so openFile reads openError after each attempt to word the reason. close ends the
 * transaction and deletes the private copy's folder, and the destructor runs it too.
 */
#include "tools/db/shell_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// What the engine says when a read-only open meets a file not closed cleanly.
static const char dirtyFileMessage[] = "Can not open dirty file in read only moode";

// Every open is read-only; openCopy switches accessMode only around the open of its own copy.
ShellDatabase::ShellDatabase() : dbDatabase(accessReadOnly) {}

ShellDatabase::~ShellDatabase() { close(); }

void ShellDatabase::handleError(dbErrorClass error, const char* msg, int arg) {
  switch (error) {
    case QueryError:
      // A null message is kept as empty text, which hasQueryError reads as no error.
      queryError = msg ? msg : "";
      queryErrorPosition = arg;
      return;
    case DatabaseOpenError:
      openError = msg ? msg : "";
      return;
    default:
      // Every other error class keeps the engine's own handling.
      dbDatabase::handleError(error, msg, arg);
  }
}

// The database name that the program gives the file: its name without ".rvd".
static std::string databaseNameOf(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // Example: "/data/Torvik.rvd" gives "Torvik"; a file named just ".rvd" keeps its name, because
  // the name must be longer than the suffix.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rvd") == 0) name.resize(name.size() - 4);
  return name;
}

bool ShellDatabase::open(const std::string& path, std::string& error) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    error = "no such file";
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    error = strerror(errno);
    return false;
  }
  // Refused before the engine sees it, since a file shorter than one header cannot hold a
  // database.
  if (fs::file_size(path, ec) < sizeof(dbFileHeader)) {
    error = "not a database file (shorter than a database header)";
    return false;
  }
  if (!openFile(databaseNameOf(path), path, error)) {
    // Only the dirty-file refusal leads to a copy; any other failure keeps the wording openFile
    // put in error.
    if (openError != dirtyFileMessage) return false;
    if (!openCopy(path, error)) return false;
  }
  if (!stored.load(*this, error)) {
    // close ends what the open started and removes any copy made above.
    close();
    return false;
  }
  return true;
}

bool ShellDatabase::openFile(const std::string& name, const std::string& file, std::string& error) {
  // Cleared first, so that the message compared below comes from this attempt, whether handleError
  // or the exception set it.
  openError.clear();
  bool opened;
  try {
    opened = dbDatabase::open(name.c_str(), file.c_str());
  } catch (const dbException& e) {
    opened = false;
    // A message that handleError already kept takes precedence over the exception's own.
    if (openError.empty()) openError = e.getMsg() ? e.getMsg() : "the file is damaged";
  }
  if (!opened) {
    if (openError == "Can not open uninitialized file in read only mode") {
      error = "not a database file (not initialised)";
    } else if (openError.starts_with("Database file was corrupted")) {
      error = "not a database file, or a damaged one: " + openError;
    } else {
      error = openError.empty() ? "cannot be opened" : openError;
    }
  }
  return opened;
}

bool ShellDatabase::openCopy(const std::string& path, std::string& error) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/torvik_db.XXXXXX";
  // mkdtemp replaces the six X's in place, which is why the pattern is passed as writable data.
  if (mkdtemp(pattern.data()) == nullptr) {
    error = std::string("not closed cleanly, and no private copy can be made: ") + strerror(errno);
    return false;
  }
  copyDir = pattern;
  // A name of its own, from the process id, keeps the copy's shared kernel objects apart from
  // those named after the file.
  copyName = "torvik_db." + std::to_string(getpid());
  std::string copy = copyDir + "/" + copyName + ".rvd";
  // A copy taken while a program wrote the file would mix two states: the
  // file must be the same after the copy as before it.
  struct stat before, after;
  std::error_code ec;
  bool copied = stat(path.c_str(), &before) == 0 && fs::copy_file(path, copy, ec) && stat(path.c_str(), &after) == 0;
  // Same size and same modification time, to the nanosecond, count as an unchanged file.
  if (!copied || before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec) {
    error = copied ? "the file changed while it was copied; try again" : "not closed cleanly, and no private copy can be made";
    close();
    return false;
  }
  // The copy alone is opened for writing, so that its open recovers it; from
  // then on it is read like the file.
  accessMode = accessReadWrite;
  bool opened = openFile(copyName, copy, error);
  accessMode = accessReadOnly;
  if (!opened) close();
  return opened;
}

void ShellDatabase::close() {
  if (isOpen()) {
    // The commit ends the read transaction that open started.
    commit();
    dbDatabase::close();
  }
  if (!copyDir.empty()) {
    std::error_code ec;
    fs::remove_all(copyDir, ec);
    copyDir.clear();
  }
}
