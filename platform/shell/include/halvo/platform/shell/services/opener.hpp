#pragma once
// Handing things to the desktop: web and mail addresses to their system handler, and a file
// shown selected in the file browser. Nothing goes through a shell: the handlers get an
// argument vector.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // An http, https or mailto address, with the user's default handler; anything else is refused.
  virtual Status open_url(const std::string& url) = 0;
  // Shows `path` selected in the file manager (org.freedesktop.FileManager1); where no file
  // manager answers, opens the folder that holds it. Blocks for the D-Bus call: call it from
  // the blocking pool.
  virtual Status reveal(const std::filesystem::path& path) = 0;
};

// The error text for an address that may not be opened; empty when it may.
std::string refusal_of_url(std::string_view url);

std::unique_ptr<Opener> make_system_opener();

}  // namespace halvo::platform::shell
