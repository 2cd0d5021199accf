// Which machines get accelerated compositing: the decision from the facts start-up gathers, and
// the override either way.
#include <gtest/gtest.h>

#include "halvo/platform/shell/compositing.hpp"

namespace halvo::platform::shell {
namespace {

// One row of the decision table: a label for failures, the facts given, and the expected
// accelerated and bad_override results.
struct Case {
  const char* what;
  GpuFacts facts;
  bool accelerated;
  bool bad_override;
};

// Baseline machine: no override, a render node, a display with direct rendering and no forced
// software GL.
GpuFacts gpu() { return {std::nullopt, true, true, false}; }
// Takes facts by value, so each case changes its own copy and the baseline stays as it is.
GpuFacts with(GpuFacts f, auto change) {
  change(f);
  return f;
}

// The override is read without regard to case ("ON"); "auto" and an empty value defer to the
// machine; an unknown value sets bad_override and the machine still decides. No display answer at
// all counts as fine, while a known lack of direct rendering turns acceleration off.
TEST(Compositing, DecisionTable) {
  const Case cases[] = {
      {"a GPU on X11 with DRI3", gpu(), true, false},
      {"a GPU on Wayland (no X display)", with(gpu(), [](GpuFacts& f) { f.display_direct = std::nullopt; }), true, false},
      {"no render node: no GPU", with(gpu(), [](GpuFacts& f) { f.render_node = false; }), false, false},
      {"Xvfb: a render node, but the display has no direct rendering",
       with(gpu(), [](GpuFacts& f) { f.display_direct = false; }), false, false},
      {"software GL forced", with(gpu(), [](GpuFacts& f) { f.software_forced = true; }), false, false},
      {"HALVO_GPU=off on a GPU", with(gpu(), [](GpuFacts& f) { f.override_value = "off"; }), false, false},
      {"HALVO_GPU=ON without a GPU", with(GpuFacts{}, [](GpuFacts& f) { f.override_value = "ON"; }), true, false},
      {"HALVO_GPU=auto decides from the machine", with(GpuFacts{}, [](GpuFacts& f) { f.override_value = "auto"; }), false,
       false},
      {"HALVO_GPU empty decides from the machine", with(gpu(), [](GpuFacts& f) { f.override_value = ""; }), true, false},
      {"HALVO_GPU=yes is refused and the machine decides", with(gpu(), [](GpuFacts& f) { f.override_value = "yes"; }), true,
       true},
  };
  for (const Case& c : cases) {
    CompositingChoice got = choose_compositing(c.facts);
    EXPECT_EQ(got.accelerated, c.accelerated) << c.what;
    EXPECT_EQ(got.bad_override, c.bad_override) << c.what;
    // Every choice must carry a reason, since describe() prints it.
    EXPECT_FALSE(got.reason.empty()) << c.what;
  }
}

// The first switch counts only as "1"; the second counts when it names llvmpipe or softpipe, in
// any case, and not for other drivers such as iris.
TEST(Compositing, MesaSoftwareSwitches) {
  EXPECT_FALSE(software_forced(nullptr, nullptr));
  EXPECT_FALSE(software_forced("0", nullptr));
  EXPECT_FALSE(software_forced("", "iris"));
  EXPECT_TRUE(software_forced("1", nullptr));
  EXPECT_TRUE(software_forced(nullptr, "llvmpipe"));
  EXPECT_TRUE(software_forced(nullptr, "Softpipe"));
}

TEST(Compositing, TheLogLineNamesTheChoiceAndItsReason) {
  EXPECT_EQ(describe(choose_compositing(GpuFacts{})),
            "web views: accelerated compositing off (no GPU render node (/dev/dri/renderD*); HALVO_GPU=on|off overrides)");
  EXPECT_EQ(describe(choose_compositing(with(GpuFacts{}, [](GpuFacts& f) { f.override_value = "on"; }))),
            "web views: accelerated compositing on (HALVO_GPU=on; HALVO_GPU=on|off overrides)");
}

}  // namespace
}  // namespace halvo::platform::shell
