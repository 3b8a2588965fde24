// File: tests/garage-e2e/requests_e2e_test.cpp
// What clients can make the real `trov-agent serve` hold and keep: a generated file goes out in
// pieces however large it is and however many read it at once, a file that is there but cannot be
// opened is the agent's failure, small JSON endpoints take small bodies only (and clients that
// send a larger one read the refusal), and an artifact target is checked member by member before
// anything of it is kept or logged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/testing/ci.hpp"
#include "tests/agent-cli/process.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/raw_client.hpp"

namespace {

using platform::fs::testing::memory_kib;
using platform::fs::testing::TempDir;
using platform::fs::testing::write_file;
using test_support::AgentOptions;
using test_support::AgentProcess;
using test_support::request;

/// GETs `target` and reads the answer's body to its end without keeping it: its status and the
/// number of body bytes that arrived.
std::pair<unsigned, std::uint64_t> stream_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {0, 0};
  }
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  (void)::write(fd, head.data(), head.size());
  std::string header;
  bool in_body = false;
  std::uint64_t body = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (in_body) {
      body += static_cast<std::uint64_t>(got);
      continue;
    }
    header.append(buffer.data(), static_cast<std::size_t>(got));
    if (const auto end = header.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      body += header.size() - end - 4;
      header.resize(end);
    }
  }
  ::close(fd);
  const unsigned status = header.size() > 12 ? std::stoul(header.substr(9, 3)) : 0;
  return {status, body};
}

class RequestsE2E : public ::testing::Test {
 protected:
  AgentOptions options() {
    return AgentOptions{.root = dir_ / "root",
                        .store = dir_ / "store",
                        .netrc = dir_ / "netrc",
                        .artifact_target = dir_ / "target.json"};
  }
  std::string at(const std::string& rest) const { return "/environment/e2e/" + rest; }

  TempDir dir_;
};

