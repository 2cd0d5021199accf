// Atomic writes with a mode and a folder flush, reads that say why they failed, and the file
// descriptor holder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halvo/rt/fd.hpp"
#include "halvo/rt/files.hpp"
#include "halvo/rt/testing.hpp"

namespace {

using namespace halvo::rt;

// Masks to the permission bits, dropping st_mode's file-type bits so results compare against plain
// modes.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets a umask for the scope; the mode option must not depend on it.
struct Umask {
  // umask returns the previous mask, kept so the destructor restores it; the mask is process-wide.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicWrite, ModeIsSetExactlyWhatEverTheUmask) {
  struct Case {
    const char* what;
    std::optional<mode_t> mode;
    bool flush_folder;
    mode_t expected;
  };
  // With umask 027 the default 0644 becomes 0644 & ~027 = 0640; explicit modes, even 0666, are
  // expected exactly.
  const Case cases[] = {
      {"no mode: 0644 less the umask", std::nullopt, false, 0640},
      {"executable", 0755, true, 0755},
      {"private", 0600, false, 0600},
      {"wider than the umask allows", 0666, true, 0666},
  };
  const Umask umask(027);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path f = d / "file";
    // The old file is owner-read-only, yet replacing it works because the new content arrives by
    // renaming a temporary file over it.
    ASSERT_FALSE(write_file_atomic(f, "old", WriteOptions{0400, false}));  // replaced, mode included
    const WriteError e = write_file_atomic(f, "new", WriteOptions{c.mode, c.flush_folder});
    ASSERT_FALSE(e) << e.code.message();
    EXPECT_EQ(read_file(f), "new");
    EXPECT_EQ(mode_of(f), c.expected);
    EXPECT_EQ(d.names(), std::vector<std::string>{"file"});
  }
}

TEST(AtomicWrite, FailureNamesTheStepAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    const char* target;  // inside the temporary folder
    bool crash_before_rename;
    WriteStep step;
    std::errc code;
    std::vector<std::string> names_after;
  };
  // A missing folder fails while creating the temporary file; a non-empty folder as target fails
  // at the rename with EISDIR; the simulated crash reports the rename step with io_error.
  const Case cases[] = {
      {"folder missing", "missing/file", false, WriteStep::create, std::errc::no_such_file_or_directory, {"file", "folder"}},
      {"target is a folder", "folder", false, WriteStep::rename, std::errc::is_a_directory, {"file", "folder"}},
      {"crash before the rename", "file", true, WriteStep::rename, std::errc::io_error, {"file", "folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    ASSERT_FALSE(write_file_atomic(d / "file", "old"));
    fs::create_directory(d / "folder");
    fs::create_directory(d / "folder" / "inner");  // a folder that is not empty
    // The optional arms the fault only for the crash case and lets reset disarm it right after the
    // write, before the short-form write below runs.
    std::optional<FailBeforeRename> crash;
    if (c.crash_before_rename) crash.emplace();
    const WriteError e = write_file_atomic(d / c.target, "new", WriteOptions{0600, true});
    crash.reset();
    EXPECT_TRUE(e);
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.code, std::make_error_code(c.code)) << e.code.message();
    EXPECT_EQ(read_file(d / "file"), "old");
    EXPECT_EQ(d.names(), c.names_after);  // no temporary file left
    // The short form reports the same error.
    EXPECT_EQ(write_file_atomic(d / "missing" / "file", "x"), std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

TEST(ReadFileOrError, TheSystemSaysWhy) {
  TempDir d;
  // Built with an explicit length of 3 so the embedded NUL is kept and reads are checked not to
  // stop at the zero byte.
  ASSERT_FALSE(write_file_atomic(d / "text", std::string("a\0b", 3)));
  ASSERT_FALSE(write_file_atomic(d / "empty", ""));
  std::string big(200 * 1024, 'x');  // more than one read
  big.back() = 'y';
  ASSERT_FALSE(write_file_atomic(d / "big", big));
  fs::create_directory(d / "folder");
  struct Case {
    fs::path path;
    bool ok;
    std::string text_or_error;
  };
  // Errors are compared as the system's message text; the last case uses a regular file as a
  // folder, giving ENOTDIR.
  const Case cases[] = {
      {d / "text", true, std::string("a\0b", 3)},
      {d / "empty", true, ""},
      {d / "big", true, big},
      {d / "missing", false, "No such file or directory"},
      {d / "folder", false, "Is a directory"},
      {d / "text" / "below", false, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto r = read_file_or_error(c.path);
    ASSERT_EQ(r.ok(), c.ok) << r.error();
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.text_or_error);
    // The short form agrees.
    EXPECT_EQ(read_file(c.path), c.ok ? std::optional<std::string>(c.text_or_error) : std::nullopt);
  }
}

TEST(CopyFile, BytesOverWhatWasThereAndNoLinkFollowed) {
  TempDir d;
  std::string big(200 * 1024, 'x');  // more than one read
  big.back() = 'y';
  ASSERT_FALSE(write_file_atomic(d / "big", big));
  ASSERT_FALSE(write_file_atomic(d / "longer", std::string(300 * 1024, 'z')));
  fs::create_symlink(d / "big", d / "link");
  struct Case {
    const char* name;
    fs::path from, to;
    std::string error;  // empty: `to` then holds the bytes of "big"
  };
  // Copying over the 300 KiB file must leave exactly the 200 KiB of big, so any old bytes beyond
  // that must be gone.
  const Case cases[] = {
      {"a new file", d / "big", d / "copy", ""},
      {"over a longer file", d / "big", d / "longer", ""},
      {"from a link", d / "link", d / "from-link", "Too many levels of symbolic links"},
      {"onto a link", d / "big", d / "link", "Too many levels of symbolic links"},
      {"from nothing", d / "missing", d / "none", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code ec = halvo::rt::copy_file(c.from, c.to);
    EXPECT_EQ(ec ? ec.message() : "", c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(c.to), big);
    }
  }
  EXPECT_EQ(read_file(d / "big"), big);  // a refused link target is left as it was
  // A missing source must not create the target.
  EXPECT_FALSE(fs::exists(d / "none"));
}

// F_GETFD returns -1 for a closed descriptor and changes nothing, so it only probes whether fd is
// open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesOnce) {
  TempDir d;
  ASSERT_FALSE(write_file_atomic(d / "f", "x"));
  const auto open_one = [&] { return ::open((d / "f").c_str(), O_RDONLY | O_CLOEXEC); };

  int raw = -1;
  {
    UniqueFd a(open_one());
    raw = a.get();
    ASSERT_TRUE(a);
    UniqueFd b(std::move(a));  // the moved-from holder closes nothing
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  // Leaving the scope destroyed b, which closed raw; a had nothing to close.
  EXPECT_FALSE(is_open(raw));

  UniqueFd c(open_one());
  const int replaced = c.get();
  // The new descriptor is opened while replaced is still open, so it cannot reuse that number;
  // reset then closes replaced.
  c.reset(open_one());
  EXPECT_FALSE(is_open(replaced));
  // release hands back the number without closing it and leaves c empty.
  const int kept = c.release();
  EXPECT_FALSE(c);
  EXPECT_FALSE(c.close());  // nothing held: no error
  EXPECT_TRUE(is_open(kept));
  // A fresh holder adopts kept; its close succeeds and shuts the descriptor.
  UniqueFd d2(kept);
  EXPECT_FALSE(d2.close());
  EXPECT_FALSE(is_open(kept));
  d2 = UniqueFd(open_one());
  EXPECT_TRUE(d2);
}

}  // namespace
