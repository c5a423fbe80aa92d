// A freedesktop Secret Service of the test's own, as a desktop session has
// one: a D-Bus session bus (dbus-daemon, which starts no services on demand)
// and gnome-keyring-daemon on it, whose new keyring is unlocked with a
// password given on its standard input. Everything they write lies in the
// folder given. Both processes end when the object goes, and with the test
// process if it dies first.
#pragma once

#include <sys/types.h>

#include <string>

// The session bus alone: a bus on which no Secret Service answers.
class PrivateSessionBus {
 public:
  // Throws std::runtime_error when the bus does not start.
  explicit PrivateSessionBus(const std::string& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return busAddress; }
  // Ends the bus now.
  void stop();

 private:
  pid_t daemon = -1;
  std::string busAddress;
};

class PrivateSecretService {
 public:
  // Starts both and waits until the Secret Service answers; throws
  // std::runtime_error when it does not within the tests' wait limit.
  // DBUS_SESSION_BUS_ADDRESS names the bus while the object lives.
  explicit PrivateSecretService(const std::string& folder);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& address() const { return bus.address(); }
  // Ends the keyring, leaving the bus: the service no longer answers.
  void stopKeyring();
  // Ends the bus too.
  void stopBus() { bus.stop(); }

 private:
  // Ends both and gives DBUS_SESSION_BUS_ADDRESS back.
  void end();

  PrivateSessionBus bus;
  pid_t keyring = -1;
  std::string previousAddress;
  bool hadAddress = false;
};
