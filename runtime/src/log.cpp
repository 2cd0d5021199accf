/*
 * Decides for each level and target whether a log record is printed, and prints it to stderr as
 * one timestamped line. The filter is one process-wide value. It is parsed from HALVO_LOG on first
 * use and replaced by set_log_filter under a shared mutex that log_enabled reads under. While a
 * LogCapture is registered, log_write pushes every record to it before the filter is consulted,
 * under the same output mutex that guards registration.
 */
#include "halvo/rt/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "halvo/rt/time.hpp"
#include "halvo/rt/utf8.hpp"

namespace halvo::rt {
namespace {

// Returns the numeric limit for a level word: 0 turns output off, and 1 to 4 run from error to
// debug, with trace sharing debug's 4. A word that is no level gives -1, which parse treats as a
// target.
int parse_level(std::string_view w) {
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "info") return 3;
  if (w == "debug" || w == "trace") return 4;
  if (w == "off") return 0;
  return -1;
}

struct Global {
  std::shared_mutex m;
  // An unset variable parses as an empty spec, which leaves LogFilter's defaults in place.
  LogFilter filter = LogFilter::parse(std::getenv("HALVO_LOG") ? std::getenv("HALVO_LOG") : "");
  std::mutex out_m;
  LogCapture* capture = nullptr;
};
Global& global() {
  static Global g;
  return g;
}
// Set and cleared only with out_m held; log_write reads it first, so it takes the output mutex for
// capture only while a capture is registered.
std::atomic<bool> g_capture{false};

}  // namespace

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
  }
  return "?";
}

LogFilter LogFilter::parse(std::string_view spec) {
  LogFilter f;
  // Example: "warn,net=debug, db" sets the default to 2, then adds {"net",4} and, since "db" is no
  // level word, {"db",4}. A part like "x=loud" is dropped because its level is unknown.
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim_ascii_space(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      int lv = parse_level(part);
      if (lv >= 0) f.default_level_ = lv;
      else f.directives_.push_back({std::string(part), 4});  // a bare target enables everything for it
    } else {
      int lv = parse_level(trim_ascii_space(part.substr(eq + 1)));
      if (lv >= 0) f.directives_.push_back({std::string(trim_ascii_space(part.substr(0, eq))), lv});
    }
  }
  return f;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  int limit = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    // The longest matching prefix wins, and on equal length the later directive. Matching is by
    // bytes, so "net" also covers "network". With {"net",4} and {"net::tcp",1}, the target
    // "net::tcp::conn" gets limit 1.
    if (target.substr(0, d.prefix.size()) == d.prefix && (!matched || d.prefix.size() >= best)) {
      best = d.prefix.size();
      limit = d.level;
      matched = true;
    }
  }
  return static_cast<int>(level) <= limit;
}

void set_log_filter(LogFilter f) {
  auto& g = global();
  std::unique_lock l(g.m);
  g.filter = std::move(f);
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto& g = global();
  std::shared_lock l(g.m);
  return g.filter.enabled(level, target);
}

namespace detail {
bool capture_active() { return g_capture.load(std::memory_order_relaxed); }
}  // namespace detail

void log_write(LogLevel level, std::string_view target, std::string text) {
  auto& g = global();
  // The flag may be stale, so the pointer is checked again under the lock.
  if (g_capture.load()) {
    std::lock_guard l(g.out_m);
    if (g.capture) g.capture->push({level, std::string(target), text});
  }
  if (!log_enabled(level, target)) return;
  // The line is formatted in full before the lock is taken, so each record reaches stderr in a
  // single fwrite.
  std::string line = fmt::format("{} {:5} {}: {}\n", rfc3339_millis(system_now()), level_name(level), target, text);
  std::lock_guard l(g.out_m);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogCapture::LogCapture() {
  auto& g = global();
  std::lock_guard l(g.out_m);
  g.capture = this;
  g_capture = true;
}
LogCapture::~LogCapture() {
  auto& g = global();
  std::lock_guard l(g.out_m);
  g.capture = nullptr;
  g_capture = false;
}
void LogCapture::push(LogRecord r) {
  std::lock_guard l(m_);
  records_.push_back(std::move(r));
}
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard l(m_);
  return records_;
}
std::vector<std::string> LogCapture::texts(std::string_view target) const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (target.empty() || r.target == target) out.push_back(r.text);
  return out;
}
bool LogCapture::contains(LogLevel level, std::string_view target, std::string_view text) const {
  std::lock_guard l(m_);
  for (const auto& r : records_)
    if (r.level == level && r.target == target && r.text == text) return true;
  return false;
}
std::size_t LogCapture::count(LogLevel level, std::string_view target) const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (const auto& r : records_)
    if (r.level == level && r.target == target) ++n;
  return n;
}
void LogCapture::clear() {
  std::lock_guard l(m_);
  records_.clear();
}

}  // namespace halvo::rt
