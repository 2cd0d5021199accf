/*
 * Implements the test helpers by toggling process-wide state. VirtualTime and FailBeforeRename
 * switch a mode in the timer registry or the file-writing code when constructed and switch it back
 * when destroyed, so an object's lifetime bounds the effect. TempDir makes a unique folder and
 * tears it down.
 */
#include "halvo/rt/testing.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "clock_impl.hpp"
#include "files_seam.hpp"

namespace halvo::rt {

namespace fs = std::filesystem;

VirtualTime::VirtualTime(SystemTime system_start) { detail::TimerRegistry::get().enter_virtual(system_start); }
VirtualTime::~VirtualTime() { detail::TimerRegistry::get().leave_virtual(); }
// Advances by d from the registry's own now(), so successive calls accumulate.
void VirtualTime::advance_clock(Duration d) {
  auto& r = detail::TimerRegistry::get();
  r.advance_to(r.now() + d);
}

FailBeforeRename::FailBeforeRename() { detail::set_fail_before_rename(true); }
FailBeforeRename::~FailBeforeRename() { detail::set_fail_before_rename(false); }

TempDir::TempDir() {
  // mkdtemp rewrites the X's in place with a unique suffix and creates the folder, so the path is
  // read back from the modified buffer.
  std::string tmpl = (fs::temp_directory_path() / "halvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Every step reports into ec rather than throwing, because a destructor must not throw; if the
// walk fails it simply stops and remove_all still tries.
TempDir::~TempDir() {
  std::error_code ec;
  // Each folder gets owner rwx before increment descends into it, so read-only folders a test left
  // behind can still be listed and emptied.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Throws if the folder cannot be listed; sorting makes the result comparable to a fixed vector
// whatever order the directory gives.
std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvo::rt
