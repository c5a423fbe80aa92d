// The database as torvik_db sees it: any file this engine writes, opened with
// read-only access and shared locks, its tables described at run time from
// the definitions stored in it.
//
// The shared kernel objects are named, as the program names them, after the
// file name without ".rvd" (the program's "Torvik.rvd" is the database
// "Torvik"), so the shell takes its locks beside a program that has the same
// file open and reads the last commit.
//
// A file that was not closed cleanly (the program leaves its file so when it
// ends, and a crash does) cannot be opened read-only while no process has it
// open: its last commit is only known after crash recovery, which writes.
// The shell then reads a private copy instead, recovered as the program's
// next open would recover the file itself, and leaves the file as it is.
#pragma once

#include <string>

#include "engine/database.h"
#include "engine/stored_tables.h"

class ShellDatabase : public dbDatabase {
 public:
  ShellDatabase();
  ~ShellDatabase() override;

  // Opens path and reads its table definitions, in a read transaction of the
  // calling thread that the caller ends (commit) once it has read what it
  // needs. False, with the reason in error, when the file is missing, is no
  // database, or cannot be opened.
  bool open(const std::string& path, std::string& error);
  // Ends the transaction, closes the database and removes a private copy.
  void close();

  const dbStoredTables& tables() const { return stored; }
  // True when what is read is a recovered private copy (see above).
  bool readsCopy() const { return !copyDir.empty(); }

  // The last query error: message and position, reported instead of printed.
  bool hasQueryError() const { return !queryError.empty(); }
  const std::string& getQueryError() const { return queryError; }
  int getQueryErrorPosition() const { return queryErrorPosition; }
  void clearQueryError() { queryError.clear(); }

  // Open and query errors are kept for the shell to report in its own words;
  // the others are printed and thrown as the engine's handler does.
  void handleError(dbErrorClass error, const char* msg = nullptr, int arg = 0) override;

 private:
  bool openFile(const std::string& name, const std::string& file, std::string& error);
  bool openCopy(const std::string& path, std::string& error);

  dbStoredTables stored;
  std::string openError;  // the last DatabaseOpenError
  std::string queryError;
  int queryErrorPosition = 0;
  std::string copyDir;   // folder of the private copy, when one is read
  std::string copyName;  // database name of the private copy
};
