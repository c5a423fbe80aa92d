#include "tests/support/test_account.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

// Runs an account command; another one running meanwhile holds the lock of
// the account files for a moment, so a failure is tried again a few times.
bool accountCommand(const std::string& command) {
  for (int attempt = 0; attempt < 5; attempt++) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace

bool TestAccount::canBeMade() { return geteuid() == 0; }

TestAccount::TestAccount() : user(uniqueName("acct")) {
  if (!accountCommand("useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + user)) {
    throw std::runtime_error("useradd " + user + " failed");
  }
  const passwd* entry = getpwnam(user.c_str());
  if (entry == nullptr) {
    accountCommand("userdel " + user);
    throw std::runtime_error("account " + user + " was not made");
  }
  ids = {entry->pw_uid, entry->pw_gid};
}

TestAccount::~TestAccount() { accountCommand("userdel " + user); }