TEST_F(RequestsE2E, AGeneratedFileGoesOutInPiecesToManyClientsAtOnce) {
  AgentOptions o = options();
  // A gibibyte without a gibibyte of disk: the file is sparse, its end written.
  constexpr std::uint64_t size = std::uint64_t{1} << 30;
  const std::string big = o.root + "/target/ip/big/big.vhd";
  write_file(big, "");
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end\n", 4, size - 4), 4);
    ::close(fd);
  }
  write_file(o.root + "/target/ip/small/small.vhd", "entity small is end;\n");
  AgentProcess agent(o);
  ASSERT_NE(agent.port(), 0);

  auto small = request(agent.port(), "GET", at("generated/file?path=target/ip/small/small.vhd"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  EXPECT_EQ(small->header("content-type"), "application/octet-stream");
  EXPECT_EQ(small->body, "entity small is end;\n");

  std::vector<std::pair<unsigned, std::uint64_t>> answers(4);
  std::vector<std::thread> clients;
  for (auto& answer : answers) {
    clients.emplace_back([&answer, &agent, this] {
      answer = stream_get(agent.port(), at("generated/file?path=target/ip/big/big.vhd"));
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& [status, bytes] : answers) {
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(bytes, size);
  }
  // Read whole and copied, four answers took the agent past 8 GiB; in pieces it stays near its
  // idle size.
  const long peak_kib = memory_kib(agent.pid(), "VmHWM");
  EXPECT_LT(peak_kib, 256 * 1024) << "peak resident memory " << peak_kib << " KiB";
}

TEST_F(RequestsE2E, AGeneratedFileThatCannotBeOpenedIsTheAgentsFailure) {
  AgentOptions o = options();
  const std::string held = o.root + "/target/ip/held/held.vhd";
  write_file(held, "entity held is end;\n");
  // This process takes a write lease on the file: the agent (running as root, which may open
  // anything) then finds it there but cannot open it without waiting, as an ordinary user finds
  // a file it may not read. The lease's break notice is not wanted here.
  ::signal(SIGIO, SIG_IGN);
  const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0);
  AgentProcess agent(o);
  ASSERT_NE(agent.port(), 0);
  auto answer = request(agent.port(), "GET", at("generated/file?path=target/ip/held/held.vhd"));
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500u);
  EXPECT_EQ(answer->json()["message"], "Internal Server Error");
  auto refused = agent.wait_for("refusing a generated file");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"],
            "reading " + held + ": Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(refused[0]["path"], "target/ip/held/held.vhd");

  // An absent file is still only absent.
  answer = request(agent.port(), "GET", at("generated/file?path=target/ip/held/gone.vhd"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
}

TEST_F(RequestsE2E, SmallJsonEndpointsTakeSmallBodiesAndManifestsKeepTheirs) {
  AgentProcess agent(options());
  ASSERT_NE(agent.port(), 0);
  // A declared length over the limit is refused before any of the body is sent, a chunked body at
  // its first chunk over it.
  for (const std::string rest : {"artifact-target", "credentials"}) {
    for (const std::string framing :
         {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n11800\r\n"}) {
      test_support::Connection connection(agent.port());
      connection.send("PUT " + at(rest) + " HTTP/1.1\r\nHost: test\r\n" + framing);
      auto answer = connection.read_response();
      ASSERT_TRUE(answer) << rest;
      EXPECT_EQ(answer->status, 400u) << rest;
      EXPECT_EQ(answer->json()["message"], "request body exceeded maximum size of 65536 bytes")
          << rest << " " << framing;
    }
  }
  // So is a body sent to an endpoint that takes none.
  {
    test_support::Connection connection(agent.port());
    connection.send("POST " + at("generated") +
                    " HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n");
    auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
  }
  // A manifest of 100 KiB is read as before.
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i)
    entries.push_back({{"path", "src/file-" + std::to_string(i) + ".vhd"},
                       {"digest", std::string(64, 'a' + i % 6)},
                       {"executable", false}});
  const std::string manifest = nlohmann::json{{"entries", entries}}.dump();
  ASSERT_GT(manifest.size(), 65536u);
  auto plan = request(agent.port(), "POST", at("sync/plan"), manifest);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, 200u) << plan->body;
  EXPECT_EQ(agent.wait_for("request completed", 6).size(), 6u);
}

// Clients that send a body over its endpoint's limit read the refusal, also when they send the
// body without waiting for an answer: curl uploading a file (with "Expect: 100-continue" as it
// chooses, forced off and forced on; with a declared length and chunked) and Python's
// http.client, which sends the header and the body before it reads anything.
TEST_F(RequestsE2E, ClientsSendingABodyOverTheLimitReadTheRefusal) {
  const std::string curl = test_support::on_path("curl");
  const std::string python = "/usr/bin/python3";
  if (curl.empty() || !std::filesystem::exists(python))
    TROV_SKIP_UNLESS_CI("curl or /usr/bin/python3 is not installed");
  AgentOptions o = options();
  AgentProcess agent(o);
  ASSERT_NE(agent.port(), 0);
  // An artifact target of 900 KiB, a long endpoint in an otherwise good target.
  const std::string body_path = dir_ / "big-target.json";
  write_file(body_path, nlohmann::json{{"endpoint", "http://h/" + std::string(900 * 1024, 'a')},
                                       {"region", "garage"},
                                       {"bucket", "vivado-e2e"},
                                       {"access_key_id", "GK31c2f2a4"},
                                       {"secret_access_key", "s3cr3t"}}
                            .dump());
  const std::string message = "request body exceeded maximum size of 65536 bytes";
  // The answer's status on the last line, after its body.
  const auto expect_refusal = [&](const trov_test::RunResult& result, const std::string& name) {
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    std::string out = result.out;
    while (out.ends_with('\n')) out.pop_back();
    const std::size_t last = out.rfind('\n');
    ASSERT_NE(last, std::string::npos) << name << ": " << out;
    EXPECT_EQ(out.substr(last + 1), "400") << name;
    const auto body = nlohmann::json::parse(out.substr(0, last), nullptr, false);
    ASSERT_TRUE(body.is_object()) << name << ": " << out;
    EXPECT_EQ(body.value("message", ""), message) << name << ": " << out;
  };
  // Python's client sends the whole request before it reads; with a small send buffer (as over a
  // network, where little of what is sent is on its way at once) it can finish only when the agent
  // reads what it sends.
  const std::string script =
      "import http.client, socket, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
      "c.connect()\n"
      "if int(sys.argv[4]):\n"
      "    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, int(sys.argv[4]))\n"
      "c.request('PUT', sys.argv[2], body=open(sys.argv[3], 'rb').read(),\n"
      "          headers={'Content-Type': 'application/json'})\n"
      "r = c.getresponse()\n"
      "sys.stdout.write(r.read().decode() + '\\n' + str(r.status) + '\\n')\n";
  for (const std::string rest : {"artifact-target", "credentials"}) {
    const std::string url = agent.url() + at(rest);
    for (const std::string expect : {"", "Expect:", "Expect: 100-continue"}) {
      for (const bool chunked : {false, true}) {
        std::vector<std::string> argv = {curl, "-sS", "-T", body_path, "-w", "\n%{http_code}", url};
        if (!expect.empty()) argv.insert(argv.end(), {"-H", expect});
        if (chunked) argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
        expect_refusal(trov_test::run(argv),
                       "curl to " + rest + " with '" + expect + "'" + (chunked ? ", chunked" : ""));
      }
    }
    for (const std::string send_buffer : {"0", "65536"}) {
      expect_refusal(trov_test::run({python, "-c", script, std::to_string(agent.port()), at(rest),
                                     body_path, send_buffer}),
                     "http.client to " + rest + " with a send buffer of " + send_buffer);
    }
  }
  // Nothing was kept.
  EXPECT_FALSE(std::filesystem::exists(o.artifact_target));
  EXPECT_FALSE(std::filesystem::exists(o.netrc));
}

TEST_F(RequestsE2E, AnArtifactTargetIsCheckedMemberByMemberBeforeAnythingIsKept) {
  AgentOptions o = options();
  AgentProcess agent(o);
  ASSERT_NE(agent.port(), 0);
  const nlohmann::json good = {{"endpoint", "http://127.0.0.1:3900"},
                               {"port", 3900},
                               {"region", "garage"},
                               {"bucket", "vivado-e2e"},
                               {"access_key_id", "GK31c2f2a4"},
                               {"secret_access_key", "s3cr3t"}};
  const std::string control = "the artifact target's {} holds a control character";
  const std::string region =
      "the artifact target's region may hold only ASCII letters, digits, "
      "'-' and '_'";
  const std::string key =
      "the artifact target's access_key_id may hold only ASCII letters, "
      "digits, '-', '_' and '.'";
  const std::string bucket =
      "the artifact target's bucket is not an S3 bucket name: 3 to 63 lower-case letters, "
      "digits, '.' and '-', beginning and ending with a letter or digit, without '..'";
  auto named = [](std::string text, const std::string& member) {
    return text.replace(text.find("{}"), 2, member);
  };
  struct Row {
    std::string member;
    nlohmann::json value;
    std::string message;
  };
  const Row rows[] = {
      {"endpoint", "http://127.0.0.1:3900\r\nX-Injected: 1", named(control, "endpoint")},
      {"endpoint", "http://127.0.0.1:3900/\x7f", named(control, "endpoint")},
      {"endpoint", "http://h/" + std::string(3000, 'a'),
       "the artifact target's endpoint is longer than 2048 bytes"},
      {"endpoint", "", "the artifact target's endpoint is empty"},
      {"region", "garage\r\nX-Injected: 1", named(control, "region")},
      {"region", "garage\xc2\x85", named(control, "region")},
      {"region", "us:east", region},
      {"region", "garage s3", region},
      {"region", std::string(65, 'r'), "the artifact target's region is longer than 64 bytes"},
      {"access_key_id", "GK\nX-Injected: 1", named(control, "access_key_id")},
      {"access_key_id", "GK/2026", key},
      {"access_key_id", "GK,Signature=0", key},
      {"access_key_id", std::string(129, 'k'),
       "the artifact target's access_key_id is longer than 128 bytes"},
      {"secret_access_key", "s3cr3t\x01", named(control, "secret_access_key")},
      {"secret_access_key", std::string(257, 's'),
       "the artifact target's secret_access_key is longer than 256 bytes"},
      {"bucket", "..", bucket},
      {"bucket", "vivado/..", bucket},
      {"bucket", "Vivado-E2E", bucket},
      {"bucket", "ab", bucket},
      {"bucket", std::string(64, 'b'), "the artifact target's bucket is longer than 63 bytes"},
      {"bucket", "a..b", bucket},
      {"bucket", "-vivado", bucket},
      {"bucket", "192.168.5.4", bucket},
      {"bucket", "xn--vivado", bucket},
      {"bucket", "vivado\r\n", named(control, "bucket")},
  };
  for (const Row& row : rows) {
    nlohmann::json target = good;
    target[row.member] = row.value;
    auto answer = request(agent.port(), "PUT", at("artifact-target"), target.dump());
    ASSERT_TRUE(answer) << row.message;
    EXPECT_EQ(answer->status, 400u) << row.member << " " << row.value;
    EXPECT_EQ(answer->json()["message"], row.message) << row.member << " " << row.value;
  }
  // Nothing was kept, announced or logged as a target.
  EXPECT_FALSE(std::filesystem::exists(o.artifact_target));
  auto answer = request(agent.port(), "GET", at("artifact-target"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(agent.wait_for("refusing an artifact target", std::size(rows)).size(), std::size(rows));
  for (const auto& record : agent.records())
    EXPECT_NE(record["msg"], "artifacts now go to a store");

  // An endpoint with user information is kept as given, and logged without it.
  nlohmann::json target = good;
  target["endpoint"] = "http://alice:pa55word@127.0.0.1:3900";
  answer = request(agent.port(), "PUT", at("artifact-target"), target.dump());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204u);
  auto kept = agent.wait_for("artifacts now go to a store");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["endpoint"], "http://127.0.0.1:3900");
  EXPECT_EQ(agent.output().find("pa55word"), std::string::npos);
  answer = request(agent.port(), "GET", at("artifact-target"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json()["endpoint"], "http://alice:pa55word@127.0.0.1:3900");
}

}  // namespace
