// A child process running one of the test helper programs, with pipes to its
// standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The account a child runs as: its user and its group, no other groups.
struct ChildAccount {
  uid_t uid;
  gid_t gid;
};

class ChildProcess {
 public:
  // Starts tests/engine/helpers/<helper>, or the program at an absolute path,
  // with the arguments and environment additions given ("NAME=value"); as
  // the account given, when one is (the process must be root then; the
  // program is opened first, so that the account need not reach its folder).
  ChildProcess(const std::string& helper, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const ChildAccount* account = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's output without its line feed; "" at its end.
  // Throws std::runtime_error when no line comes within kWaitLimit.
  std::string readLine();
  // As readLine, but false when no whole line came within the time.
  bool readLineWithin(int milliseconds, std::string& line);
  void writeLine(const std::string& line);
  void kill(int signal);
  // Waits for the child and returns its wait status; one that does not end
  // within kWaitLimit is killed and std::runtime_error thrown.
  int wait();
  // Waits at most the time for the child to end; true when it has.
  bool endsWithin(int milliseconds);
  pid_t pid() const { return child; }

 private:
  void reap();

  std::string helper;
  pid_t child = -1;
  int toChild = -1;
  int fromChild = -1;
  std::string pending;
  bool waited = false;
  int status = 0;
};

// Absolute path of a test helper program; an absolute path names itself.
std::string helperPath(const std::string& helper);
