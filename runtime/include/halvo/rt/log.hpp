#pragma once
// Levelled log facade. Each record carries a target (a module path text such as
// "halvo_core::ble::manager"). The filter comes from HALVO_LOG: a default level and
// target=level directives separated by commas, prefix match on targets, the longest prefix
// wins ("info,halvo_core::ble=debug"). Unset: errors only. Records go to standard error.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace halvo::rt {

enum class LogLevel { error = 1, warn = 2, info = 3, debug = 4 };

std::string_view level_name(LogLevel l);

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

class LogFilter {
 public:
  // Parses HALVO_LOG syntax; unknown words are ignored. An empty text keeps errors only.
  static LogFilter parse(std::string_view spec);
  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;
    int level;  // 0 = off
  };
  int default_level_ = static_cast<int>(LogLevel::error);
  std::vector<Directive> directives_;
};

// Replaces the process filter (tests; start-up reads HALVO_LOG by itself).
void set_log_filter(LogFilter f);
bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, std::string text);

// While alive, every record (whatever the filter) is also kept here. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  // Texts of the records of one target (all targets when empty), in order.
  std::vector<std::string> texts(std::string_view target = {}) const;
  bool contains(LogLevel level, std::string_view target, std::string_view text) const;
  std::size_t count(LogLevel level, std::string_view target) const;
  void clear();

  void push(LogRecord r);

 private:
  mutable std::mutex m_;
  std::vector<LogRecord> records_;
};

namespace detail {
bool capture_active();
}

template <class... A>
void log(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!detail::capture_active() && !log_enabled(level, target)) return;
  log_write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::error, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::info, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(LogLevel::debug, target, f, std::forward<A>(a)...);
}

}  // namespace halvo::rt
