/*
 * Tests command dispatch through a FakeApp carrying the application-like grants: page calls are
 * checked against the caller's window and origin, looked up by exact name, have their arguments
 * decoded one key at a time, and only then run a body. Fixture registers commands that count how
 * often a body runs, so a test can show a refused call never reached it. Calls are driven to
 * completion on a manual runtime through block_on, or queued and drained with run_until_idle.
 * Responder, the once-only answer handle, and run_on_main are checked on their own.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "halvo/platform/shell/operations.hpp"
#include "grant_fixture.hpp"
#include "halvo/platform/shell/testing/fake_app.hpp"
#include "halvo/rt/rt.hpp"

using namespace halvo::platform::shell;
namespace shell = halvo::platform::shell;
using halvo::rt::Runtime;
using halvo::rt::Task;
using Json = halvo::rt::json::Value;

namespace halvo::platform::shell {
// In the shell namespace so argument-dependent lookup lets gtest print a Reply in failure
// messages.
void PrintTo(const Reply& r, std::ostream* os) { *os << (r.ok() ? "ok " : "error ") << r.text(); }
}  // namespace halvo::platform::shell

namespace {

// The app's own page in "main", granted every listed operation.
const Caller MAIN_CALLER{"main", "halvo://localhost/index.html"};
// A remote page in "overlay", whose only grant is starting a window drag.
const Caller SKIN_CALLER{"overlay", "http://127.0.0.1:9876/desktop"};

// A dispatcher with a few commands shaped like the program's, counting body runs.
struct Fixture {
  // A manual runtime runs nothing until the test drives it.
  Runtime rt{Runtime::manual()};
  shell::testing::FakeApp app{test_fixture::application_like_context()};
  std::atomic<int> bodies{0};

  Fixture() {
    auto& c = app.ipc().commands();
    // Arguments are read in order, so a call missing "name" fails only after "address" has been
    // read.
    c.add("connect_device", [this](Call call) -> Task<Reply> {
      auto address = call.arg<std::string>("address");
      auto name = call.arg<std::string>("name");
      ++bodies;
      co_return Reply::json(Json(address + "/" + name));
    });
    // Reading uint32 refuses -1, 1.5 and 4294967296 and accepts 0 and 4294967295.
    c.add("set_overlay_size", [this](Call call) -> Task<Reply> {
      auto w = call.arg<std::uint32_t>("width");
      auto h = call.arg<std::uint32_t>("height");
      ++bodies;
      halvo::rt::json::Ordered o;
      o["width"] = w;
      o["height"] = h;
      co_return Reply::json(o);
    });
    c.add("telemetry_track", [this](Call call) -> Task<Reply> {
      auto event = call.arg<std::string>("event");
      // A null "props" counts as absent, so the reply holds "{}".
      auto props = call.optional_arg<Json>("props");
      ++bodies;
      co_return Reply::json(Json(event + ":" + (props ? halvo::rt::json::dump(*props) : "{}")));
    });
    c.add("telemetry_set_consent", [this](Call call) -> Task<Reply> {
      (void)call.arg<bool>("optIn");
      ++bodies;
      co_return Reply::null();
    });
    // Reads no argument, so any payload, bytes included, reaches its body.
    c.add("get_timer", [this](Call) -> Task<Reply> {
      ++bodies;
      co_return Reply::raw_json(R"({"running":false,"elapsedSecs":0.0})");
    });
    c.add("fails", [this](Call) -> Task<Reply> {
      ++bodies;
      co_return Reply::error("No active session");
    });
    // The thrown text becomes the error reply.
    c.add("throws", [this](Call) -> Task<Reply> {
      ++bodies;
      throw std::runtime_error("Connection failed");
      // Never reached, but a co_return is what makes this lambda a coroutine.
      co_return Reply::null();
    });
  }
  // Defaults to an empty object, the payload a page sends for a call without arguments.
  Reply call(const Caller& who, std::string name, Payload payload = Json::object()) {
    return rt.block_on(app.invoke(who, std::move(name), std::move(payload)));
  }
};

Json parse(const char* text) { return halvo::rt::json::parse_strict(text); }

TEST(Dispatch, NamesMatchExactly) {
  Fixture f;
  // Case, spacing, hyphens and the empty name all miss; none of them runs a body.
  for (const char* name : {"Connect_device", "connect_device ", "connect-device", " get_timer", "GET_TIMER", ""}) {
    Reply r = f.call(MAIN_CALLER, name);
    EXPECT_EQ(r, Reply::error("Command " + std::string(name) + " not found")) << name;
  }
  EXPECT_EQ(f.bodies, 0);
  EXPECT_EQ(f.call(MAIN_CALLER, "get_timer").text(), R"({"running":false,"elapsedSecs":0.0})");
}

struct ArgCase {
  const char* command;
  Payload payload;
  std::string error;  // empty: succeeds
};

class Arguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, AreDecodedByKeyInOrderBeforeTheBodyRuns) {
  const auto& c = GetParam();
  Fixture f;
  Reply r = f.call(MAIN_CALLER, c.command, c.payload);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(f.bodies, 1);
  } else {
    EXPECT_EQ(r, Reply::error(c.error));
    EXPECT_EQ(f.bodies, 0) << "the body must not run";
  }
}

// Extra keys are ignored; an array payload has no keys, so the first key read, address, is
// reported missing; a bytes payload is refused for any key a command reads.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgCase{"connect_device", parse(R"({"address":"AA:BB:CC:DD:EE:FF"})"),
                "invalid args `name` for command `connect_device`: command connect_device missing required key name"},
        ArgCase{"connect_device", parse(R"({"address":"A","name":"H10","extra":1})"), ""},
        ArgCase{"connect_device", parse(R"([1,2])"),
                "invalid args `address` for command `connect_device`: command connect_device missing required key address"},
        ArgCase{"connect_device", parse(R"({"address":7,"name":"x"})"),
                "invalid args `address` for command `connect_device`: invalid type: integer `7`, expected a string"},
        ArgCase{"connect_device", Bytes{1, 2, 3},
                "invalid args `address` for command `connect_device`: command connect_device expected a value for key "
                "address but the IPC call used a bytes payload"},
        ArgCase{"set_overlay_size", parse(R"({"width":-1,"height":"junk"})"),
                "invalid args `width` for command `set_overlay_size`: invalid value: integer `-1` out of range"},
        ArgCase{"set_overlay_size", parse(R"({"width":1.5,"height":1})"),
                "invalid args `width` for command `set_overlay_size`: invalid type: floating point `1.5`, expected an integer"},
        ArgCase{"set_overlay_size", parse(R"({"width":4294967296,"height":1})"),
                "invalid args `width` for command `set_overlay_size`: invalid value: integer `4294967296` out of range"},
        ArgCase{"set_overlay_size", parse(R"({"width":4294967295,"height":0})"), ""},
        ArgCase{"set_overlay_size", parse(R"({"width":0})"),
                "invalid args `height` for command `set_overlay_size`: command set_overlay_size missing required key height"},
        ArgCase{"telemetry_set_consent", parse(R"({"optIn":"true"})"),
                "invalid args `optIn` for command `telemetry_set_consent`: invalid type: string \"true\", expected a boolean"},
        ArgCase{"telemetry_track", parse(R"({"event":"x"})"), ""},
        ArgCase{"telemetry_track", parse(R"({"event":"x","props":null})"), ""},
        ArgCase{"get_timer", parse(R"({"anything":[1,2]})"), ""},
        ArgCase{"get_timer", Bytes{9}, ""}));

TEST(Dispatch, OptionalArgumentsTreatNullAsMissing) {
  Fixture f;
  EXPECT_EQ(f.call(MAIN_CALLER, "telemetry_track", parse(R"({"event":"a","props":null})")).text(), R"("a:{}")");
  EXPECT_EQ(f.call(MAIN_CALLER, "telemetry_track", parse(R"({"event":"a","props":{"k":1}})")).text(), R"("a:{\"k\":1}")");
}

TEST(Dispatch, BodyFailuresReachThePageUnchanged) {
  Fixture f;
  Reply failed = f.call(MAIN_CALLER, "fails");
  EXPECT_EQ(failed, Reply::error("No active session"));
  EXPECT_EQ(failed.json_text(), R"("No active session")");
  // Both a returned error and a thrown exception reach the page with the same text.
  EXPECT_EQ(f.call(MAIN_CALLER, "throws"), Reply::error("Connection failed"));
}

TEST(Dispatch, PagesOfOtherOriginsReachNoCommand) {
  Fixture f;
  EXPECT_EQ(f.call(SKIN_CALLER, "get_timer"), Reply::error("Command get_timer not allowed by ACL"));
  EXPECT_EQ(f.call(Caller{"main", "http://127.0.0.1:9876/widget"}, "get_timer"),
            Reply::error("Command get_timer not allowed by ACL"));
  // Even an unknown name is refused rather than reported missing: nothing is revealed.
  EXPECT_EQ(f.call(SKIN_CALLER, "nope"), Reply::error("Command nope not allowed by ACL"));
  EXPECT_EQ(f.bodies, 0);
}

// A remote grant matches on the caller's origin: the same window on localhost is refused.
// dialog.open is granted but nothing handles it in this app, so it is not found; dialog.save is
// granted to nobody, so it is refused.
TEST(Operations, GrantedOnesRunUngrantedOnesAreRefusedMissingOnesAreNotFound) {
  Fixture f;
  // The drag is one of the shell's own operations: it reaches the calling window.
  ASSERT_TRUE(f.app.create_window(WindowOptions{.label = "overlay"}).ok());
  auto overlay = f.app.fake_window("overlay");
  EXPECT_EQ(f.call(SKIN_CALLER, std::string(op::WINDOW_START_DRAGGING)), Reply::null());
  EXPECT_EQ(f.call(Caller{"overlay", "http://localhost:9876/desktop"}, std::string(op::WINDOW_START_DRAGGING)),
            Reply::error("Command plugin:window.start_dragging not allowed by ACL"));
  EXPECT_EQ(overlay->state().drags, 1);
  EXPECT_EQ(f.call(MAIN_CALLER, std::string(op::DIALOG_OPEN)), Reply::error("Command plugin:dialog.open not found"));
  EXPECT_EQ(f.call(MAIN_CALLER, std::string(op::DIALOG_SAVE)), Reply::error("Command plugin:dialog.save not allowed by ACL"));
  // A command name never reaches the operations and the other way round.
  EXPECT_EQ(f.call(MAIN_CALLER, "plugin:get_timer"), Reply::error("Command plugin:get_timer not allowed by ACL"));
}

// Each call answers into its own oneshot channel, so after the queue is drained one can succeed
// while the other fails.
TEST(Dispatch, BackToBackCallsBothRunAndAnswerOnTheirOwn) {
  Fixture f;
  auto [tx1, rx1] = halvo::rt::Oneshot<Reply>::channel();
  auto [tx2, rx2] = halvo::rt::Oneshot<Reply>::channel();
  auto s1 = std::make_shared<decltype(tx1)>(std::move(tx1));
  auto s2 = std::make_shared<decltype(tx2)>(std::move(tx2));
  f.app.ipc().handle(Call("get_timer", Json::object(), MAIN_CALLER, &f.app), Responder([s1](const Reply& r) { s1->send(r); }),
                     f.rt.executor());
  f.app.ipc().handle(Call("fails", Json::object(), MAIN_CALLER, &f.app), Responder([s2](const Reply& r) { s2->send(r); }),
                     f.rt.executor());
  f.rt.run_until_idle();
  EXPECT_TRUE(rx1.try_recv()->ok());
  EXPECT_FALSE(rx2.try_recv()->ok());
  EXPECT_EQ(f.bodies, 2);
}

// A copy shares the answered state with its original: the first answer is delivered, a later one
// returns false and is dropped.
TEST(Responders, AnswerExactlyOnce) {
  std::vector<Reply> seen;
  {
    Responder r([&](const Reply& x) { seen.push_back(x); });
    Responder copy = r;
    EXPECT_TRUE(r.answer(Reply::null()));
    EXPECT_FALSE(copy.answer(Reply::error("late")));
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Reply::null());

  // Dropped without an answer: the page still hears once, with an error.
  seen.clear();
  { Responder r([&](const Reply& x) { seen.push_back(x); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].ok());
}

// run_on_main returns the callable's value, rethrows its exception to the awaiting caller, and
// also accepts a callable that returns nothing.
TEST(MainThread, RunOnMainHandsBackValuesAndExceptions) {
  Runtime rt(Runtime::manual());
  shell::testing::FakeApp app;
  EXPECT_EQ(rt.block_on(run_on_main(app, [] { return 41 + 1; })), 42);
  EXPECT_THROW(rt.block_on(run_on_main(app, []() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
  rt.block_on(run_on_main(app, [] {}));
}

}  // namespace
