/*
 * Writes recorded sessions to disk as CSV or pretty-printed JSON and lists saved session files.
 * save_session picks a file name from the session id, adding _2, _3 and so on when a name is
 * taken, but it reuses the file it wrote earlier in the same format. It renders all records and
 * writes the whole text atomically. list_sessions keeps the .csv and .json entries other than the
 * active-session file and sorts them newest first. check_export_target vets an absolute path
 * before an export.
 */
#include "halvo/core/session/files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

#include "halvo/core/session/manager.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/log.hpp"
#include "halvo/rt/names.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::core {

namespace fs = std::filesystem;
namespace json = rt::json;

namespace {

// Correctly rounded fixed-point text.
void append_fixed(std::string& out, double v, int digits) {
  // Fits the fixed form of any double with up to three decimals; the largest finite double alone
  // has 309 integer digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  out.append(buf, res.ptr);
}

// Stress and HRV columns: empty when absent or not finite.
void append_metric(std::string& out, const std::optional<double>& v) {
  // The comma is written even when the value is left out, so the column count stays fixed.
  out += ',';
  if (v && std::isfinite(*v)) append_fixed(out, *v, 1);
}

// The writer's error text: a failure to create the temporary file or the folder entry is a
// creation failure, everything later a write failure.
std::string write_failure(std::error_code ec) {
  switch (ec.value()) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EMFILE:
    case ENFILE:
      return "Failed to create file: " + ec.message();
    default:
      return "Write error: " + ec.message();
  }
}

rt::Status write_whole(const fs::path& path, std::string_view text) {
  // write_file_atomic's error code is empty on success.
  if (auto ec = rt::write_file_atomic(path, text)) return rt::Status::failure(write_failure(ec));
  return rt::Status::success();
}

// "name.ext" split at the last point; a leading point alone is no extension.
struct NameParts {
  std::string_view stem;
  std::string_view ext;
};
std::optional<NameParts> split_name(std::string_view name) {
  auto dot = name.rfind('.');
  // No point, or only a leading one such as ".csv", gives no parts, so such names are never
  // listed.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return NameParts{name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<SessionFileInfo> file_info(int dir_fd, const fs::path& dir, std::string_view name) {
  if (!rt::is_valid_utf8(name)) return std::nullopt;
  if (name == ACTIVE_SESSION_FILE) return std::nullopt;
  auto parts = split_name(name);
  if (!parts || (parts->ext != "csv" && parts->ext != "json") || parts->stem.empty()) return std::nullopt;
  // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target; AT_STATX_DONT_SYNC skips
  // forcing fresh attributes from remote file systems.
  struct statx sx{};
  std::string cname(name);
  if (::statx(dir_fd, cname.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_SIZE | STATX_BTIME | STATX_MTIME,
              &sx) != 0)
    return std::nullopt;
  // Birth time when the file system reports it, else modification time.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  SessionFileInfo info;
  info.session_id = std::string(parts->stem);
  info.path = (dir / cname).string();
  info.format = std::string(parts->ext);
  info.size_bytes = sx.stx_size;
  info.created_at = rt::SystemTime(std::chrono::duration_cast<rt::SystemTime::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  return info;
}

// Taken by anything, a dangling link included.
bool name_taken(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

json::Ordered to_json(const SessionFileInfo& f) {
  json::Ordered o = json::Ordered::object();
  o["sessionId"] = f.session_id;
  o["path"] = f.path;
  o["format"] = f.format;
  o["sizeBytes"] = f.size_bytes;
  o["createdAt"] = rt::rfc3339(f.created_at);
  return o;
}

std::vector<std::string> format_rr_values(std::span<const double> rr) {
  std::vector<std::string> out;
  out.reserve(rr.size());
  for (double v : rr) {
    std::string s;
    append_fixed(s, v, 1);
    out.push_back(std::move(s));
  }
  return out;
}

// Lower-case, two digits per byte: {0x0a, 0xff} gives 0aff.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0xF];
  }
  return out;
}

namespace {
void append_unsigned(std::string& out, unsigned v) {
  char buf[8];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Fields follow session_csv's header. Missing energy or RR values leave their field empty, and RR
// values are quoted and joined by semicolons, e.g. "812.5;790.0".
void append_csv_row(std::string& out, const SessionRecord& r) {
  rt::append_rfc3339_offset(out, r.timestamp);
  out += ',';
  append_fixed(out, r.elapsed_secs, 3);
  out += ',';
  append_unsigned(out, r.bpm);
  out += r.sensor_contact ? ",true," : ",false,";
  if (r.energy_expended) append_unsigned(out, *r.energy_expended);
  out += ",\"";
  if (r.raw_rr) {
    bool first = true;
    for (double v : *r.raw_rr) {
      if (!first) out += ';';
      first = false;
      append_fixed(out, v, 1);
    }
  }
  out += "\",";
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  // Same lower-case hex as hex_bytes, appended in place without a temporary string.
  for (auto b : r.raw_bytes) {
    const char pair[] = {HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0xF]};
    out.append(pair, 2);
  }
  append_metric(out, r.stress);
  append_metric(out, r.rmssd);
  append_metric(out, r.sdnn);
  append_metric(out, r.pnn50);
}
}  // namespace

