/*
 * Records each post before replying, so a hanging post still counts; hanging sleeps a virtual day,
 * then scripted replies pop in order, defaulting to 200.
 */
#include "support/fake_transport.hpp"

#include "halvo/rt/deadline.hpp"

namespace halvo::telemetry::testing {

rt::Task<PostResult> FakeTransport::post_json(std::string url, std::string body) {
  posts.push_back(Post{std::move(url), std::move(body)});
  if (hang) co_await rt::sleep(std::chrono::hours(24));
  if (replies.empty()) co_return PostResult::response(200);
  PostResult r = replies.front();
  replies.pop_front();
  co_return r;
}

}  // namespace halvo::telemetry::testing
