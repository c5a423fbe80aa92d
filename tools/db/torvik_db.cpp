// torvik_db: looks inside a database file of this engine without the program
// that wrote it. One command per invocation; see usage() below.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/db/commands.h"
#include "wrapper/code_page.h"

namespace {

const char usageText[] =
    "usage: torvik_db [OPTIONS] FILE COMMAND [ARGUMENTS]\n"
    "\n"
    "Looks inside a database file of Torvik's engine, any table, without the\n"
    "program: read-only, with shared locks, beside a program that has it open.\n"
    "A field that holds a password, a key or a private key is shown as \"set\"\n"
    "or \"not set\", never as what it holds.\n"
    "\n"
    "commands:\n"
    "  tables                   each table with its rows, fixed size and indices\n"
    "  schema [TABLE]           fields: type, offset, size, index, reference, inverse\n"
    "  dump TABLE               the rows with their object identifiers\n"
    "  select TABLE CONDITION   the rows that satisfy a condition of the query\n"
    "                           language (in UTF-8), found as the program finds them\n"
    "  stat                     space, objects by kind, transaction, index shapes\n"
    "  check                    the integrity check of the whole file\n"
    "\n"
    "options:\n"
    "  --format csv|json|table  how dump and select write rows (default table)\n"
    "  --limit N                at most N rows\n"
    "  --order-by FIELDS        select: ORDER BY components, e.g. 'name desc'\n"
    "  --stats                  select: tell on standard error how indices answered\n"
    "  --charset NAME           code page of the stored texts (default: the\n"
    "                           locale's character set); output is UTF-8\n"
    "  -h, --help               this text\n"
    "\n"

