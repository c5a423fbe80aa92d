// A second account of the machine, for the tests that show what another user
// may do with a database: made with useradd (no home, no login shell) and
// removed with userdel, its group with it, when the object goes. Its name
// begins with kTestNamePrefix, so that the check at the end of a run finds an
// account that a killed test left behind. Only root may make one.
#pragma once

#include <string>

#include "tests/support/child_process.h"

class TestAccount {
 public:
  // Throws std::runtime_error when the account cannot be made.
  TestAccount();
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  // Whether this process may make one.
  static bool canBeMade();

  const std::string& name() const { return user; }
  // Runs a child as this account (ChildProcess).
  const ChildAccount& account() const { return ids; }

 private:
  std::string user;
  ChildAccount ids{};
};
