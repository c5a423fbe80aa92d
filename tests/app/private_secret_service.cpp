/*
 * Runs a private D-Bus session daemon and a gnome-keyring-daemon on it, for tests.
 * PrivateSessionBus writes a bus configuration into the folder, starts dbus-daemon and takes its
 * address from the first line the daemon prints. PrivateSecretService starts that bus, points
 * DBUS_SESSION_BUS_ADDRESS at it, starts the keyring with its password on standard input, and
 * polls secretServiceStore until it answers. end stops the keyring, then the bus, and restores the
 * previous address; because endChild marks ended children with -1, calling it again does nothing.
 */
#include "tests/app/private_secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/secret_store.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/process_group.h"

namespace {

// A bus that lets every client own any name and call anything, and that has
// no folder of services to start on demand.
const char busConfiguration[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=FOLDER</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts argv with the environment additions, its standard input and output
// from the descriptors given (-1: /dev/null; the pipes they come from are
// close-on-exec, so that the child holds no other end of them and sees their
// end), in the test's process group, which ends with the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            int input, int output) {
  pid_t group = testProcessGroup();
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    joinTestProcessGroup(group);
    // One /dev/null descriptor serves any stream without a descriptor, and always standard error.
    // dup2 copies carry no close-on-exec flag, so descriptors 0 and 1 survive exec while the
    // originals close.
    int null = open("/dev/null", O_RDWR);
    dup2(input >= 0 ? input : null, 0);
    dup2(output >= 0 ? output : null, 1);
    dup2(null, 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so the child skips the parent's exit handlers and stream flushes.
    _exit(127);
  }
  placeInTestProcessGroup(child, group);
  return child;
}

// SIGTERM, then SIGKILL when it lingers.
void endChild(pid_t& child) {
  // Already ended children hold -1, so stop followed by the destructor signals nothing twice.
  if (child <= 0) return;
  kill(child, SIGTERM);
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // WNOHANG returns 0 while the child runs; the loop checks every 5 ms for up to 5 s.
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child = -1;
}

// The first line that fd gives within the wait limit.
std::string firstLine(int fd) {
  std::string text;
  auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Gives up at the wait limit or when poll fails or times out.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Without a newline this returns everything read, possibly nothing or a partial line.
  return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::string& folder) {
  std::string config = folder + "/bus.conf";
  std::string text = busConfiguration;
  // Replaces the single FOLDER placeholder (6 characters) with the folder path.
  std::ofstream(config) << text.replace(text.find("FOLDER"), 6, folder);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  daemon = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {}, -1, out[1]);
  // With the parent's write end closed, a daemon that exits gives end of file rather than a wait
  // until the limit.
  close(out[1]);
  busAddress = firstLine(out[0]);
  close(out[0]);
  if (busAddress.empty()) {
    // A throwing constructor runs no destructor, so the daemon is ended here.
    endChild(daemon);
    throw std::runtime_error("dbus-daemon gave no address");
  }
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

void PrivateSessionBus::stop() { endChild(daemon); }

PrivateSecretService::PrivateSecretService(const std::string& folder) : bus(folder) {
  if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadAddress = true;
    previousAddress = address;
  }
  // Both this process's store lookups and the keyring child, which inherits the environment, then
  // use the private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::string runtime = folder + "/run";
  mkdir(runtime.c_str(), 0700);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  {{"HOME", folder},
                   {"XDG_DATA_HOME", folder + "/data"},
                   {"XDG_CONFIG_HOME", folder + "/config"},
                   {"XDG_CACHE_HOME", folder + "/cache"},
                   {"XDG_RUNTIME_DIR", runtime}},
                  in[0], -1);
  // Once the parent also closes the write end, the child reads the password followed by end of
  // file.
  close(in[0]);
  // The keyring's password, then the end of the input.
  [[maybe_unused]] ssize_t written = write(in[1], "keyring-password", 16);
  close(in[1]);
  auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
  // Every 20 ms until the store is found on the bus or the wait limit passes.
  while (secretServiceStore() == nullptr) {
    if (std::chrono::steady_clock::now() > giveUp) {
      // Stops the bus and restores the address, since no destructor runs after this throw.
      end();
      throw std::runtime_error("gnome-keyring-daemon did not answer on the bus");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateSecretService::~PrivateSecretService() { end(); }

void PrivateSecretService::end() {
  endChild(keyring);
  bus.stop();
  if (hadAddress) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Leaves the bus and the address in place; a later end finds the keyring already ended.
void PrivateSecretService::stopKeyring() { endChild(keyring); }
