// The signed updater: version order, minisign verification, and check, download and install
// against a local HTTPS server with a test CA. The signing keys are made here, per run.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>

#include "halvo/platform/shell/os/updater.hpp"
#include "os_harness.hpp"

namespace halvo::platform::shell {
namespace {

namespace fs = std::filesystem;
using svc_test::read_text;
using svc_test::TempDir;
using svc_test::write_text;

// A stand-in for `dpkg-query -S` over the lines the real one prints ("pkg: path", diversions
// too): each path asked prints its lines, and one that no line is about makes status 1, as
// there. Anything but "-S --" first is status 2. It keeps its arguments in "<script>.args".
fs::path stand_in_query(const fs::path& dir, const std::string& lines) {
  const fs::path script = dir / "dpkg-query";
  write_text(script.string() + ".db", lines);
  write_text(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$0.args\"\n"
             "[ \"$1\" = -S ] && [ \"$2\" = -- ] || { echo 'dpkg-query: error: unknown option' >&2; exit 2; }\n"
             "shift 2\n"
             "status=0\n"
             "for p in \"$@\"; do\n"
             "  P=\"$p\" awk 'BEGIN { p = ENVIRON[\"P\"] } { i = index($0, \": \"); if (i && substr($0, i + 2) == p) { print; n++ } }"
             " END { exit (n == 0) }' \"$0.db\" ||\n"
             "    { echo \"dpkg-query: no path found matching pattern $p\" >&2; status=1; }\n"
             "done\n"
             "exit $status\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// A stand-in that answers `out` on standard output, `err` on standard error and exits with `status`.
fs::path canned_query(const fs::path& dir, const std::string& out, const std::string& err, int status) {
  const fs::path script = dir / "canned-query";
  write_text(script.string() + ".out", out);
  write_text(script.string() + ".err", err);
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat \"$0.out\"\ncat \"$0.err\" >&2\nexit " +
                         std::to_string(status) + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair, made for the test.
struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string key_id;

  explicit TestKey(std::string id = "") {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk.data(), sk.data());
    key_id = id.empty() ? std::string(8, '\0') : id;
    if (id.empty()) randombytes_buf(key_id.data(), key_id.size());
  }
  std::string public_file() const {
    return "untrusted comment: minisign public key test\n" +
           b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) + "\n";
  }
  // The context's form: Base64 of the whole public-key file.
  std::string context_key() const { return b64(public_file()); }

  std::string sign_raw(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk.data());
    return sig;
  }
  // A signature file; "ED" signs the BLAKE2b-512 hash (minisign's default), "Ed" the bytes.
  std::string signature_file(std::string_view data, std::string alg = "ED", std::string comment = "timestamp:1 file:halvo") const {
    std::string msg(data);
    if (alg == "ED") {
      std::string h(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(h.data()), h.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      msg = h;
    }
    std::string sig = sign_raw(msg);
    std::string global = sign_raw(sig + comment);
    return "untrusted comment: signature from minisign secret key\n" + b64(alg + key_id + sig) + "\ntrusted comment: " +
           comment + "\n" + b64(global) + "\n";
  }
};

// Each case gives the expected sign of compare_versions(a, b). The cases cover numeric rather than
// text order (0.1.10 above 0.1.9), a leading "v" and build metadata being ignored, and a
// pre-release ranking below its release. Pre-release identifiers compare one by one: a shorter
// list ranks lower, a number ranks below a word, numbers compare by value (2 below 11) and words
// by text (rc above beta). The largest 64-bit component still parses.
TEST(UpdaterVersions, OrderFollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.1.2", "0.1.1", 1},          {"0.2.0", "0.1.9", 1},        {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},         {"0.1.1", "0.1.1", 0},        {"v0.1.1", "0.1.1", 0},
      {"0.1.1+build.7", "0.1.1", 0},  {"0.1.1-rc.1", "0.1.1", -1},  {"0.1.1-alpha", "0.1.1-alpha.1", -1},
      {"0.1.1-alpha.1", "0.1.1-alpha.beta", -1}, {"0.1.1-beta.2", "0.1.1-beta.11", -1},
      {"0.1.1-rc.1", "0.1.1-beta.11", 1}, {"0.1.1-1", "0.1.1-a", -1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    int r = compare_versions(*a, *b);
    // compare_versions only promises a sign, so both results are reduced to -1, 0 or 1 before
    // comparing.
    EXPECT_EQ((r > 0) - (r < 0), c.order);
    // The reverse comparison must give the opposite sign, which catches an order that is not
    // antisymmetric.
    int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order);
  }
  // The rejected forms are: too few or too many core parts, a leading zero in a core part or a
  // numeric pre-release part, a non-numeric part, an empty pre-release, build or identifier, a
  // sign, a leading space, and 18446744073709551616, which is 2^64 and one past the largest 64-bit
  // value.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                          "1.2.-3", " 1.2.3", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
}

TEST(UpdaterSignature, AcceptsOnlyWhatTheKeySigned) {
  TestKey key;
  const std::string file = "the new executable\x00\x01\xff bytes";
  // "ED" signs the BLAKE2b hash and "Ed" signs the bytes themselves, so each accepted form is
  // checked under both algorithms.
  for (const char* alg : {"ED", "Ed"}) {
    SCOPED_TRACE(alg);
    std::string sig = key.signature_file(file, alg);
    // Both the signature file and its Base64 form; the key as file, Base64 file or key line.
    EXPECT_TRUE(verify_minisign(key.context_key(), b64(sig), file).ok()) << verify_minisign(key.context_key(), b64(sig), file).error();
    EXPECT_TRUE(verify_minisign(key.public_file(), sig, file).ok());
    // Drops the untrusted comment line, leaving the bare Base64 key line and its newline.
    std::string key_line = key.public_file().substr(key.public_file().find('\n') + 1);
    EXPECT_TRUE(verify_minisign(key_line, sig, file).ok());
  }

  // other gets its own random identifier, so its signature is refused by identifier before any
  // cryptography runs.
  TestKey other;
  // same_id carries key's identifier, so the identifier check passes and refusal must come from
  // the signature check itself.
  TestKey same_id(key.key_id);  // another key that claims the same identifier
  std::string good = key.signature_file(file);
  // Splits on '\n', keeping only lines that end in one, replaces line `index`, and joins again
  // with a newline after each. In a signature file, 1 is the signature line, 2 the trusted comment
  // and 3 the global signature.
  auto replace_line = [](std::string sig, int index, const std::string& line) {
    std::vector<std::string> ls;
    std::size_t start = 0;
    for (std::size_t i; (i = sig.find('\n', start)) != std::string::npos; start = i + 1) ls.push_back(sig.substr(start, i - start));
    ls[static_cast<std::size_t>(index)] = line;
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  // The second line of the good signature file is Base64 of algorithm (2 bytes), key identifier
  // (8) and signature (64), 74 bytes in all. The 100-byte buffer below holds that with room to
  // spare, and raw_len trims it to what was decoded.
  std::string sig_line = good.substr(good.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  std::string raw_sig(100, '\0');
  size_t raw_len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw_sig.data()), raw_sig.size(), sig_line.data(), sig_line.size(), nullptr,
                    &raw_len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw_sig.resize(raw_len);

  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string data;
    std::string error;
  };
  // Each case changes one thing and expects verify_minisign to name that fault. Only the start of
  // the error is compared, so the verifier may add detail after it.
  const Case cases[] = {
      {"signed by another key", key.context_key(), other.signature_file(file), file,
       "the file was signed with another key"},
      {"another key with the same identifier", key.context_key(), same_id.signature_file(file), file,
       "the signature does not match the file"},
      {"one byte of the file changed", key.context_key(), good, file.substr(0, 5) + "X" + file.substr(6),
       "the signature does not match the file"},
      {"the file cut short", key.context_key(), good, file.substr(0, file.size() - 1), "the signature does not match the file"},
      {"an unknown algorithm", key.context_key(), replace_line(good, 1, b64("Xx" + raw_sig.substr(2))), file,
       "the signature uses an unsupported algorithm"},
      {"the legacy algorithm named for a hashed signature", key.context_key(), replace_line(good, 1, b64("Ed" + raw_sig.substr(2))),
       file, "the signature does not match the file"},
      {"the signature line truncated", key.context_key(), replace_line(good, 1, b64(raw_sig.substr(0, 60))), file,
       "the signature is truncated or malformed"},
      {"the trusted comment changed", key.context_key(), replace_line(good, 2, "trusted comment: timestamp:2 file:halvo"), file,
       "the trusted comment's signature does not match"},
      {"the trusted comment's signature truncated", key.context_key(), replace_line(good, 3, "AAAA"), file,
       "the trusted comment's signature is truncated or malformed"},
      {"a line missing", key.context_key(), good.substr(0, good.rfind('\n', good.size() - 2) + 1), file,
       "the signature is not a minisign signature"},
      {"not Base64 at all", key.context_key(), "%%%", file, "the signature is not a minisign signature"},
      {"an empty signature", key.context_key(), "", file, "the signature is not a minisign signature"},
      {"a broken public key", "bm90IGEga2V5", good, file, "the public key is not a minisign public key"},
  };
  // A case that unexpectedly passes verification stops here, since st.error() would mean nothing
  // for an ok status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = verify_minisign(c.key, c.signature, c.data);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().substr(0, c.error.size()), c.error) << st.error();
  }
}

