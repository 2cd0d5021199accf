#pragma once
// The format of a saved session file and its remembered choice "export_format.txt".
#include <filesystem>
#include <optional>
#include <string_view>

#include "halvo/rt/files.hpp"

namespace halvo::core {

// The remembered format, in the application-data folder.
inline constexpr rt::AppDataEntry EXPORT_FORMAT_FILE{"export_format.txt", rt::AppDataEntry::Kind::file};

enum class ExportFormat { csv, json };

// "csv" / "json": the JSON form and the file-name extension.
std::string_view to_string(ExportFormat f);

// Lower-cases (no trimming) and accepts exactly "csv" or "json".
std::optional<ExportFormat> parse_export_format(std::string_view text);

// The remembered format: the file's text trimmed and lower-cased; json only for exactly "json",
// csv for anything else, a missing or unreadable file included.
ExportFormat load_export_format(const std::optional<std::filesystem::path>& file);
// Writes "csv" or "json" (no line end) atomically; failures are ignored.
void save_export_format(const std::optional<std::filesystem::path>& file, ExportFormat f);

// EXPORT_FORMAT_FILE in the application-data folder; nullopt when there is none.
std::optional<std::filesystem::path> export_format_path();

}  // namespace halvo::core
