// The stored geometry of the overlay window: the file's forms, its conversions, its lock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "halvo/rt/files.hpp"
#include "halvo/rt/testing.hpp"
#include "overlay/state.hpp"

namespace halvo::desktop::overlay {
namespace {

class StateFile : public ::testing::Test {
 protected:
  // Each test gets its own temporary data folder through XDG_DATA_HOME, and TearDown removes the
  // variable so no later test inherits the folder.
  void SetUp() override { setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_DATA_HOME"); }
  // The path the tests expect the state file to have: halvo/overlay_state.json under the data
  // folder.
  std::filesystem::path file() const { return dir_.path() / "halvo" / "overlay_state.json"; }
  void write(std::string_view text) {
    // The temporary folder starts empty, so the halvo folder is made before the atomic write.
    std::filesystem::create_directories(file().parent_path());
    // A falsy result from write_file_atomic counts as success. A failed ASSERT here returns only
    // from this helper, not from the calling test.
    ASSERT_FALSE(rt::write_file_atomic(file(), text));
  }
  rt::TempDir dir_;
};

// Both forms decode to the same value. Key order is free, unknown keys are ignored and whole
// numbers are read as doubles. A repeated key, a non-number, null, a wrong array length, trailing
// text, a byte-order mark, an out-of-range number, empty text or a bare number all give nullopt.
TEST(OverlayStateText, DecodesTheTwoFormsAndRefusesEverythingElse) {
  const OverlayState def;
  const OverlayState stored{10, 20, 300, 200};
  struct Case {
    const char* text;
    std::optional<OverlayState> want;
  } cases[] = {
      {R"({"width":300,"x":10,"y":20,"height":200,"extra":true})", stored},
      {R"({"x":10.0,"y":20.0,"width":300.0,"height":200.0})", stored},
      {"[10,20,300,200]", stored},
      {" [10, 20, 300, 200] \n", stored},
      {R"({"x":-5.5,"y":1e3,"width":0,"height":0.25})", OverlayState{-5.5, 1000, 0, 0.25}},
      {R"({"x":10,"y":20,"width":300})", std::nullopt},                        // missing key
      {R"({"x":10,"y":20,"width":"300","height":200})", std::nullopt},         // string value
      {R"({"x":10,"y":20,"width":300,"height":null})", std::nullopt},
      {R"({"x":10,"y":20,"width":300,"height":200,"x":11})", std::nullopt},    // repeated key
      {R"({"x":1e400,"y":20,"width":300,"height":200})", std::nullopt},        // beyond a double
      {"[10,20,300]", std::nullopt},
      {"[10,20,300,200,5]", std::nullopt},
      {"[10,20,\"300\",200]", std::nullopt},
      {R"({"x":10,"y":20,"width":300,"height":200} x)", std::nullopt},         // trailing text
      {"\xEF\xBB\xBF[10,20,300,200]", std::nullopt},                            // byte-order mark
      {"", std::nullopt},
      {"150", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_overlay_state(c.text), c.want);
  }
  // The encoder's output always decodes back to the value it came from, checked here for the
  // default.
  EXPECT_EQ(decode_overlay_state(encode_overlay_state(def)), def);
}

TEST(OverlayStateText, EncodesCompactlyWithWholeNumbersAsFloats) {
  // The default geometry is 100, 100, 150, 150. Whole numbers keep a ".0", and 1e21 is written in
  // exponent form.
  EXPECT_EQ(encode_overlay_state({}), R"({"x":100.0,"y":100.0,"width":150.0,"height":150.0})");
  EXPECT_EQ(encode_overlay_state({607.5, -309, 0.1, 1e21}), R"({"x":607.5,"y":-309.0,"width":0.1,"height":1e21})");
}

// Sizes are truncated toward zero and clamped into the uint32 range: 150.9 gives 150, 0.999 gives
// 0, 4294967295.5 gives 4294967295, and NaN, -0.0 and every negative give 0.
TEST(OverlayStateText, SizeConversionSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::uint32_t want;
  } cases[] = {{150.9, 150}, {-5, 0}, {-0.0, 0}, {1e12, 4294967295u}, {nan, 0},
               {inf, 4294967295u}, {-inf, 0}, {4294967295.5, 4294967295u}, {0.999, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The same input goes into width and height, so each case checks both conversions at once.
    EXPECT_EQ(overlay_size_of({0, 0, c.in, c.in}), (OverlaySize{c.want, c.want}));
  }
}

// A missing file, an incomplete object and bytes that are not text each give the default. The last
// write shows that a good file replaces the default.
TEST_F(StateFile, LoadGivesTheDefaultForAMissingOrInvalidFile) {
  EXPECT_EQ(load_overlay_state(), OverlayState{});
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));  // loading creates nothing
  write(R"({"x":10,"y":20,"width":300})");
  EXPECT_EQ(load_overlay_state(), OverlayState{});
  write("\xff\xfe");
  EXPECT_EQ(load_overlay_state(), OverlayState{});
  write("[10,20,300,200]");
  EXPECT_EQ(load_overlay_state(), (OverlayState{10, 20, 300, 200}));
}

// Saving makes the halvo folder itself and writes the compact form with no final line break. Only
// halvo is left at the top of the data folder.
TEST_F(StateFile, SaveCreatesTheFolderAndWritesTheExactText) {
  save_overlay_state({1, 2, 3, 4});
  EXPECT_EQ(rt::read_file(file()), R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"halvo"});
}

TEST_F(StateFile, SaveWithoutAWritableFolderIsIgnored) {
  // The data folder is a file: nothing can be created under it, and nothing is thrown.
  write("x");
  // The data folder now points at a plain file, so halvo/ cannot be made beneath it. The save must
  // return quietly, and the load falls back to the default.
  setenv("XDG_DATA_HOME", file().c_str(), 1);
  save_overlay_state({1, 2, 3, 4});
  EXPECT_EQ(load_overlay_state(), OverlayState{});
}

// With neither XDG_DATA_HOME nor HOME set there is no state path: saving does nothing and loading
// gives the default.
TEST_F(StateFile, WithoutADataFolderNothingIsStored) {
  unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // HOME is copied before unsetenv because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::string saved = home ? home : "";
  unsetenv("HOME");
  EXPECT_FALSE(overlay_state_path());
  save_overlay_state({1, 2, 3, 4});
  EXPECT_EQ(load_overlay_state(), OverlayState{});
  // HOME is restored for later tests. The EXPECTs above do not abort, so this line is always
  // reached.
  if (home) setenv("HOME", saved.c_str(), 1);
}

// Overlapping read-change-writes of different fields must all survive: without the lock one
// writer's load-then-save drops the other's change.
TEST_F(StateFile, OverlappingUpdatesNeverLoseAChange) {
  constexpr int ROUNDS = 200;
  std::thread a([] {
    // Each thread changes only its own field, so a lost update shows up as a missing increment.
    for (int i = 1; i <= ROUNDS; ++i) update_overlay_state([](OverlayState& s) { s.x += 1; });
  });
  std::thread b([] {
    for (int i = 1; i <= ROUNDS; ++i) update_overlay_state([](OverlayState& s) { s.width += 1; });
  });
  a.join();
  b.join();
  OverlayState s = load_overlay_state();
  // Each field ends at its default plus one per round: x is 100 + 200 = 300 and width is 150 + 200
  // = 350.
  EXPECT_EQ(s.x, 100 + ROUNDS);
  EXPECT_EQ(s.width, 150 + ROUNDS);
}

}  // namespace
}  // namespace halvo::desktop::overlay
