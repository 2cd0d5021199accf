#pragma once
// The signed updater. The check asks the update endpoint (HTTPS only, TLS verification always
// on) whether a newer version exists; the download is verified against the minisign public key
// of the application context before anything touches the installation; the install replaces
// the executable atomically, and only when the user owns it (never one of the system package
// manager's). The answer format is described in platform/shell/UPDATES.md.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/services/updater.hpp"

namespace halvo::platform::shell {

// A semantic version (major.minor.patch, optional pre-release; build metadata is ignored).
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
// Accepts an optional leading "v". None when `text` is not a semantic version.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// The processor architecture as update endpoints name it ("x86_64", "aarch64", ...).
std::string_view current_arch();

// minisign: verifies `data` against a signature file and a public key. `public_key` is the
// public-key file, its Base64 form (as the application context holds it) or its key line;
// `signature` is the signature file or its Base64 form. Succeeds only when the key line, the
// key identifier, the file signature and the trusted-comment signature all check out.
Status verify_minisign(std::string_view public_key, std::string_view signature, std::string_view data);

struct UpdaterConfig {
  // "https://host/.../{{target}}-{{arch}}/{{current_version}}"; empty: not configured.
  std::string endpoint;
  std::string public_key;  // Base64 of the minisign public-key file
  std::string product_name;  // in the user agent and the refusal texts
  std::string current_version;
  std::string target = "linux";
  std::string arch = std::string(current_arch());
  // The installation that an update replaces: the running executable, read at start.
  std::filesystem::path executable;
  // Tests: a CA bundle trusted in place of the system's (verification stays on).
  std::optional<std::filesystem::path> ca_file;
  // The program that names a file's package (dpkg-query), looked up on PATH unless it is a path.
  std::filesystem::path package_query = "dpkg-query";
  std::size_t max_download_bytes = std::size_t{512} << 20;
};

class SignedUpdater final : public Updater {
 public:
  explicit SignedUpdater(UpdaterConfig config);
  Result<std::optional<UpdateInfo>> check() override;
  Result<VerifiedUpdate> download(const UpdateInfo& update) override;
  Status install(const VerifiedUpdate& update) override;
  // The endpoint with its placeholders filled in.
  std::string check_url() const;

 private:
  UpdaterConfig config_;
};

// Reads an update answer (see UPDATES.md); an error text for anything else.
Result<UpdateInfo> parse_update_answer(std::string_view body);

// The package that owns `path` (or its /usr-merged twin) as `<package_query> -S` tells it; none
// when no package does or there is no such program; an error text when the query fails.
Result<std::optional<std::string>> owning_package(const std::filesystem::path& path,
                                                  const std::filesystem::path& package_query);

}  // namespace halvo::platform::shell