std::string csv_row(const SessionRecord& r) {
  std::string out;
  append_csv_row(out, r);
  return out;
}

std::string session_csv(const std::vector<SessionRecord>& records) {
  constexpr std::string_view header =
      "timestamp,elapsed_secs,bpm,sensor_contact,energy_expended,raw_rr,raw_bytes,stress,rmssd,sdnn,pnn50";
  std::string out;
  out.reserve(header.size() + 1 + records.size() * 128);
  out += header;
  out += '\n';
  for (const auto& r : records) {
    append_csv_row(out, r);
    out += '\n';
  }
  return out;
}

std::string session_json(const std::vector<SessionRecord>& records, const SessionSummary& summary) {
  std::string out;
  out.reserve(1024 + records.size() * 448);  // a record with two intervals takes about 440 bytes
  json::Writer w(out, json::Writer::pretty);
  w.begin_object();
  w.key("summary");
  write_json(w, summary);
  w.key("records");
  w.begin_array();
  for (const auto& r : records) write_json(w, r);
  w.end_array();
  w.end_object();
  return out;
}

rt::Status write_session_csv(const std::vector<SessionRecord>& records, const fs::path& path) {
  return write_whole(path, session_csv(records));
}

rt::Status write_session_json(const std::vector<SessionRecord>& records, const SessionSummary& summary,
                              const fs::path& path) {
  return write_whole(path, session_json(records, summary));
}

bool is_plain_session_id(std::string_view id) {
  // Only ASCII here: the identifier also ends up in logs and exported file names.
  return rt::is_plain_name(id) && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::optional<std::string> save_session(const fs::path& sessions_dir, SessionRecorder& recorder, ExportFormat format) {
  std::error_code ignored;
  fs::create_directories(sessions_dir, ignored);
  auto summary = recorder.summary();

  auto fail = [](const std::string& error) {
    rt::log_warn(SESSION_LOG_TARGET, "Failed to auto-save session: {}", error);
    return std::optional<std::string>();
  };
  // A refused id is logged with invalid UTF-8 replaced, and nothing is written.
  if (!is_plain_session_id(summary.session_id))
    return fail("session identifier \"" + rt::to_valid_utf8(summary.session_id) + "\" is not a plain file name");

  const std::string ext(to_string(format));
  const auto own = recorder.saved_files.find(format);
  fs::path path;
  // Tries id.ext, then id_2.ext, up to id_10000.ext. The path saved_files holds for this format is
  // reused although it exists, so repeated saves overwrite their own file. Any other existing
  // entry, a dangling link included, is passed over.
  for (int n = 1;; ++n) {
    if (n > 10'000) return fail("no free file name for " + summary.session_id);
    std::string name = n == 1 ? summary.session_id : summary.session_id + "_" + std::to_string(n);
    path = sessions_dir / (name + "." + ext);
    if (own != recorder.saved_files.end() && own->second == path) break;
    if (!name_taken(path)) break;
  }

  auto written = format == ExportFormat::json ? write_session_json(recorder.records, summary, path)
                                              : write_session_csv(recorder.records, path);
  if (!written) return fail(written.error());
  // Recorded only after a successful write, so a failed save never claims a name for the next one.
  recorder.saved_files[format] = path;
  rt::log_info(SESSION_LOG_TARGET, "Session saved to {}", path.string());
  return path.string();
}

std::vector<SessionFileInfo> list_sessions(const fs::path& sessions_dir) {
  std::vector<SessionFileInfo> out;
  DIR* d = ::opendir(sessions_dir.c_str());
  if (!d) return out;
  const int fd = ::dirfd(d);
  // Entries that fail the filters or statx are skipped without notice; a folder that can't be
  // opened yields an empty list.
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (auto info = file_info(fd, sessions_dir, name)) out.push_back(std::move(*info));
  }
  ::closedir(d);
  // stable_sort keeps readdir order among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionFileInfo& a, const SessionFileInfo& b) { return a.created_at > b.created_at; });
  return out;
}

rt::Status check_export_target(const fs::path& path) {
  if (!path.is_absolute()) return rt::Status::failure("Export path must be absolute: " + path.string());
  struct stat st{};
  // A missing file passes, since it will be created. lstat reports a symlink itself, so S_ISREG
  // rejects it. Other lstat errors use write_failure's creation wording.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return rt::Status::success();
    return rt::Status::failure("Failed to create file: " + std::error_code(err, std::generic_category()).message());
  }
  if (!S_ISREG(st.st_mode)) return rt::Status::failure("Refusing to write " + path.string() + ": not a regular file");
  return rt::Status::success();
}

}  // namespace halvo::core
