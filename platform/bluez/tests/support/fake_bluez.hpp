#pragma once
// A private D-Bus bus with tools/testing/fake_bluez.py on it, handed to the backend as the
// system bus. Both processes run in a process group of their own, die with the test process
// and are stopped by the destructor.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "halvo/platform/glib/holders.hpp"

namespace halvo::testing {

namespace glib = platform::glib;

class FakeBluez {
 public:
  // `fake_args` are extra arguments of fake_bluez.py (--device ..., --adapters 0).
  // With `start_fake` false only the bus runs (BlueZ absent).
  explicit FakeBluez(std::vector<std::string> fake_args = {}, bool start_fake = true);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  const std::string& bus_address() const { return address_; }

  // The bus daemon stops; started again at the same address, the fake BlueZ comes back on it
  // afresh (nothing in the tree, nothing connected).
  void stop_bus();
  void start_bus();

  // The control interface of the fake.
  bool notify(const std::string& address, const std::vector<std::uint8_t>& value, const std::string& uuid = "");
  void set_silent(const std::string& address, bool silent);
  void drop_link(const std::string& address);
  void vanish(const std::string& address);
  void come_back(const std::string& address);
  void fail_next(const std::string& method, const std::string& error_name, const std::string& message,
                 unsigned count = 1);
  // While held, a connect never resolves the device's services.
  void hold_services(const std::string& address, bool hold);
  std::map<std::string, unsigned> calls();
  bool notifying(const std::string& address);

 private:
  glib::Variant control(const char* method, GVariant* args, const char* reply_type);
  void spawn_bus();

  std::string dir_;
  int fake_out_ = -1;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t fake_pid_ = -1;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace halvo::testing
