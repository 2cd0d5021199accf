#pragma once
// An in-memory transport: records every post and answers from a script.
#include <deque>
#include <string>
#include <vector>

#include "halvo/telemetry/transport.hpp"

namespace halvo::telemetry::testing {

class FakeTransport : public Transport {
 public:
  struct Post {
    std::string url;
    std::string body;
  };
  std::vector<Post> posts;
  std::deque<PostResult> replies;  // answered in order; 200 once empty
  bool hang = false;               // never answers (waits a virtual day)

  rt::Task<PostResult> post_json(std::string url, std::string body) override;
};

}  // namespace halvo::telemetry::testing
