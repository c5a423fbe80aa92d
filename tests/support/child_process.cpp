/*
 * Runs a test helper as a child process wired to two pipes. After the fork, the child joins the
 * test process group, takes the pipes as its standard input and output and adds the environment
 * entries. It then drops to the given account, if any, and executes the helper. Output gathers in
 * pending and is handed out one line at a time under a deadline. wait and endsWithin poll waitpid,
 * and the destructor kills and reaps a child that was never waited for.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "tests/support/process_group.h"

std::string helperPath(const std::string& helper) {
  // A relative name resolves under the folder the build puts in TORVIK_HELPERS_DIR.
  return helper.starts_with("/") ? helper : std::string(TORVIK_HELPERS_DIR) + "/" + helper;
}

ChildProcess::ChildProcess(const std::string& helper, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const ChildAccount* account)
    : helper(helper) {
  // in carries the parent's writes to the child's standard input; out carries the child's standard
  // output back.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string path = helperPath(helper);
  int program = account ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (account && program < 0) throw std::runtime_error("cannot open " + path);
  pid_t group = testProcessGroup();
  child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    joinTestProcessGroup(group);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    // putenv keeps the pointer it gets, so each entry is copied to memory that lives until exec.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (account) {
      // The groups change first, because once setuid drops root they can no longer change. Exit
      // status 126 marks a failed change of account, and 127 a failed exec.
      if (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0) _exit(126);
      fexecve(program, argv.data(), environ);
    } else {
      execv(path.c_str(), argv.data());
    }
    _exit(127);
  }
  placeInTestProcessGroup(child, group);
  if (program >= 0) close(program);
  close(in[0]);
  close(out[1]);
  // The parent keeps only its own ends. With the child's write end of out closed here, a read sees
  // end of file once the child exits.
  toChild = in[1];
  fromChild = out[0];
}

ChildProcess::~ChildProcess() {
  // Killing and reaping leaves neither a running helper nor a zombie behind the object.
  if (!waited && child > 0) {
    ::kill(child, SIGKILL);
    reap();
  }
  if (toChild >= 0) close(toChild);
  if (fromChild >= 0) close(fromChild);
}

std::string ChildProcess::readLine() {
  auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
  while (true) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    pollfd p{fromChild, POLLIN, 0};
    // A spent deadline counts as no data and throws below; a poll that a signal interrupts returns
    // negative and is retried.
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) throw std::runtime_error("no line from " + helper + " within " + std::to_string(kWaitLimit.count()) + " s");
    if (ready < 0) continue;  // interrupted
    char buf[256];
    ssize_t n = read(fromChild, buf, sizeof buf);
    // At end of file or on a read error, whatever is left goes out without a line feed, or "" when
    // nothing is.
    if (n <= 0) {
      std::string rest = pending;
      pending.clear();
      return rest;
    }
    pending.append(buf, n);
  }
}

bool ChildProcess::readLineWithin(int milliseconds, std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (pending.find('\n') == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd p = {fromChild, POLLIN, 0};
    // Both a timeout and a poll error give false, with any partial line kept in pending.
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[256];
    ssize_t n = read(fromChild, buf, sizeof buf);
    // At end of file, the loop stops and readLine hands out the rest.
    if (n <= 0) break;
    pending.append(buf, n);
  }
  line = readLine();
  return true;
}

void ChildProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  // A short write counts as failure; it is not resumed.
  if (write(toChild, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("write to child failed");
  }
}

void ChildProcess::kill(int signal) { ::kill(child, signal); }

bool ChildProcess::endsWithin(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!waited) {
    // waitpid is polled every 2 ms without blocking, so the deadline holds.
    if (waitpid(child, &status, WNOHANG) == child) {
      waited = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      return false;
    } else {
      usleep(2000);
    }
  }
  return true;
}

int ChildProcess::wait() {
  auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
  while (!waited) {
    if (waitpid(child, &status, WNOHANG) == child) {
      waited = true;
    } else if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(child, SIGKILL);
      reap();
      throw std::runtime_error(helper + " did not end within " + std::to_string(kWaitLimit.count()) + " s");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Returns the raw wait status, to be read with WIFEXITED and the like.
  return status;
}

void ChildProcess::reap() {
  if (!waited) waitpid(child, &status, 0);  // after SIGKILL: ends at once
  waited = true;
}
