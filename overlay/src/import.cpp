// Skin import from a folder or a zip archive. Nothing is lost on a failed import: the package is
// written into a staging folder inside "overlays" whose name can never be a skin name, and only
// a complete copy replaces the installed folder, by one rename.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "halvo/overlay/manager.hpp"
#include "halvo/overlay/zip/archive.hpp"
#include "halvo/overlay/zip/error.hpp"
#include "halvo/overlay/zip/names.hpp"
#include "halvo/rt/fd.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/names.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::overlay {

namespace {

using Manifest = rt::Result<OverlayManifest>;

constexpr std::uint64_t MAX_ENTRIES = 10000;
constexpr std::uint64_t MAX_ENTRY_BYTES = std::uint64_t{64} << 20;
constexpr std::uint64_t MAX_TOTAL_BYTES = std::uint64_t{256} << 20;
constexpr std::size_t COPY_BUFFER = 64 * 1024;
constexpr const char* MANIFEST_NAME = "manifest.json";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Puts the staged files and folders on disk before they replace the old skin, so that a crash
// right after the swap cannot leave empty files in place of a skin that was whole. One flush
// of the file system holding the staging folder does it for every file at once.
void flush_tree(const fs::path& root) {
  if (const rt::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)); fd) ::syncfs(fd.get());
}

// The staging folder: ".import:" plus a unique suffix; the ":" fails `is_valid_overlay_name`,
// so the catalogue never lists it and no page lookup reaches it. Removed unless installed.
class Staging {
 public:
  static std::optional<Staging> create(const fs::path& overlays, std::string& error) {
    std::string tmpl = (overlays / ".import:XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = errno_text(errno);
      return std::nullopt;
    }
    return Staging(fs::path(tmpl));
  }
  Staging(Staging&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Flushes the staged files, then puts them in place of `dest` in one step. On success the
  // old content is gone and nothing is left to clean up.
  rt::Status install(const fs::path& dest, const std::string& create_error_prefix) {
    flush_tree(path_);
    std::error_code ec;
    const bool replacing = fs::symlink_status(dest, ec).type() != fs::file_type::not_found;
    if (!replacing) {
      if (::rename(path_.c_str(), dest.c_str()) != 0)
        return rt::Status::failure(create_error_prefix + errno_text(errno));
      path_.clear();
      return {};
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      if (err != EINVAL && err != ENOSYS) return rt::Status::failure("Failed to remove existing overlay: " + errno_text(err));
      return replace_without_exchange(dest);
    }
    // The staging path now holds the old skin; the destructor removes it.
    return {};
  }

 private:
  explicit Staging(fs::path p) : path_(std::move(p)) {}

  // For file systems without an atomic exchange: move the old skin aside, move the new one in,
  // and put the old one back if that fails.
  rt::Status replace_without_exchange(const fs::path& dest) {
    std::string aside = (dest.parent_path() / ".replaced:XXXXXX").string();
    if (!::mkdtemp(aside.data())) return rt::Status::failure("Failed to remove existing overlay: " + errno_text(errno));
    if (::rename(dest.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      ::rmdir(aside.c_str());
      return rt::Status::failure("Failed to remove existing overlay: " + errno_text(err));
    }
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      const int err = errno;
      ::rename(aside.c_str(), dest.c_str());
      return rt::Status::failure("Failed to remove existing overlay: " + errno_text(err));
    }
    path_ = aside;  // removed by the destructor
    return {};
  }

  fs::path path_;
};

// The built-in skin's name in any letter case.
bool names_builtin(std::string_view name) { return rt::iequals_ascii(name, DEFAULT_OVERLAY_NAME); }

rt::Status check_manifest_name(const OverlayManifest& m) {
  // A skin called "default" would shadow the built-in page and could never be deleted.
  if (is_valid_overlay_name(m.name) && !names_builtin(m.name)) return {};
  return rt::Status::failure("Invalid overlay name '" + m.name + "' in manifest.json");
}

// ---------------------------------------------------------------------------------------------
// Folder packages

// Copies regular files and folders; symbolic links and special files inside the package are
// skipped, never followed.
rt::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return rt::Status::failure("Failed to create dir: " + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return rt::Status::failure("Failed to read dir: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return rt::Status::failure("Dir entry error: " + ec.message());
    const fs::path target = destination / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path(), target); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if ((ec = rt::copy_file(it->path(), target)))
        return rt::Status::failure("Failed to copy " + it->path().string() + ": " + ec.message());
    }
  }
  if (ec) return rt::Status::failure("Dir entry error: " + ec.message());
  return {};
}

