#include "halvo/core/session/export_format.hpp"

#include <array>
#include <string>

#include "halvo/rt/files.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::core {

namespace {

// Only the ASCII letters C, S, V, J, O, N lower-case to the letters of "csv" and "json", so
// ASCII lower-casing decides exactly as full Unicode lower-casing would.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Length of the Unicode white-space character encoded at the front (or back) of `s`, or 0.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 8> kMulti = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::size_t white_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t k = white_prefix(s.substr(s.size() - n));
    if (k == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string_view to_string(ExportFormat f) { return f == ExportFormat::json ? "json" : "csv"; }

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  auto lower = ascii_lower(text);
  if (lower == "csv") return ExportFormat::csv;
  if (lower == "json") return ExportFormat::json;
  return std::nullopt;
}

ExportFormat load_export_format(const std::optional<std::filesystem::path>& file) {
  if (!file) return ExportFormat::csv;
  auto text = rt::read_file_or_error(*file);
  if (!text || !rt::is_valid_utf8(text.value())) return ExportFormat::csv;
  return ascii_lower(trim_unicode(text.value())) == "json" ? ExportFormat::json : ExportFormat::csv;
}

void save_export_format(const std::optional<std::filesystem::path>& file, ExportFormat f) {
  if (!file) return;
  std::error_code ec;
  if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path(), ec);
  (void)rt::write_file_atomic(*file, to_string(f));
}

std::optional<std::filesystem::path> export_format_path() {
  auto dir = rt::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "export_format.txt";
}

}  // namespace halvo::core
