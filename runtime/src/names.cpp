/*
 * Checks names and relative paths before they are joined under a folder. Control characters,
 * separators in plain names, absolute paths and ".." parts are refused. join_inside normalizes the
 * path, joins it, then confirms element by element that the result still begins with the folder.
 */
#include "halvo/rt/names.hpp"

#include <algorithm>

namespace halvo::rt {

// Only bytes below 0x20 and 0x7f count, so the bytes of UTF-8 names pass.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos && !has_control_character(name);
}

Result<std::string> relative_path_inside(std::string_view path) {
  if (path.empty()) return fail("empty name");
  if (has_control_character(path)) return fail("control character in name");
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (separator(path.front())) return fail("absolute path");
  std::string out;
  std::size_t start = 0;
  // i runs up to size inclusive so the last part is handled. "a//./b\\c/" becomes "a/b/c", and any
  // ".." part fails the whole path.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !separator(path[i])) continue;
    const std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part == "..") return fail("parent folder part");
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// Compares path elements, not characters, so "/data/xy" is not inside "/data/x".
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

Result<std::filesystem::path> join_inside(const std::filesystem::path& folder, std::string_view path) {
  auto relative = relative_path_inside(path);
  if (!relative) return fail(relative.error());
  std::filesystem::path joined = folder / relative.value();
  if (!is_inside(folder, joined)) return fail("outside the folder");
  return joined;
}

}  // namespace halvo::rt