TEST(UpdaterAnswer, ReadsOurFormatAndRefusesTheRest) {
  // The "extra" member is not part of UpdateInfo and must be ignored rather than refused.
  auto ok = parse_update_answer(
      R"({"version":"0.2.0","notes":"Faster reconnects","pub_date":"2027-01-02T03:04:05Z","url":"https://u.example/h","signature":"c2ln","extra":1})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value(), (UpdateInfo{"0.2.0", "Faster reconnects", "2027-01-02T03:04:05Z", "https://u.example/h", "c2ln"}));
  // A null "notes" and a missing "pub_date" both become empty optionals.
  auto bare = parse_update_answer(R"({"version":"0.2.0","notes":null,"url":"https://u.example/h","signature":"c2ln"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare.value().notes);
  EXPECT_FALSE(bare.value().pub_date);

  // Each body pairs with the start of its expected error. A repeated "version" key counts as
  // invalid JSON rather than letting one value win. The empty-body message continues with the
  // parser's own detail, so only prefixes are compared.
  const std::pair<const char*, const char*> bad[] = {
      {"", "the update answer is not valid JSON: "},
      {"[]", "the update answer is not a JSON object"},
      {R"({"url":"https://x","signature":"s"})", "the update answer has no \"version\""},
      {R"({"version":2,"url":"https://x","signature":"s"})", "\"version\" of the update answer is not a string"},
      {R"({"version":"two","url":"https://x","signature":"s"})", "the update answer holds an invalid version: 'two'"},
      {R"({"version":"0.2.0","url":"http://x","signature":"s"})", "the update's download address is not https: 'http://x'"},
      {R"({"version":"0.2.0","url":"https://x"})", "the update answer has no \"signature\""},
      {R"({"version":"0.2.0","url":"https://x","signature":"s","pub_date":"yesterday"})",
       "\"pub_date\" of the update answer is not an RFC 3339 date-time: 'yesterday'"},
      {R"({"version":"0.2.0","version":"0.3.0","url":"https://x","signature":"s"})", "the update answer is not valid JSON: "},
  };
  for (const auto& [body, error] : bad) {
    SCOPED_TRACE(body);
    auto r = parse_update_answer(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().substr(0, std::strlen(error)), error) << r.error();
  }
}

// The local HTTPS server and an installation to update, per test.
class UpdaterServer : public ::testing::Test {
 protected:
  // One server runs for the whole suite and serves whatever files the tests put under root_, using
  // a certificate from certs_. The directories and the child are raw pointers in static members so
  // they outlive single tests.
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    root_ = new TempDir();
    server_ = new svc_test::Child({"/usr/bin/python3", std::string(HALVO_SOURCE_DIR) + "/tools/testing/updater_server.py",
                                   "--root", root_->path().string(), "--certs", certs_->path().string()});
    // The server prints "port N" once it listens. Nothing can be asked of it before then.
    ASSERT_TRUE(server_->wait_output("port ")) << server_->output();
    std::string out = server_->output();
    // stoi reads the digits after "port " and stops at the first non-digit.
    port_ = std::stoi(out.substr(out.find("port ") + 5));
  }
  // The server is deleted before the directories it serves from and reads its certificates from.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete certs_;
  }

  // Each test gets a fresh installation: one executable holding old_bytes_ with mode 0755.
  // expect_untouched and the install test compare against exactly this.
  void SetUp() override {
    install_dir_ = std::make_unique<TempDir>();
    exe_ = install_dir_->path() / "halvo";
    write_text(exe_, old_bytes_);
    ::chmod(exe_.c_str(), 0755);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The body goes at root/path. A status other than 200 is written beside it as "<path>.status",
  // and for 200 that file is removed so an earlier test's status for the same path does not
  // linger.
  void serve(const std::string& path, const std::string& body, int status = 200) {
    write_text(root_->path() / path, body);
    fs::path st = root_->path() / (path + ".status");
    if (status != 200) write_text(st, std::to_string(status));
    else fs::remove(st);
  }
  // The endpoint holds placeholders that check_url fills in. check_path shows the result for this
  // host: linux, current_arch() and 0.1.1. ca_file makes the test CA trusted. package_query names
  // a program that does not exist, which owning_package treats as "no owner", so installs go
  // ahead.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = base() + "/v1/update/{{target}}-{{arch}}/{{current_version}}";
    c.public_key = key_.context_key();
    c.product_name = "Halvo";
    c.current_version = "0.1.1";
    c.executable = exe_;
    c.ca_file = certs_->path() / "ca.pem";
    c.package_query = query_dir_.path() / "no-dpkg-query";  // not a dpkg system
    return c;
  }
  // An answer offering `version` at base()/file with fixed notes and date. The signature string
  // goes in as given, so check tests can pass any text.
  std::string answer_for(const std::string& version, const std::string& file, const std::string& signature) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2027-01-02T03:04:05Z","url":")" + base() + "/" + file +
           R"(","signature":")" + signature + R"("})";
  }
  std::string check_path() const { return "v1/update/linux-" + std::string(current_arch()) + "/0.1.1"; }
  // The installation is exactly as before and nothing else is in its folder.
  void expect_untouched() {
    EXPECT_EQ(read_text(exe_), old_bytes_);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(install_dir_->path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"halvo"});
  }

  // Shared across the suite; set in SetUpTestSuite and freed in TearDownTestSuite.
  static inline TempDir* certs_ = nullptr;
  static inline TempDir* root_ = nullptr;
  static inline svc_test::Child* server_ = nullptr;
  static inline int port_ = 0;
  // A fresh key pair per test; config() hands its public half to the updater, so only this test's
  // signatures verify.
  TestKey key_;
  // Holds the query scripts a test writes. config() points at a name in it that is never created.
  TempDir query_dir_;
  std::unique_ptr<TempDir> install_dir_;
  fs::path exe_;
  const std::string old_bytes_ = "#!/bin/sh\necho old\n";
};

// check() must GET the filled endpoint and offer only versions strictly newer than 0.1.1.
// 0.1.2-rc.1 is offered, but 0.1.1-rc.9 ranks below the 0.1.1 release and is not. The "c2ln"
// signature is never checked here, since check() does not download.
TEST_F(UpdaterServer, CheckAsksTheFilledEndpointAndOffersOnlyNewerVersions) {
  SignedUpdater u(config());
  EXPECT_EQ(u.check_url(), base() + "/" + check_path());
  struct Case {
    std::string version;
    bool offered;
  };
  const Case cases[] = {{"0.2.0", true}, {"0.1.2-rc.1", true}, {"0.1.1", false}, {"0.1.0", false}, {"0.1.1-rc.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    serve(check_path(), answer_for(c.version, "halvo-new", "c2ln"));
    auto r = u.check();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ(r.value()->version, c.version);
      EXPECT_EQ(r.value()->notes, "n");
      EXPECT_EQ(r.value()->pub_date, "2027-01-02T03:04:05Z");
    }
  }
  // The server's log holds the request line, which shows the filled address was the one fetched.
  EXPECT_NE(server_->output().find("GET /" + check_path()), std::string::npos);

  // A 204 with no body means "no update": an ok result holding no UpdateInfo, not an error.
  serve(check_path(), "", 204);
  auto none = u.check();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none.value());
}

