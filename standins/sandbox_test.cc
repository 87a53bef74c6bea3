// vantor-sandbox's pieces: the option readers refuse what they do not know (a typo must not
// silently run the service without the test CA or with a connection to the real internet), the
// stand-in admin.php names only a single user, and the started stand-ins are what their
// description says: reachable under their real host names with the CA it names, with a web GUI
// certificate valid for the sandbox firewall, and a relay that the control endpoint stops and
// starts.
#include "standins/sandbox.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/testing/must.h"

namespace vantor::standins {
namespace {

using vantor::testing::must;

std::string tempDir() {
  char tmpl[] = "/tmp/vantor-sandbox-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

TEST(SandboxOptions, ServeClientOptions) {
  http::ClientOptions o = must(ServeClientOptions(
      {"--connect-to", "api.example.test:9443=127.0.0.1:5001", "--ca", "/tmp/ca.pem",
       "--connect-to", "accounts.google.com:443=127.0.0.1:5002"}));
  EXPECT_EQ(o.caFile, "/tmp/ca.pem");
  EXPECT_EQ(o.connectTo,
            (std::map<std::string, std::string>{{"accounts.google.com:443", "127.0.0.1:5002"},
                                                {"api.example.test:9443", "127.0.0.1:5001"}}));

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      // A misspelt option must not be dropped: the service would run without the test CA.
      {{"--cafile", "x"}, "unknown option --cafile"},
      {{"--ca"}, "--ca needs a value"},
      // Entries that curl would not read as host:port=address:port.
      {{"--connect-to", "api.example.test=127.0.0.1:1"},
       "--connect-to: expected host:port=address:port, got api.example.test=127.0.0.1:1"},
      {{"--connect-to", "api.example.test:443"},
       "--connect-to: expected host:port=address:port, got api.example.test:443"},
      {{"--connect-to", ":443=127.0.0.1:1"},
       "--connect-to: expected host:port=address:port, got :443=127.0.0.1:1"},
      {{"--connect-to", "a:443=127.0.0.1:x"},
       "--connect-to: expected host:port=address:port, got a:443=127.0.0.1:x"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    Result<http::ClientOptions> r = ServeClientOptions(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SandboxOptions, RootArgs) {
  RootArgs a =
      must(ParseRootArgs({"--webgui-port", "8443", "--webgui-cert", "c.pem", "--webgui-key",
                          "k.pem", "alice:alice@example.test", "dave:dave@example.test:1",
                          "erin:erin@example.test::01/31/2020"}));
  EXPECT_EQ(a.options.port, "8443");
  EXPECT_EQ(a.cert, "c.pem");
  EXPECT_EQ(a.key, "k.pem");
  ASSERT_EQ(a.options.users.size(), 3u);
  EXPECT_EQ(a.options.users[1].disabled, "1");
  EXPECT_EQ(a.options.users[2].expires, "01/31/2020");

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--port", "1"}, "unknown option --port"},
      {{"--webgui-port"}, "--webgui-port needs a value"},
      // A certificate without its key would leave the service unable to answer TLS.
      {{"--webgui-cert", "c.pem"}, "--webgui-cert and --webgui-key go together"},
      // A user without an email cannot be signed in as; extra fields are a typo.
      {{"alice"}, "user alice: expected name:email[:disabled[:expires]]"},
      {{"a:b:c:d:e"}, "user a:b:c:d:e: expected name:email[:disabled[:expires]]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    Result<RootArgs> r = ParseRootArgs(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SandboxRun, AdminScriptNamesOnlyASingleUser) {
  std::string root = tempDir();
  SandboxOptions o;
  o.users = {{"alice", "alice@example.test", "", ""},
             {"bob", "shared@example.test", "", ""},
             {"carol", "Shared@example.test", "", ""}};
  ASSERT_TRUE(MakeOPNsenseRoot(root, o).ok());
  const std::string php = "/usr/local/bin/php",
                    script = "/usr/local/opnsense/scripts/vantor/admin.php";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;  // on success
    bool ok;
  } cases[] = {
      {php, {script, "alice@example.test"}, "{\"name\":\"alice\",\"created\":false}\n", true},
      {php, {script, " ALICE@example.test "}, "{\"name\":\"alice\",\"created\":false}\n", true},
      // Two users share the address: naming either would make the wrong one an administrator.
      {php, {script, "shared@example.test"}, "", false},
      // Nobody has it, and the sandbox creates nobody.
      {php, {script, "nobody@example.test"}, "", false},
      {"service",
       {"vantor", "restart"},
       "vantor: the sandbox has no service command; nothing done\n",
       true},
      // Nothing else is run, let alone a real program.
      {"/bin/sh", {"-c", "true"}, "", false},
      {php, {"/tmp/other.php", "alice@example.test"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    opnsense::RunResult r = SandboxRun(root, c.program, c.args);
    EXPECT_EQ(!r.err.has_value(), c.ok) << (r.err ? r.err->Text() : "");
    if (c.ok) {
      EXPECT_EQ(r.output, c.output);
    }
  }
  ASSERT_TRUE(RemoveAll(root).ok());
}

TEST(Standins, DescriptionMatchesWhatRuns) {
  std::string dir = tempDir();
  {
    std::unique_ptr<Standins> s = must(Standins::Start(dir));
    json::object d = s->Description();
    EXPECT_EQ(must(json::Parse(must(ReadFile(JoinPath(dir, "standins.json"))))), json::value(d));
    for (const char* file : {"ca.pem", "webgui.pem", "webgui-key.pem"})
      EXPECT_TRUE(Exists(JoinPath(dir, file))) << file;

    http::ClientOptions o;
    o.caFile = JoinPath(dir, "ca.pem");
    for (const auto& entry : d["connectTo"].as_object())
      o.connectTo[entry.key()] = std::string(entry.value().as_string());
    std::string relay(d["relay"].as_string());
    std::string api =
        "https://api.example.test:" + std::to_string(d["relayPort"].to_number<int64_t>());
    auto client = http::NewClient(o);
    auto get = [&](const std::string& url) {
      return client->Do(Context(), {"GET", url, {}, ""}, 1 << 20);
    };
    Result<http::ClientResponse> catalogue = get(api + "/v1/providers");
    ASSERT_TRUE(catalogue.ok()) << catalogue.error().Text();
    EXPECT_NE(catalogue->body.find("\"managed_client_id\":\"relay-google-client\""),
              std::string::npos);
    Result<http::ClientResponse> discovery =
        get("https://idp.example.test/.well-known/openid-configuration");
    ASSERT_TRUE(discovery.ok()) << discovery.error().Text();
    EXPECT_EQ(discovery->status, 200);

    // The web GUI's certificate is valid for the sandbox firewall under the same CA.
    http::Certs gui({{JoinPath(dir, "webgui.pem"), JoinPath(dir, "webgui-key.pem")}});
    auto guiServer = must(http::Server::Start(
        "127.0.0.1:0", [](http::ResponseWriter& w, http::Request&) { w.Write("gui"); }, &gui));
    o.connectTo["fw.example.test:443"] = "127.0.0.1:" + std::to_string(guiServer->Port());
    Result<http::ClientResponse> atGUI =
        http::NewClient(o)->Do(Context(), {"GET", "https://fw.example.test/", {}, ""}, 1 << 10);
    ASSERT_TRUE(atGUI.ok()) << atGUI.error().Text();
    EXPECT_EQ(atGUI->body, "gui");

    // The control endpoint stops the relay and starts it again on the same port.
    auto control = http::NewClient({});
    std::string ctl = "http://127.0.0.1:" + std::to_string(d["controlPort"].to_number<int64_t>());
    ASSERT_EQ(must(control->Do(Context(), {"POST", ctl + "/relay/down", {}, ""}, 1024)).status,
              204);
    EXPECT_FALSE(get(api + "/v1/providers").ok());
    ASSERT_EQ(must(control->Do(Context(), {"POST", ctl + "/relay/up", {}, ""}, 1024)).status, 204);
    EXPECT_TRUE(get(relay + "/v1/providers").ok());
    EXPECT_EQ(must(control->Do(Context(), {"GET", ctl + "/relay/down", {}, ""}, 1024)).status, 404);
  }
  ASSERT_TRUE(RemoveAll(dir).ok());
}

}  // namespace
}  // namespace vantor::standins