// Whole file as text, or the system's reason.
std::optional<std::string> read_text(const fs::path& p, std::string& error) {
  auto text = rt::read_file_or_error(p);
  if (!text) {
    error = text.error();
    return std::nullopt;
  }
  if (!rt::is_valid_utf8(text.value())) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return std::move(text).value();
}

// One of the two folders lies inside the other (or they are the same).
bool overlapping(const fs::path& a, const fs::path& b) { return rt::is_inside(a, b) || rt::is_inside(b, a); }

Manifest import_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path manifest_path = folder / MANIFEST_NAME;
  if (!fs::exists(manifest_path, ec)) return Manifest::failure("manifest.json not found in overlay folder");
  std::string error;
  const auto text = read_text(manifest_path, error);
  if (!text) return Manifest::failure("Failed to read manifest: " + error);
  auto manifest = decode_overlay_manifest(*text);
  if (!manifest) return Manifest::failure("Invalid manifest.json: " + manifest.error());
  if (auto r = check_manifest_name(manifest.value()); !r) return Manifest::failure(r.error());
  if (!fs::exists(folder / "overlay.html", ec)) return Manifest::failure("overlay.html not found in overlay folder");

  auto overlays = overlays_dir();
  if (!overlays) return Manifest::failure(overlays.error());
  const fs::path dest = overlays.value() / manifest.value().name;
  const fs::path source = fs::weakly_canonical(folder, ec);
  const fs::path target = fs::weakly_canonical(dest, ec);
  if (overlapping(source, target))
    return Manifest::failure("Cannot import " + folder.string() + ": it overlaps the installed folder " + dest.string());

  auto staging = Staging::create(overlays.value(), error);
  if (!staging) return Manifest::failure("Failed to create dir: " + error);
  if (auto r = copy_dir_recursive(folder, staging->path()); !r) return Manifest::failure(r.error());
  // A manifest reached through a link was skipped by the copy; the skin still needs the text
  // that was read, or the catalogue would never list it.
  const fs::path staged_manifest = staging->path() / MANIFEST_NAME;
  if (fs::symlink_status(staged_manifest, ec).type() == fs::file_type::not_found) {
    if (const auto werr = rt::write_file_atomic(staged_manifest, *text))
      return Manifest::failure("Failed to copy " + manifest_path.string() + ": " + werr.message());
  }
  if (auto r = staging->install(dest, "Failed to create dir: "); !r) return Manifest::failure(r.error());
  return manifest;
}

// ---------------------------------------------------------------------------------------------
// Archive packages

std::string entry_refusal(const zip::Entry& e, const std::string& reason) {
  return "Invalid archive entry name '" + e.name + "': " + reason;
}