TEST_F(UpdaterServer, CheckFailuresSayWhatWentWrong) {
  serve(check_path(), "oops", 500);
  EXPECT_EQ(SignedUpdater(config()).check().error(), "Update check failed: the server answered 500");
  serve(check_path(), "{", 200);
  // 56 is the length of the expected text, so only that prefix is compared and the parser's detail
  // after it may vary.
  EXPECT_EQ(SignedUpdater(config()).check().error().substr(0, 56), "Update check failed: the update answer is not valid JSON");

  // TLS verification stays on: without the test CA the local server is not trusted.
  serve(check_path(), answer_for("0.2.0", "x", "s"));
  // Without ca_file the test CA is not trusted, so the same request must fail with an error that
  // mentions the certificate.
  UpdaterConfig untrusted = config();
  untrusted.ca_file.reset();
  auto r = SignedUpdater(untrusted).check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();

  struct Case {
    const char* what;
    std::function<void(UpdaterConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no endpoint", [](UpdaterConfig& c) { c.endpoint.clear(); }, "Updates are not configured in this build"},
      {"plain http", [&](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/x"; },
       "The update endpoint is not an https address"},
      {"no key", [](UpdaterConfig& c) { c.public_key.clear(); },
       "The update key of this build is invalid: the public key is not a minisign public key"},
      {"odd running version", [](UpdaterConfig& c) { c.current_version = "dev"; },
       "The running version is not a semantic version: 'dev'"},
  };
  // The server's output grows with each request it logs, so its size serves as a request counter.
  std::size_t requests = server_->output().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterConfig cfg = config();
    c.change(cfg);
    // Each configuration fault must be reported by check() before any request is made.
    EXPECT_EQ(SignedUpdater(cfg).check().error(), c.error);
  }
  // None of them reached the network.
  EXPECT_EQ(server_->output().size(), requests);
}

TEST_F(UpdaterServer, InstallsAVerifiedDownloadInPlace) {
  // A body of about 100 KB gives more than a trivially small download.
  const std::string new_bytes = "#!/bin/sh\necho new\n" + std::string(100000, 'x');
  serve("halvo-new", new_bytes);
  serve(check_path(), answer_for("0.2.0", "halvo-new", b64(key_.signature_file(new_bytes))));
  SignedUpdater u(config());
  auto offered = u.check();
  ASSERT_TRUE(offered.ok() && offered.value()) << offered.error();
  Status st = u.download_and_install(*offered.value());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_text(exe_), new_bytes);
  struct stat s{};
  ASSERT_EQ(::stat(exe_.c_str(), &s), 0);
  // Masking with 07777 drops the file-type bits. The installed file must keep mode 0755.
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  std::vector<std::string> names;
  // No temporary or backup file may remain beside the executable after a successful install.
  for (auto& e : fs::directory_iterator(install_dir_->path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"halvo"});
}

