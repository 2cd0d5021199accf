#pragma once
// Self-update: the check for a newer version, its download, and its install. The real one is
// the signed updater (halvo/platform/shell/os/updater.hpp); the answer format is described in
// platform/shell/UPDATES.md.
//
// Every operation blocks (network, disk): call them from the runtime's blocking pool.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

// One offered update, as the endpoint answered it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  bool operator==(const UpdateInfo&) const = default;
};

class SignedUpdater;

// Downloaded bytes whose signature checked out. Only the signed updater makes one, except for
// test doubles, which say so with TestOnly.
class VerifiedUpdate {
 public:
  // The key of the test doubles' constructor: bytes that nobody verified.
  struct TestOnly {
    explicit TestOnly() = default;
  };
  VerifiedUpdate(TestOnly, std::string version, std::string bytes) : VerifiedUpdate(std::move(version), std::move(bytes)) {}

  const std::string& version() const { return version_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  VerifiedUpdate(std::string version, std::string bytes) : version_(std::move(version)), bytes_(std::move(bytes)) {}
  friend class SignedUpdater;
  std::string version_;
  std::string bytes_;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The offered update, none when the endpoint has nothing newer than the running version.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  virtual Result<VerifiedUpdate> download(const UpdateInfo& update) = 0;
  virtual Status install(const VerifiedUpdate& update) = 0;
  Status download_and_install(const UpdateInfo& update) {
    auto d = download(update);
    if (!d) return Error{d.error()};
    return install(d.value());
  }
};

}  // namespace halvo::platform::shell
