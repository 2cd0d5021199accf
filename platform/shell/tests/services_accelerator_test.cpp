// Accelerator texts as the settings page records them and as people type them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "halvo/platform/shell/services/accelerator.hpp"

namespace halvo::platform::shell {
namespace {

// One accepted input, with the modifier bits and key name the parser must produce and the text()
// it must print back.
struct Good {
  const char* text;
  std::uint8_t modifiers;
  const char* key;
  const char* canonical;
};

TEST(Accelerator, ParsesRecordedAndHandWrittenForms) {
  const Good cases[] = {
      {"CommandOrControl+Shift+Space", CTRL | SHIFT, "Space", "CommandOrControl+Shift+Space"},
      {"CommandOrControl+Alt+KeyD", CTRL | ALT, "KeyD", "CommandOrControl+Alt+KeyD"},
      {"Alt+ArrowUp", ALT, "ArrowUp", "Alt+ArrowUp"},
      {"CommandOrControl+Digit5", CTRL, "Digit5", "CommandOrControl+Digit5"},
      {"Shift+Super+F5", SHIFT | SUPER, "F5", "Shift+Super+F5"},
      {"CommandOrControl+Numpad1", CTRL, "Numpad1", "CommandOrControl+Numpad1"},
      {"Alt+Backquote", ALT, "Backquote", "Alt+Backquote"},
      // Hand-edited spellings map to the same keys.
      {"ctrl+shift+h", CTRL | SHIFT, "KeyH", "CommandOrControl+Shift+KeyH"},
      {"Control+Alt+7", CTRL | ALT, "Digit7", "CommandOrControl+Alt+Digit7"},
      {"CmdOrCtrl+Esc", CTRL, "Escape", "CommandOrControl+Escape"},
      {"Meta+Up", SUPER, "ArrowUp", "Super+ArrowUp"},
      {"Command+Return", SUPER, "Enter", "Super+Enter"},
      {"Option+,", ALT, "Comma", "Alt+Comma"},
      {" Shift + Space ", SHIFT, "Space", "Shift+Space"},
      // Modifier order and repeats do not matter; the canonical text is fixed.
      {"Shift+CommandOrControl+Space", CTRL | SHIFT, "Space", "CommandOrControl+Shift+Space"},
      {"Ctrl+Control+KeyA", CTRL, "KeyA", "CommandOrControl+KeyA"},
      // A lone key is a valid global shortcut.
      {"F13", 0, "F13", "F13"},
  };
  // The cases show that text() prints CommandOrControl before any other modifier and Super after
  // Shift, whatever order was typed, and that repeated modifiers collapse into one bit.
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_accelerator(c.text);
    // ASSERT ends this case on a parse failure, so value() is never read from an error result, and
    // it prints the parser's reason.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().modifiers, c.modifiers);
    EXPECT_EQ(r.value().key, c.key);
    EXPECT_EQ(r.value().text(), c.canonical);
    // The canonical text reads back as the same accelerator.
    auto again = parse_accelerator(r.value().text());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), r.value());
  }
}

// Error texts are compared whole, so their wording is part of what the parser promises. A key
// named where a modifier belongs fails, and so does a modifier key such as ShiftLeft used as the
// key.
TEST(Accelerator, RefusesWithATextThatSaysWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the shortcut is empty"},
      {"   ", "the shortcut is empty"},
      {"CommandOrControl+Shift", "no key after the modifiers"},
      {"CommandOrControl+Shift+", "no key after the modifiers"},
      {"Ctrl++Space", "an empty part between '+' signs"},
      {"Hyper+Space", "unknown modifier 'Hyper'"},
      {"KeyA+KeyB", "'KeyA' is a key, not a modifier; only the last part is a key"},
      {"CommandOrControl+Shift+Spacebar", "unknown key 'Spacebar'"},
      {"Ctrl+Shift+ShiftLeft", "unknown key 'ShiftLeft'"},
      {"Ctrl+F25", "unknown key 'F25'"},
      {"Ctrl+é", "unknown key 'é'"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_accelerator(text);
    ASSERT_FALSE(r.ok());
    // Blank input, a trailing '+' and a missing key each get their own reason, so the check runs
    // on the whole text and not just the last part.
    EXPECT_EQ(r.error(), error);
  }
}

// Walks the whole known-key table. Each code must parse after a modifier and come back unchanged,
// and no two entries may share an evdev code or a US keysym, so every shortcut maps to one
// physical key.
TEST(Accelerator, EveryKnownKeyParsesAndHasItsOwnPhysicalKey) {
  std::set<unsigned> evdev;
  std::set<unsigned long> keysyms;
  for (const KeyInfo& k : known_keys()) {
    SCOPED_TRACE(std::string(k.code));
    auto r = parse_accelerator("Ctrl+" + std::string(k.code));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().key, k.code);
    // set::insert sets .second to false when the value was already present, which flags the
    // duplicate.
    EXPECT_TRUE(evdev.insert(k.evdev).second) << "evdev code used twice";
    EXPECT_TRUE(keysyms.insert(k.us_keysym).second) << "keysym used twice";
  }
}

}  // namespace
}  // namespace halvo::platform::shell