// Every refusal must leave the executable's bytes and its folder exactly as before.
TEST_F(UpdaterServer, RefusesBadSignaturesWithoutWritingAnything) {
  const std::string new_bytes = "#!/bin/sh\necho new\n";
  serve("halvo-new", new_bytes);
  TestKey other;
  std::string good = key_.signature_file(new_bytes);
  // sig_line is the Base64 text of the good file's second line (algorithm, identifier, signature).
  std::string sig_line = good.substr(good.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  // "wrong algorithm" swaps the first two Base64 characters of the signature line, which changes
  // the leading algorithm bytes once decoded. It and "truncated signature" check only the common
  // prefix, since the exact complaint depends on how the damaged text decodes. Every other
  // signature error gets the "Update signature refused: " prefix.
  const Case cases[] = {
      {"wrong key", b64(other.signature_file(new_bytes)), "Update signature refused: the file was signed with another key"},
      {"altered file", b64(key_.signature_file(new_bytes + " ")), "Update signature refused: the signature does not match the file"},
      {"wrong algorithm", b64(good.substr(0, good.find('\n') + 1) + "WH" + sig_line.substr(2) + good.substr(good.find('\n') + 1 + sig_line.size())),
       "Update signature refused: the signature"},
      {"truncated signature", b64(good.substr(0, good.size() / 2)), "Update signature refused: the signature"},
      {"no signature", "", "Update signature refused: the signature is not a minisign signature"},
  };
  SignedUpdater u(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // UpdateInfo is built directly, so download_and_install runs without a prior check().
    UpdateInfo info{"0.2.0", std::nullopt, std::nullopt, base() + "/halvo-new", c.signature};
    Status st = u.download_and_install(info);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().substr(0, c.error.size()), c.error) << st.error();
    expect_untouched();
  }

  // A download that fails or is larger than allowed writes nothing either.
  UpdateInfo missing{"0.2.0", std::nullopt, std::nullopt, base() + "/nothing-here", b64(good)};
  EXPECT_EQ(u.download_and_install(missing).error(), "Update download failed: the server answered 404");
  UpdaterConfig small = config();
  // halvo-new holds 19 bytes, more than the 8 allowed, so the download is refused whole.
  small.max_download_bytes = 8;
  UpdateInfo big{"0.2.0", std::nullopt, std::nullopt, base() + "/halvo-new", b64(good)};
  EXPECT_EQ(SignedUpdater(small).download_and_install(big).error(), "Update download failed: the answer is larger than 8 bytes");
  expect_untouched();
}