// Everything the central directory can tell is checked before the disk changes: every entry
// opens (no encryption, a known method, a sound local header) and every name is safe.
rt::Result<std::vector<zip::EntryPath>> check_entries(const zip::Archive& archive) {
  using Checked = rt::Result<std::vector<zip::EntryPath>>;
  std::vector<zip::EntryPath> paths;
  std::set<std::string> files;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const zip::Entry& e = archive.entry(i);
    try {
      (void)archive.open_entry(i);
    } catch (const zip::Error& err) {
      return Checked::failure(std::string("Archive error: ") + err.what());
    }
    zip::EntryPath p = zip::safe_entry_path(e.name);
    if (p.ok && !e.name_decoded) p = {false, {}, "not valid UTF-8"};
    if (!p.ok) return Checked::failure(entry_refusal(e, p.reason));
    if (!e.is_dir()) {
      if (p.path.empty()) return Checked::failure(entry_refusal(e, "no file name"));
      // A second entry for one path would replace a file already checked (the manifest, say).
      if (!files.insert(p.path).second) return Checked::failure(entry_refusal(e, "a second entry for the same path"));
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

class TotalLimit {
 public:
  void add(std::size_t n) {
    total_ += n;
    if (total_ > MAX_TOTAL_BYTES)
      throw zip::LimitError("the archive grows past the " + zip::describe_size(MAX_TOTAL_BYTES) + " limit for all entries");
  }

 private:
  std::uint64_t total_ = 0;
};

rt::Status write_all(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return rt::Status::failure("Failed to extract: " + errno_text(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Streams one file entry into `target` (shown as `shown` in error texts).
rt::Status extract_file(zip::EntryReader& reader, const fs::path& target, const fs::path& shown, TotalLimit& total,
                          std::vector<unsigned char>& buf) {
  rt::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return rt::Status::failure("Failed to create " + shown.string() + ": " + errno_text(errno));
  rt::Status r;
  try {
    while (const std::size_t n = reader.read(buf)) {
      total.add(n);
      if (r = write_all(fd.get(), buf.data(), n); !r) break;
    }
  } catch (const zip::Error& e) {
    r = rt::Status::failure(std::string("Failed to extract: ") + e.what());
  }
  if (const auto ec = fd.close(); ec && r) r = rt::Status::failure("Failed to extract: " + ec.message());
  return r;
}

// The manifest entry as text for the JSON reader, with every run of white space outside strings
// kept as one blank: white space there means nothing, and a valid manifest padded with
// megabytes of it then costs no memory.
std::string read_manifest_text(zip::EntryReader& reader) {
  std::string out;
  unsigned char buf[16 * 1024];
  bool in_string = false, escaped = false, blank = false;
  while (const std::size_t n = reader.read(buf)) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!blank) out += ' ';
        blank = true;
        continue;
      } else if (c == '"') {
        in_string = true;
      }
      blank = false;
      out += c;
    }
  }
  return out;
}

Manifest import_archive(const fs::path& path) {
  std::error_code ec;
  auto file = zip::FileSource::open(path, ec);
  if (!file) return Manifest::failure("Failed to open: " + ec.message());
  std::optional<zip::Archive> archive;
  try {
    archive = zip::Archive::open(file, zip::Limits{MAX_ENTRIES, MAX_ENTRY_BYTES});
  } catch (const zip::LimitError& e) {
    return Manifest::failure(std::string("Failed to extract: ") + e.what());
  } catch (const zip::Error& e) {
    return Manifest::failure(std::string("Invalid .halvo-overlay archive: ") + e.what());
  }

  const auto index = archive->find(MANIFEST_NAME);
  if (!index) return Manifest::failure("manifest.json not found in overlay archive");
  std::optional<zip::EntryReader> reader;
  try {
    reader.emplace(archive->open_entry(*index));
  } catch (const zip::Error&) {  // encrypted, or a method we cannot read
    return Manifest::failure("manifest.json not found in overlay archive");
  }
  std::string text;
  try {
    text = read_manifest_text(*reader);  // to its end, so the CRC is checked
  } catch (const zip::Error& e) {  // the size limit included: the manifest cannot be read
    return Manifest::failure(std::string("Invalid manifest.json: ") + e.what());
  }
  auto manifest = decode_overlay_manifest(text);
  if (!manifest) return Manifest::failure("Invalid manifest.json: " + manifest.error());
  if (auto r = check_manifest_name(manifest.value()); !r) return Manifest::failure(r.error());
  auto paths = check_entries(*archive);
  if (!paths) return Manifest::failure(paths.error());

  auto overlays = overlays_dir();
  if (!overlays) return Manifest::failure(overlays.error());
  const fs::path dest = overlays.value() / manifest.value().name;
  std::string error;
  auto staging = Staging::create(overlays.value(), error);
  if (!staging) return Manifest::failure("Failed to create overlay dir: " + error);

  TotalLimit total;
  std::vector<unsigned char> buf(COPY_BUFFER);
  // Entries of one folder usually follow each other: its existence is checked once for them.
  fs::path made_folder;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const zip::EntryPath& p = paths.value()[i];
    const fs::path target = staging->path() / p.path;
    if (archive->entry(i).is_dir()) {
      fs::create_directories(target, ec);
      continue;
    }
    if (fs::path folder = target.parent_path(); folder != made_folder) {
      fs::create_directories(folder, ec);
      made_folder = ec ? fs::path() : std::move(folder);
    }
    std::optional<zip::EntryReader> reader;
    try {
      reader.emplace(archive->open_entry(i));
    } catch (const zip::Error& e) {
      return Manifest::failure(std::string("Archive error: ") + e.what());
    }
    if (auto r = extract_file(*reader, target, dest / p.path, total, buf); !r) return Manifest::failure(r.error());
  }
  if (auto r = staging->install(dest, "Failed to create overlay dir: "); !r) return Manifest::failure(r.error());
  return manifest;
}

}  // namespace

rt::Result<OverlayManifest> OverlayManager::import(const std::string& path) {
  std::error_code ec;
  const fs::path p(path);
  if (!fs::exists(p, ec)) return Manifest::failure("File not found");
  if (fs::is_directory(p, ec)) return import_folder(p);
  return import_archive(p);
}

}  // namespace halvo::overlay
