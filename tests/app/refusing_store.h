// A secret store that files in a real one but refuses its n-th write, as a
// keyring that goes away or a disk that fills up would.
#pragma once

#include <string>

#include "app/secret_store.h"

class RefusingStore : public SecretStore {
 public:
  RefusingStore(SecretStore& real, int refused) : real(real), refused(refused) {}

  std::optional<std::string> read(const std::string& database, const std::string& name) override {
    return real.read(database, name);
  }
  void write(const std::string& database, const std::string& name, const std::string& value) override {
    if (++writes == refused) throw SecretStoreError("無法在" + location() + "存入機密資料：refused");
    real.write(database, name, value);
  }
  void erase(const std::string& database, const std::string& name) override { real.erase(database, name); }
  std::string location() const override { return real.location(); }

 private:
  SecretStore& real;
  int refused;
  int writes = 0;
};
