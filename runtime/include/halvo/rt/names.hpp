#pragma once
// The one rule for names that come from outside (a URL, an archive, a manifest, a recording)
// and become part of a path: a plain name never leaves the folder it is joined to. Callers
// that allow less add their own checks on top.
#include <filesystem>
#include <string>
#include <string_view>

#include "halvo/rt/result.hpp"

namespace halvo::rt {

// A NUL or another C0 control character, or DEL: bytes that cut or bend a path on its way to
// the system.
bool has_control_character(std::string_view text);

// One file or folder name: not empty, not "." or "..", without "/" and "\", without control
// characters.
bool is_plain_name(std::string_view name);

// A relative path below a folder, "\" read as "/". Refused with the reason "empty name",
// "control character in name", "absolute path" (begins with a separator) or "parent folder
// part" (a ".." part), checked in that order. Empty and "." parts are dropped: the parts joined
// with "/", empty for "." or "./".
Result<std::string> relative_path_inside(std::string_view path);

// `path` is `folder` or lies below it, compared part by part without touching the file system.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// `folder` joined with `relative_path_inside(path)`: refused for the reasons above, or with
// "outside the folder" when the joined path does not lie inside `folder`.
Result<std::filesystem::path> join_inside(const std::filesystem::path& folder, std::string_view path);

}  // namespace halvo::rt
