// The commands of torvik_db. Each reads in the one read transaction of the
// open database and writes its answer into out, to be printed once the
// transaction has ended, so that a slow reader of the output never holds the
// lock; messages for the user go into err. Each returns the exit status.
#pragma once

#include <string>

#include "tools/db/row_format.h"
#include "tools/db/shell_database.h"

// Exit statuses of torvik_db, as its --help lists them.
enum ExitStatus {
  exitOk = 0,
  exitBadRequest = 1,  // unknown table, a condition that does not compile or fails
  exitUsage = 2,       // bad command line
  exitNoDatabase = 3,  // missing file, not a database, cannot be opened
  exitDamaged = 4,     // the file is damaged (check found issues, a row does not decode)
};

struct RowOptions {
  RowFormat format = RowFormat::table;
  long long limit = -1;  // -1: every row
  std::string orderBy;   // ORDER BY components, for select
  bool statistics = false;  // select: say on err how the indices answered
};

int tablesCommand(ShellDatabase& db, std::string& out);
// Every table when table is empty.
int schemaCommand(ShellDatabase& db, const std::string& table, std::string& out, std::string& err);
// dump: condition null; select: the condition text.
int rowsCommand(ShellDatabase& db, const std::string& table, const std::string* condition, const RowOptions& options,
                std::string& out, std::string& err);
int statCommand(ShellDatabase& db, const std::string& path, std::string& out);
// Runs the integrity checker on the file at path; db is open (its shared
// lock keeps writers out meanwhile) or not, when the file cannot be opened.
int checkCommand(const std::string& path, std::string& out);
