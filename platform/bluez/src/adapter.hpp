#pragma once
// org.bluez.Adapter1: which adapters exist, and discovery on them. Loop thread only.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bus.hpp"
#include "loop.hpp"

namespace halvo::platform::bluez::detail {

class Adapters {
 public:
  // `started(adapter)` runs whenever a discovery of ours is running on it afresh.
  Adapters(Bus& bus, std::function<void(const std::string&)> started)
      : bus_(bus), started_(std::move(started)) {}

  // Tree updates.
  void clear() { paths_.clear(); }
  void add(const std::string& path);
  void remove(const std::string& path);
  void sort();
  // bluetoothd is gone: so is every discovery of ours.
  void forget_discoveries() { refs_.clear(); }

  const std::vector<std::string>& paths() const { return paths_; }
  bool discovering(const std::string& adapter) const;
  // Every adapter on which a discovery of ours runs.
  std::vector<std::string> discovering() const;

  // Counted: BlueZ keeps one discovery session per client, so the first start opens it and the
  // last stop closes it, and a background scan may overlap a user's scan.
  void start_discovery(const std::string& adapter, Done<rt::Status> done);
  void stop_discovery(const std::string& adapter, Done<rt::Status> done);

 private:
  struct Op {
    std::string adapter;
    bool start;
    Done<rt::Status> done;
  };
  void run_ops();
  void op_done(const rt::Status& r);

  Bus& bus_;
  std::function<void(const std::string&)> started_;
  std::vector<std::string> paths_;
  std::map<std::string, int> refs_;
  std::deque<Op> ops_;
  bool busy_ = false;
};

}  // namespace halvo::platform::bluez::detail