TEST_F(UpdaterServer, LeavesInstallationsItDoesNotOwnAlone) {
  const std::string new_bytes = "#!/bin/sh\necho new\n";
  serve("halvo-new", new_bytes);
  UpdateInfo info{"0.2.0", std::nullopt, std::nullopt, base() + "/halvo-new", b64(key_.signature_file(new_bytes))};

  // Installed by dpkg: dpkg-query names the executable's package.
  UpdaterConfig packaged = config();
  // The scripted query prints "halvo:amd64: <exe>", and the package is reported as "halvo",
  // without the architecture qualifier.
  packaged.package_query = stand_in_query(query_dir_.path(), "halvo:amd64: " + exe_.string() + "\n");
  Status st = SignedUpdater(packaged).download_and_install(info);
  EXPECT_EQ(st.error(), "Halvo was installed by the system package manager (package halvo); install updates through the package manager");
  expect_untouched();

  // dpkg-query cannot answer: nothing is replaced on a guess.
  UpdaterConfig unknown = config();
  // Exit status 2 with an error on standard error means the owner cannot be known. The install
  // stops, and the message carries the query's path, " -S failed: " and the error text without its
  // trailing newline.
  unknown.package_query = canned_query(query_dir_.path(), "", "dpkg-query: error: cannot open /var/lib/dpkg/status\n", 2);
  EXPECT_EQ(SignedUpdater(unknown).download_and_install(info).error(),
            "Update install failed: cannot tell whether the system package manager installed " + exe_.string() + ": " +
                unknown.package_query.string() + " -S failed: dpkg-query: error: cannot open /var/lib/dpkg/status");
  expect_untouched();

  // Another user's file.
  if (::geteuid() == 0 && ::chown(exe_.c_str(), 65534, 65534) == 0) {
    Status other = SignedUpdater(config()).download_and_install(info);
    EXPECT_EQ(other.error(), "Update install refused: " + exe_.string() +
                                 " belongs to another user; update it as that user or through the package manager");
    expect_untouched();
  }
}

