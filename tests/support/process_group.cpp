#include "tests/support/process_group.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace {

int testEnd = -1;  // the write end of the leader's pipe, held by the test process alone

}  // namespace

pid_t testProcessGroup() {
  static pid_t leader = [] {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      setpgid(0, 0);
      // Nothing of the test's is held but the pipe: not its output, which
      // its runner reads to the end.
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; fd++) dup2(null, fd);
      dup2(p[0], 3);
      close_range(4, ~0U, 0);
      char c;
      ssize_t n;
      do n = read(3, &c, 1);  // nobody writes: it returns at the end of the test process
      while (n > 0 || (n < 0 && errno == EINTR));
      kill(0, SIGKILL);  // the group, the leader with it
      _exit(0);
    }
    setpgid(pid, pid);
    close(p[0]);
    testEnd = p[1];
    return pid;
  }();
  return leader;
}

void joinTestProcessGroup(pid_t group) {
  setpgid(0, group);
  if (testEnd >= 0) close(testEnd);
}

void placeInTestProcessGroup(pid_t child, pid_t group) { setpgid(child, group); }
