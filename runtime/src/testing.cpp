/*
 * TempDir makes a fresh directory under the system temp folder with mkdtemp and removes it, with
 * all its contents, when destroyed.
 */
#include "halvo/rt/testing.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace halvo::rt {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "halvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Owner permissions are added back to every directory first, so remove_all can enter and empty
// ones a test made read-only. The error_code overloads keep failures from throwing.
TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvo::rt