TEST(UpdaterPackages, FindsTheOwnerAcrossMergedUsr) {
  TempDir dir;
  // The lines cover a plain owner, diversion lines (which name no owner), a line listing two
  // packages, and a path that itself contains ": ". The awk match takes the text after the first
  // ": ", so "weird: /opt/a: b/halvo" answers "/opt/a: b/halvo".
  const fs::path query = stand_in_query(dir.path(),
                                        "halvo:amd64: /usr/bin/halvo\n"
                                        "other: /bin/other\n"
                                        "diversion by dash from: /bin/sh\n"
                                        "diversion by dash to: /bin/sh.distrib\n"
                                        "dash: /bin/sh\n"
                                        "local diversion from: /opt/x/halvo\n"
                                        "local diversion to: /opt/x/halvo.real\n"
                                        "libx:amd64, liby: /usr/share/doc/x\n"
                                        "weird: /opt/a: b/halvo\n");
  // /bin/halvo finds /usr/bin/halvo through its merged-usr twin, and /usr/bin/sh finds dash
  // through /bin/sh. /opt/x/halvo has only diversion lines and so no owner. For "libx:amd64, liby"
  // the first package is named. /usr/bin/halv matches no line exactly, so the query exits 1 and
  // there is no owner.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/usr/bin/halvo", "halvo"},
      {"/bin/halvo", "halvo"},
      {"/usr/bin/other", "other"},
      {"/usr/bin/sh", "dash"},  // the diversion lines name no owner
      {"/opt/x/halvo", std::nullopt},
      {"/opt/x/halvo.real", std::nullopt},
      {"/usr/share/doc/x", "libx"},
      {"/opt/a: b/halvo", "weird"},
      {"/usr/bin/halv", std::nullopt},
  };
  for (const auto& [path, owner] : cases) {
    SCOPED_TRACE(path);
    auto r = owning_package(path, query);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), owner);
  }
  // One query for the path and its twin.
  ASSERT_TRUE(owning_package("/usr/bin/halvo", query).ok());
  // A single query carries the path first and its twin second, after "-S --".
  EXPECT_EQ(read_text(query.string() + ".args"), "-S\n--\n/usr/bin/halvo\n/bin/halvo\n");
}

