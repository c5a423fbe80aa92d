// The one exception type the engine throws, and its internal consistency check.
#pragma once

#include <exception>

// Error classes reported through dbDatabase::handleError. Classes 1, 4, 10 and
// 11 are printed and returned; the others (but 0) are printed and thrown.
enum dbErrorClass {
  NoError = 0,  // also: a failed internal consistency check (no message)
  QueryError = 1,
  ArithmeticError = 2,
  IndexOutOfRange = 3,
  DatabaseOpenError = 4,
  FileError = 5,
  OutOfMemory = 6,
  Deadlock = 7,
  NullReference = 8,
  LockRevoked = 9,
  FileLimitExceeded = 10,
  InconsistentInverseReference = 11,
  DatabaseReadOnly = 12,
  // A lock request that waitLockTimeout ended: the holder is alive and keeps
  // the lock; the request changed nothing.
  LockTimeout = 13,
  // Changes a thread left for a later commit (precommit, or detach without
  // commit) were discarded with a dead process's leftovers or another
  // thread's rollback; the process's next commit reports it and stores nothing.
  ChangesDiscarded = 14,
  // An object that an access reads is not what the file's structure says it
  // is (outside the file, of another kind, too short, linked in a loop): the
  // file was damaged. The message names the object.
  DatabaseCorrupted = 15,
};

// Carries the error class, a private copy of the message (or none) and an
// integer argument (a position, a size, an index, a system error code).
class dbException : public std::exception {
 public:
  explicit dbException(int errorCode, const char* message = nullptr, int argument = 0);
  dbException(const dbException& other);
  dbException& operator=(const dbException& other);
  ~dbException() override;

  int getErrCode() const { return errorCode; }
  const char* getMsg() const { return message; }
  int getArg() const { return argument; }
  const char* what() const noexcept override;

 private:
  int errorCode;
  char* message;
  int argument;
};

// Throws the internal consistency exception (class 0, no message, argument 0).
[[noreturn]] void dbThrowInternalError();

// Internal consistency check: stays active in every build, because a broken
// invariant of the stored file must never turn into undefined behaviour.
#define dbCheck(cond)                  \
  do {                                 \
    if (!(cond)) dbThrowInternalError(); \
  } while (0)
