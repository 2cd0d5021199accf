/*
 * Tests the session file layer directly, with no runtime. It covers the CSV row and whole-file
 * text, and the pretty JSON export, checked against a golden text and against the tree it must
 * match byte for byte. It also covers the crash-safe writers, save_session's naming and refusal
 * rules, the newest-first listing, export-target checks and the remembered export format. Most
 * cases start from full_record and edit a few fields, so each expected row differs from the
 * baseline only where an edit applies. Files go into a TempDir, and the listing order depends on
 * creation times that create_after forces apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "halvo/core/session/files.hpp"
#include "halvo/rt/log.hpp"
#include "session_support.hpp"

using namespace halvo;
using namespace halvo::core;
using namespace halvo::core::testing;

namespace {

// Baseline record for the CSV and JSON cases. Its raw_bytes 16 and 72 print as hex 10 and 48,
// which is why unedited rows show "1048". Its raw_rr 790.54 prints in CSV to one decimal as 790.5.
SessionRecord full_record() {
  SessionRecord r;
  r.timestamp = at("2026-03-01T10:15:42.501234500Z");
  r.elapsed_secs = 12.345;
  r.bpm = 72;
  r.sensor_contact = true;
  r.raw_rr = std::vector<double>{812.0, 790.54};
  r.raw_bytes = {16, 72};
  r.stress = 41.2;
  return r;
}

// The file's birth time as the listing sees it, via the listing itself.
rt::SystemTime listed_created(const fs::path& dir, std::string_view name) {
  // Reads the time through list_sessions instead of stat, so comparisons use the same value the
  // listing sorts by. A file missing from the list records a failure and yields a default time.
  for (const auto& f : list_sessions(dir))
    if (fs::path(f.path).filename() == name) return f.created_at;
  ADD_FAILURE() << name << " not listed";
  return {};
}

// Creates `name` so that its creation time is strictly later than `after` (file times have a
// coarse clock, so two quick creations can share one).
void create_after(const fs::path& dir, const std::string& name, rt::SystemTime after) {
  // Deletes and recreates the file until its listed time passes `after`. The large bound only
  // stops a stuck file clock from looping forever. FAIL records a fatal failure and returns from
  // this helper.
  for (int i = 0; i < 1'000'000; ++i) {
    write(dir / name, "x");
    if (listed_created(dir, name) > after) return;
    fs::remove(dir / name);
  }
  FAIL() << "file clock never moved";
}

}  // namespace

TEST(SessionCsv, RowTable) {
  // Captured by reference in the non-finite case below.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(SessionRecord&)> edit;
    const char* row;
  };
  // Columns run: timestamp, elapsed seconds to three decimals, bpm, contact, energy, quoted RR
  // list, hex bytes, then stress, rmssd, sdnn and pnn50 to one decimal, matching the header
  // checked in the next test.
  const std::vector<Case> cases = {
      {"every optional field absent: empty RR quotes and four trailing commas",
       [](SessionRecord& r) {
         r.timestamp = at("2026-03-01T10:15:30Z");
         r.elapsed_secs = 0.0;
         r.sensor_contact = false;
         // With no RR list the field is two quote marks, not empty. Absent energy and metrics are
         // plain empty fields, which leaves four commas after "1048".
         r.raw_rr.reset();
         r.stress.reset();
       },
       R"(2026-03-01T10:15:30+00:00,0.000,72,false,,"",1048,,,,)"},
      {"everything present",
       [](SessionRecord& r) {
         // Fraction digits follow the value across these cases: none for whole seconds, .500 for a
         // half second, six digits for 30.000001 and nine for 30.123456789. Bytes 171 and 12 give
         // "ab0c", 41.26 rounds to 41.3, and 52.14 rounds to 52.1.
         r.timestamp = at("2026-03-01T10:15:30.5Z");
         r.elapsed_secs = 12.5;
         r.energy_expended = 300;
         r.raw_bytes = {171, 12};
         r.stress = 41.26;
         r.rmssd = 38.5;
         r.sdnn = 52.14;
         r.pnn50 = 0.0;
       },
       R"(2026-03-01T10:15:30.500+00:00,12.500,72,true,300,"812.0;790.5",ab0c,41.3,38.5,52.1,0.0)"},
      {"microsecond and nanosecond fractions",
       [](SessionRecord& r) { r.timestamp = at("2026-03-01T10:15:30.000001Z"); },
       R"(2026-03-01T10:15:30.000001+00:00,12.345,72,true,,"812.0;790.5",1048,41.2,,,)"},
      {"nanoseconds", [](SessionRecord& r) { r.timestamp = at("2026-03-01T10:15:30.123456789Z"); },
       R"(2026-03-01T10:15:30.123456789+00:00,12.345,72,true,,"812.0;790.5",1048,41.2,,,)"},
      {"rounding follows the stored binary value, negatives keep their sign",
       [](SessionRecord& r) {
         r.timestamp = at("2026-03-01T10:15:30Z");
         r.elapsed_secs = 1.0005;  // stored just below 1.0005
         // 0.05 is stored slightly above one twentieth, so it rounds up to 0.1. -3.14 keeps its
         // sign as -3.1.
         r.raw_rr = std::vector<double>{0.05};
         r.stress = -3.14;
       },
       R"(2026-03-01T10:15:30+00:00,1.000,72,true,,"0.1",1048,-3.1,,,)"},
      {"non-finite metrics are empty fields",
       [&](SessionRecord& r) {
         // NaN and both infinities print as empty fields, and cleared raw_bytes empties the hex
         // column, leaving five trailing empty fields.
         r.timestamp = at("2026-03-01T10:15:30Z");
         r.stress = nan;
         r.rmssd = std::numeric_limits<double>::infinity();
         r.sdnn = -std::numeric_limits<double>::infinity();
         r.pnn50 = nan;
         r.raw_bytes.clear();
       },
       R"(2026-03-01T10:15:30+00:00,12.345,72,true,,"812.0;790.5",,,,,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline per case keeps one case's edit from leaking into the next.
    auto r = full_record();
    c.edit(r);
    EXPECT_EQ(csv_row(r), c.row);
  }
}

TEST(SessionCsv, WholeFileHeaderAndLineFeeds) {
  // Eleven column names in row order, ended by a bare line feed.
  const std::string header =
      "timestamp,elapsed_secs,bpm,sensor_contact,energy_expended,raw_rr,raw_bytes,stress,rmssd,sdnn,pnn50\n";
  // No records still gives the header line.
  EXPECT_EQ(session_csv({}), header);
  auto text = session_csv({full_record(), full_record()});
  // Every row, the last included, ends in "\n", and no carriage return appears anywhere.
  EXPECT_EQ(text, header + csv_row(full_record()) + "\n" + csv_row(full_record()) + "\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(SessionCsv, HelpersMatchTheirColumns) {
  // RR values get one decimal, so 1000.06 rounds up to 1000.1. Each byte is two lowercase hex
  // digits (0 gives "00", 255 gives "ff"), and no bytes give an empty string.
  std::vector<double> rr{812.0, 790.54, 1000.06};
  EXPECT_EQ(format_rr_values(rr), (std::vector<std::string>{"812.0", "790.5", "1000.1"}));
  std::vector<std::uint8_t> bytes{171, 12, 0, 255};
  EXPECT_EQ(hex_bytes(bytes), "ab0c00ff");
  EXPECT_EQ(hex_bytes({}), "");
}

TEST(SessionJson, GoldenExport) {
  // endTime equals the only record's timestamp, so durationSecs is 42.5012345 − 30 = 12.501 to
  // three decimals. With one record, average, max and min bpm are all 72, and peak and average
  // stress are both 41.2. Unlike the CSV, rawRr keeps 790.54 unrounded, and absent fields appear
  // as null rather than being left out.
  SessionRecorder rec("session_20260301_101530", at("2026-03-01T10:15:30Z"), {full_record()}, false);
  EXPECT_EQ(session_json(rec.records, rec.summary()), R"({
  "summary": {
    "sessionId": "session_20260301_101530",
    "startTime": "2026-03-01T10:15:30Z",
    "endTime": "2026-03-01T10:15:42.501234500Z",
    "durationSecs": 12.501,
    "avgBpm": 72.0,
    "maxBpm": 72,
    "minBpm": 72,
    "peakStress": 41.2,
    "avgStress": 41.2,
    "recordCount": 1
  },
  "records": [
    {
      "timestamp": "2026-03-01T10:15:42.501234500Z",
      "elapsedSecs": 12.345,
      "bpm": 72,
      "sensorContact": true,
      "energyExpended": null,
      "rawRr": [
        812.0,
        790.54
      ],
      "rawBytes": [
        16,
        72
      ],
      "stress": 41.2,
      "rmssd": null,
      "sdnn": null,
      "pnn50": null
    }
  ]
})");
}

// The export is written directly; its bytes are those of the JSON tree it replaced.
TEST(SessionJson, DirectTextIsTheTreeText) {
  // For each labelled session from tricky_sessions, the directly written text must equal the
  // pretty dump of an ordered tree built from record_tree and summary_tree.
  for (const auto& c : tricky_sessions()) {
    SCOPED_TRACE(c.label);
    SessionRecorder rec(c.id, c.start, c.records, false);
    rt::json::Ordered recs = rt::json::Ordered::array();
    for (const auto& r : rec.records) recs.push_back(record_tree<rt::json::Ordered>(r));
    rt::json::Ordered tree = rt::json::Ordered::object();
    tree["summary"] = summary_tree(rec.summary());
    tree["records"] = std::move(recs);
    EXPECT_EQ(session_json(rec.records, rec.summary()), rt::json::dump_pretty(tree));
  }
}

TEST(SessionJson, EmptySessionWritesEmptyRecordArray) {
  // An empty session still writes a records key with an empty array, a zero count and a null
  // peakStress.
  SessionRecorder rec("s", at("2026-03-01T10:15:30Z"), {}, false);
  auto text = session_json(rec.records, rec.summary());
  EXPECT_NE(text.find("\"records\": []\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"recordCount\": 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"peakStress\": null,"), std::string::npos) << text;
}

TEST(SessionWriters, ErrorsAndCrashSafety) {
  TempDir dir;
  // The missing parent folders make creation fail, and the error starts with a fixed prefix.
  auto missing = write_session_csv({}, dir / "no" / "such" / "x.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to create file: ", 0), 0u) << missing.error();

  auto path = dir / "x.json";
  SessionRecorder rec("s", at("2026-03-01T10:15:30Z"), {full_record()}, false);
  ASSERT_TRUE(write_session_json(rec.records, rec.summary(), path));
  const auto before = read(path);
  {
    // While the CrashBeforeRename guard lives, both writers must fail. Afterwards the earlier file
    // is byte-identical and no leftover file sits beside it, which the listing of only x.json
    // checks.
    CrashBeforeRename crash;
    EXPECT_FALSE(write_session_json({}, rec.summary(), path));
    EXPECT_FALSE(write_session_csv({}, path));
  }
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"x.json"});
}

TEST(SaveSession, NamesAndReplacement) {
  TempDir dir;
  auto sessions = dir / "deep" / "sessions";
  rt::LogCapture cap;
  SessionRecorder a("session_20260301_101530", at("2026-03-01T10:15:30Z"), {full_record()}, false);

  // The deep sessions folder does not exist yet. save_session creates it and names the file after
  // the identifier plus the format's extension.
  auto first = save_session(sessions, a, ExportFormat::csv);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (sessions / "session_20260301_101530.csv").string());
  EXPECT_TRUE(cap.contains(rt::LogLevel::info, SESSION_LOG_TARGET, "Session saved to " + *first));
  EXPECT_EQ(read(*first), session_csv(a.records));

  // The same session again replaces its own file.
  a.records.push_back(full_record());
  // Saving the same recorder again returns the same path, and the file now holds both records.
  EXPECT_EQ(save_session(sessions, a, ExportFormat::csv), first);
  EXPECT_EQ(read(*first), session_csv(a.records));

  // Another format gives its own file beside it.
  auto json_path = save_session(sessions, a, ExportFormat::json);
  EXPECT_EQ(json_path, (sessions / "session_20260301_101530.json").string());
  EXPECT_EQ(read(*json_path), session_json(a.records, a.summary()));

  // Other sessions with the same identifier never overwrite it.
  SessionRecorder b("session_20260301_101530", at("2026-03-01T10:15:30Z"), {}, false);
  // A different recorder with the same identifier gets suffix _2, and saving it again keeps _2. A
  // third gets _3, while the first file keeps a's content.
  EXPECT_EQ(save_session(sessions, b, ExportFormat::csv), (sessions / "session_20260301_101530_2.csv").string());
  EXPECT_EQ(save_session(sessions, b, ExportFormat::csv), (sessions / "session_20260301_101530_2.csv").string());
  SessionRecorder c("session_20260301_101530", at("2026-03-01T10:15:30Z"), {}, false);
  EXPECT_EQ(save_session(sessions, c, ExportFormat::csv), (sessions / "session_20260301_101530_3.csv").string());
  EXPECT_EQ(read(*first), session_csv(a.records));

  // A folder or a dangling link in the way counts as taken, too.
  SessionRecorder d("recovered", at("2026-03-01T10:15:30Z"), {}, false);
  // A folder holds recovered.json and a dangling link holds recovered_2.json, so neither name is
  // reused and the save lands on recovered_3.json.
  fs::create_directory(sessions / "recovered.json");
  fs::create_symlink(dir / "nowhere", sessions / "recovered_2.json");
  EXPECT_EQ(save_session(sessions, d, ExportFormat::json), (sessions / "recovered_3.json").string());
}

TEST(SaveSession, IdentifiersThatAreNotPlainFileNamesAreRefused) {
  TempDir dir;
  auto sessions = dir / "sessions";
  // Each identifier must be refused with exactly one warning carrying the auto-save prefix. The
  // list covers empty, dot names, both slash kinds, a colon, a line feed, a NUL (built with an
  // explicit length because a C string would stop there), an absolute path, a space and non-ASCII
  // bytes.
  const std::vector<std::string> bad = {"",    ".",         "..",        "../escape", "a/b",      "a\\b",
                                        "c:d", "x\ny",      std::string("nul\0x", 5), "/abs", "sp ace", "\xc3\xa9t\xc3\xa9"};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    rt::LogCapture cap;
    SessionRecorder r(id, at("2026-03-01T10:15:30Z"), {full_record()}, false);
    EXPECT_FALSE(save_session(sessions, r, ExportFormat::csv));
    ASSERT_EQ(cap.count(rt::LogLevel::warn, SESSION_LOG_TARGET), 1u);
    EXPECT_EQ(cap.texts(SESSION_LOG_TARGET).at(0).rfind("Failed to auto-save session: ", 0), 0u);
  }
  // The sessions folder may be created, but nothing may be written into it or beside it.
  EXPECT_TRUE(dir.names() == std::vector<std::string>{"sessions"});
  EXPECT_TRUE(fs::is_empty(sessions));
  // Dots, dashes, underscores, digits and mixed case pass, and so does "...", although "." and
  // ".." were refused above.
  for (const char* ok : {"session_20260301_101530", "recovered", "a.b-c_D9", "..."}) EXPECT_TRUE(is_plain_session_id(ok)) << ok;
}

TEST(SaveSession, UnwritableFolderIsReportedNotThrown) {
  TempDir dir;
  // A regular file where the folder should be makes creation fail. The result is empty, one
  // warning is logged, and saved_files stays empty.
  write(dir / "sessions", "a file where the folder should be");
  rt::LogCapture cap;
  SessionRecorder r("s", at("2026-03-01T10:15:30Z"), {}, false);
  EXPECT_FALSE(save_session(dir / "sessions", r, ExportFormat::json));
  EXPECT_EQ(cap.count(rt::LogLevel::warn, SESSION_LOG_TARGET), 1u);
  EXPECT_TRUE(r.saved_files.empty());
}

TEST(ListSessions, OnlySessionFilesNewestFirst) {
  TempDir dir;
  // Of these names the test expects only a.csv, b.json and folder.json to be listed. Uppercase or
  // other extensions, a bare ".csv", no extension, a trailing dot, the active recovery file and a
  // name with an invalid byte are all left out.
  write(dir / "c.txt", "c");
  write(dir / "D.CSV", "d");
  write(dir / ".csv", "e");
  write(dir / "noext", "f");
  write(dir / "trailing.", "g");
  write(dir / "active_session.json", "{}");
  write(dir / "\xff.csv", "h");
  write(dir / "a.csv", "aaaa");
  // b.json is created strictly after a.csv so the newest-first order between them is decidable.
  create_after(dir.path(), "b.json", listed_created(dir.path(), "a.csv"));
  fs::create_directory(dir / "folder.json");  // a folder with a matching name is listed too

  auto list = list_sessions(dir.path());
  std::vector<std::string> ids;
  for (const auto& f : list) ids.push_back(f.session_id);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(ids.back(), "a");
  auto a = list.back();
  EXPECT_EQ(a.path, (dir / "a.csv").string());
  EXPECT_EQ(a.format, "csv");
  EXPECT_EQ(a.size_bytes, 4u);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "folder") != ids.end());
  auto b = std::find_if(list.begin(), list.end(), [](const auto& f) { return f.session_id == "b"; });
  ASSERT_NE(b, list.end());
  EXPECT_EQ(b->format, "json");
  EXPECT_GT(b->created_at, a.created_at);
  // folder.json's time is not controlled, so b is only required among the first two entries. The
  // whole list is checked to be non-increasing in time.
  EXPECT_LT(std::distance(list.begin(), b), 2);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].created_at, list[i].created_at);
}

TEST(ListSessions, BirthTimeWinsOverModificationTime) {
  TempDir dir;
  // statx reports in stx_mask whether the file system supplied a birth time. Without one, the
  // order this test checks cannot be observed.
  struct statx sx{};
  write(dir / "probe", "");
  ASSERT_EQ(::statx(AT_FDCWD, (dir / "probe").c_str(), 0, STATX_BTIME, &sx), 0);
  if (!(sx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "this file system keeps no birth time";

  write(dir / "old.csv", "");
  create_after(dir.path(), "new.csv", listed_created(dir.path(), "old.csv"));
  // Touch the older file far into the future: its creation time must still rank it last.
  timespec times[2] = {{0, UTIME_OMIT}, {4'000'000'000, 0}};
  // The first timespec leaves the access time unchanged through UTIME_OMIT, and the second sets
  // the modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.csv").c_str(), times, 0), 0);
  auto list = list_sessions(dir.path());
  ASSERT_EQ(list.size(), 2u);
  // Sorting by modification time would put old first. The listing must rank by creation time
  // instead.
  EXPECT_EQ(list[0].session_id, "new");
  EXPECT_EQ(list[1].session_id, "old");
}

TEST(ListSessions, MissingFolderGivesEmptyList) {
  TempDir dir;
  // A missing folder is an empty list, not an error.
  EXPECT_TRUE(list_sessions(dir / "missing").empty());
}

TEST(ListSessions, JsonForm) {
  // createdAt is printed with milliseconds (.25 s becomes .250), and the keys come out in a fixed
  // order.
  SessionFileInfo f{"session_1", "/x/session_1.csv", "csv", 123, at("2026-03-01T10:15:30.25Z")};
  EXPECT_EQ(rt::json::dump(to_json(f)),
            R"({"sessionId":"session_1","path":"/x/session_1.csv","format":"csv","sizeBytes":123,)"
            R"("createdAt":"2026-03-01T10:15:30.250Z"})");
}

TEST(ExportTarget, OnlyMissingOrRegularFilesAtAbsolutePaths) {
  // Only an absent file or an existing regular file at an absolute path passes. A relative path, a
  // folder, a symlink (even to a regular file), a dangling symlink and a FIFO are refused.
  TempDir dir;
  write(dir / "regular.csv", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "regular.csv", dir / "link.csv");
  fs::create_symlink(dir / "gone", dir / "dangling.csv");
  // A named pipe, readable and writable by the owner only.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {dir / "new.csv", true},   {dir / "regular.csv", true}, {"relative.csv", false}, {dir / "folder", false},
      {dir / "link.csv", false}, {dir / "dangling.csv", false}, {dir / "fifo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto s = check_export_target(c.path);
    EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error());
  }
}

TEST(ExportFormatText, ParseAndRemembered) {
  struct Parse {
    std::string text;
    std::optional<ExportFormat> want;
  };
  // Parsing ignores case but not whitespace: "Csv" and "JSON" parse, while a leading space or a
  // trailing newline gives no format.
  for (const auto& c : std::vector<Parse>{{"csv", ExportFormat::csv},
                                          {"JSON", ExportFormat::json},
                                          {"Csv", ExportFormat::csv},
                                          {" json", std::nullopt},
                                          {"json\n", std::nullopt},
                                          {"xml", std::nullopt},
                                          {"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_export_format(c.text), c.want);
  }

  TempDir dir;
  auto file = dir / "app" / "export_format.txt";
  // Both a missing file and no path at all default to csv.
  EXPECT_EQ(load_export_format(file), ExportFormat::csv) << "missing file";
  EXPECT_EQ(load_export_format(std::nullopt), ExportFormat::csv) << "no application folder";
  struct Load {
    std::string content;
    ExportFormat want;
  };
  fs::create_directories(file.parent_path());
  // Loading, unlike parsing, trims the surroundings, including the non-ASCII bytes around the word
  // in the second case. An inner space, another word or a trailing invalid byte falls back to csv.
  for (const auto& c : std::vector<Load>{{" JSON \n", ExportFormat::json},
                                         {"\xe3\x80\x80json\xc2\xa0", ExportFormat::json},
                                         {"json", ExportFormat::json},
                                         {"csv", ExportFormat::csv},
                                         {"j son", ExportFormat::csv},
                                         {"yaml", ExportFormat::csv},
                                         {"json\xff", ExportFormat::csv}}) {
    SCOPED_TRACE(c.content);
    write(file, c.content);
    EXPECT_EQ(load_export_format(file), c.want);
  }

  // After the folder is removed, saving must recreate it. The file then holds only the lowercase
  // name, with no newline.
  fs::remove_all(file.parent_path());
  save_export_format(file, ExportFormat::json);
  EXPECT_EQ(read(file), "json");
  save_export_format(file, ExportFormat::csv);
  EXPECT_EQ(read(file), "csv");
  save_export_format(std::nullopt, ExportFormat::json);  // nowhere to write: nothing happens
}