TEST(UpdaterPackages, AsksForThePathItselfAndSaysWhenItCannotTell) {
  TempDir dir;
  // The pattern characters of a path are matched literally.
  const fs::path listed = canned_query(dir.path(), "", "", 1);
  // The canned query exits 1 with no output, which is "no owner", so only the arguments it
  // recorded matter here.
  ASSERT_TRUE(owning_package("/opt/a*b?[c]\\d/halvo", listed).ok());
  // '*', '?', '[' and the backslash each get a backslash before them, and ']' is left alone, so
  // dpkg-query matches the path literally.
  EXPECT_EQ(read_text(listed.string() + ".args"), "-S\n--\n/opt/a\\*b\\?\\[c]\\\\d/halvo\n");

  struct Case {
    const char* what;
    std::string out, err;
    int status;
    std::optional<std::string> error;  // none: no owner
  };
  // Status 1, a diversion-only answer and a line about another path all mean "no owner". Status 2
  // with an error and a silent status 3 are errors that quote standard error or, failing that, the
  // exit status.
  const Case cases[] = {
      {"no package holds it", "", "dpkg-query: no path found matching pattern /opt/h/halvo\n", 1, std::nullopt},
      {"only a diversion", "local diversion from: /opt/h/halvo\nlocal diversion to: /opt/h/halvo.real\n", "", 0, std::nullopt},
      {"another path's line", "other: /opt/h/halvo2\n", "", 0, std::nullopt},
      {"the database unreadable", "", "dpkg-query: error: cannot open /var/lib/dpkg/status\n", 2,
       " -S failed: dpkg-query: error: cannot open /var/lib/dpkg/status"},
      {"a failure without a word", "", "", 3, " -S failed: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path query = canned_query(dir.path(), c.out, c.err, c.status);
    auto r = owning_package("/opt/h/halvo", query);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The error starts with the query program's path, followed by the case's text.
      EXPECT_EQ(r.error(), query.string() + *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), std::nullopt);
    }
  }

  // No dpkg-query at all: nothing here was installed by dpkg.
  auto none = owning_package("/usr/bin/halvo", dir.path() / "missing");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value(), std::nullopt);
  // A name that dpkg cannot hold is not asked about.
  fs::remove(listed.string() + ".args");
  auto broken = owning_package("/opt/a\nb/halvo", listed);
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken.value(), std::nullopt);
  EXPECT_FALSE(fs::exists(listed.string() + ".args"));
}

// The stand-in's lines are the real program's: dpkg-query names its own package.
TEST(UpdaterPackages, TheRealDpkgQueryNamesItsOwnPackage) {
  // g_find_program_in_path returns a newly allocated string, released with g_free once it is
  // copied into a path.
  gchar* found = g_find_program_in_path("dpkg-query");
  if (!found) GTEST_SKIP() << "no dpkg-query on PATH";
  const fs::path self = found;
  g_free(found);
  // The real dpkg-query is given by its bare name, and its own executable must be reported as
  // owned by the dpkg package.
  auto r = owning_package(self, "dpkg-query");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "dpkg") << self;
}

}  // namespace
}  // namespace halvo::platform::shell
