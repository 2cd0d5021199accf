#include "halvo/core/session/export_format.hpp"

#include <string>

#include "halvo/rt/files.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::core {

std::string_view to_string(ExportFormat f) { return f == ExportFormat::json ? "json" : "csv"; }

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  // Only the ASCII letters C, S, V, J, O, N lower-case to the letters of "csv" and "json", so
  // ASCII lower-casing decides exactly as full Unicode lower-casing would.
  auto lower = rt::ascii_lower(text);
  if (lower == "csv") return ExportFormat::csv;
  if (lower == "json") return ExportFormat::json;
  return std::nullopt;
}

ExportFormat load_export_format(const std::optional<std::filesystem::path>& file) {
  if (!file) return ExportFormat::csv;
  auto text = rt::read_file_or_error(*file);
  if (!text || !rt::is_valid_utf8(text.value())) return ExportFormat::csv;
  return rt::ascii_lower(rt::trim_unicode_space(text.value())) == "json" ? ExportFormat::json : ExportFormat::csv;
}

void save_export_format(const std::optional<std::filesystem::path>& file, ExportFormat f) {
  if (!file) return;
  std::error_code ec;
  if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path(), ec);
  (void)rt::write_file_atomic(*file, to_string(f));
}

std::optional<std::filesystem::path> export_format_path() { return rt::app_data_path(EXPORT_FORMAT_FILE); }

}  // namespace halvo::core