    "exit status:\n"
    "  0  success; check: the file is clean\n"
    "  1  bad request: unknown table, a condition that does not compile (its\n"
    "     position is shown) or that fails on a record\n"
    "  2  bad command line\n"
    "  3  no database: the file is missing, is not a database file, or cannot\n"
    "     be opened\n"
    "  4  damaged: check found issues, or a row or index could not be read\n";

// Every command-line mistake ends here, from parse or from main's checks, with a short hint on
// standard error.
int usageError(const std::string& message) {
  fprintf(stderr, "torvik_db: %s\nTry 'torvik_db --help'.\n", message.c_str());
  return exitUsage;
}

struct CommandLine {
  std::vector<std::string> words;  // FILE, COMMAND and its arguments
  RowOptions rows;
  // Empty unless --charset is given; main then switches the code page before the database is
  // opened.
  std::string charset;
  bool help = false;
  // Options that apply to what the command is.
  bool rowOptions = false;
  // Set by --stats and --order-by; main refuses them for any command but select.
  bool selectOptions = false;
};

// Parses argv; an empty result is success, otherwise the error.
std::string parse(int argc, char** argv, CommandLine& cl) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Only long options take an inline value: "--limit=5" splits into "--limit" and "5", and
    // "--stats=x" becomes "--stats" with its value ignored.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inlineValue = true;
    }
    // Without an inline value the next word is taken whatever it is: "--format --limit" reads
    // "--limit" as the format and fails there.
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
    } else if (arg == "--stats") {
      cl.rows.statistics = cl.selectOptions = true;
    } else if (arg == "--format" || arg == "--limit" || arg == "--order-by" || arg == "--charset") {
      if (!takeValue()) return "option " + arg + " needs a value";
      if (arg == "--format") {
        if (value == "csv") {
          cl.rows.format = RowFormat::csv;
        } else if (value == "json") {
          cl.rows.format = RowFormat::json;
        } else if (value == "table") {
          cl.rows.format = RowFormat::table;
        } else {
          return "unknown format '" + value + "' (csv, json or table)";
        }
        cl.rowOptions = true;
      } else if (arg == "--limit") {
        char* end = nullptr;
        long long n = strtoll(value.c_str(), &end, 10);
        // strtoll must consume the whole word: "", "10x" and "-1" are refused, "0" is accepted.
        if (value.empty() || *end != '\0' || n < 0) return "--limit needs a number of rows, not '" + value + "'";
        cl.rows.limit = n;
        cl.rowOptions = true;
      } else if (arg == "--order-by") {
        cl.rows.orderBy = value;
        cl.selectOptions = true;
      } else {
        // The name is only checked in main, once the command is known to be valid.
        cl.charset = value;
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return "unknown option " + arg;
    } else {
      cl.words.push_back(arg);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // The locale's character set is the default code page of the stored texts.
  setlocale(LC_ALL, "");
  CommandLine cl;
  std::string bad = parse(argc, argv, cl);
  if (!bad.empty()) return usageError(bad);
  if (cl.help) {
    fputs(usageText, stdout);
    return exitOk;
  }
  // Example: "torvik_db f.rvd" has one word and gets "no command given".
  if (cl.words.size() < 2) return usageError(cl.words.empty() ? "no database file given" : "no command given");
  const std::string& path = cl.words[0];
  const std::string& command = cl.words[1];
  std::vector<std::string> args(cl.words.begin() + 2, cl.words.end());

  // Arguments per command: schema takes 0 or 1, dump exactly 1 (TABLE), select exactly 2 (TABLE,
  // CONDITION); tables, stat and check take none.
  size_t minArgs = 0, maxArgs = 0;
  bool rows = false;
  if (command == "schema") {
    maxArgs = 1;
  } else if (command == "dump") {
    minArgs = maxArgs = 1;
    rows = true;
  } else if (command == "select") {
    minArgs = maxArgs = 2;
    rows = true;
  } else if (command != "tables" && command != "stat" && command != "check") {
    return usageError("unknown command '" + command + "'");
  }
  if (args.size() < minArgs || args.size() > maxArgs) return usageError("wrong number of arguments for " + command);
  // Example: --limit with tables is refused, and so is --order-by with dump.
  if ((cl.rowOptions && !rows) || (cl.selectOptions && command != "select")) {
    return usageError("option not valid for " + command);
  }
  if (!cl.charset.empty()) {
    codePage::setCharset(cl.charset);
    try {
      // Converting empty text serves as a probe: an unknown name is expected to throw here, before
      // any file is opened.
      codePage::toUtf8("");
    } catch (const std::exception&) {
      return usageError("unknown character set '" + cl.charset + "'");
    }
  }

  std::string out, err, error;
  int status;
  {
    ShellDatabase db;
    bool opened = db.open(path, error);
    // check goes on when the file exists as a regular file but will not open, so that it can
    // report on it; every other command stops here.
    if (!opened && (command != "check" || error == "no such file" || error == "not a regular file")) {
      fprintf(stderr, "torvik_db: %s: %s\n", path.c_str(), error.c_str());
      return exitNoDatabase;
    }
    // Printed at once, ahead of the command's output, which is held until the database is closed.
    if (db.readsCopy()) {
      fprintf(stderr, "torvik_db: %s was not closed cleanly; showing its last commit from a recovered copy\n",
              path.c_str());
    }
    try {
      if (command == "tables") {
        status = tablesCommand(db, out);
      } else if (command == "schema") {
        status = schemaCommand(db, args.empty() ? std::string() : args[0], out, err);
      } else if (command == "dump") {
        status = rowsCommand(db, args[0], nullptr, cl.rows, out, err);
      } else if (command == "select") {
        status = rowsCommand(db, args[0], &args[1], cl.rows, out, err);
      } else if (command == "stat") {
        status = statCommand(db, path, out);
      } else {
        // Checked while the shared lock keeps writers out, when the file opens.
        status = checkCommand(path, out);
      }
    } catch (const dbException& e) {
      // The engine printed what it threw; a failed consistency check has no text.
      int code = e.getErrCode();
      // Arithmetic, index-range and null-reference errors are counted as a condition failing on a
      // record, a bad request; any other engine exception counts as damage.
      bool condition = code == ArithmeticError || code == IndexOutOfRange || code == NullReference;
      if (e.getMsg() == nullptr) err += "the file is damaged: an internal consistency check failed ('check' tells more)\n";
      status = condition ? exitBadRequest : exitDamaged;
    }
    db.close();  // ends the read transaction before anything is printed
  }
  // Standard output is written first, then each line of err on its own with the program's prefix.
  fwrite(out.data(), 1, out.size(), stdout);
  if (!err.empty()) {
    size_t start = 0;
    // Example: err "a\nb\n" prints two lines; after the last newline start equals the size, so no
    // empty line follows.
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      fprintf(stderr, "torvik_db: %s\n", err.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
  fflush(stdout);
  return status;
}
