#pragma once
// The local HTTPS server of tools/testing/tls_server.py, run for one test.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvo/rt/json.hpp"

namespace halvo::platform::http::testing {

// Writes the test CA, the server certificates and a second CA into `dir` (openssl CLI).
void make_test_pki(const std::filesystem::path& dir);

class TlsServer {
 public:
  struct Options {
    std::filesystem::path pki;  // folder of make_test_pki
    std::string cert = "server";  // or "wrong-name"
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
  };
  TlsServer(Options o, std::filesystem::path record_file);
  ~TlsServer();  // SIGTERM, then waits for the process
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // One JSON object per request received so far.
  std::vector<rt::json::Value> requests() const;

 private:
  void stop();
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path record_;
};

}  // namespace halvo::platform::http::testing
