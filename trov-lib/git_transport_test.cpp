// File: trov-lib/git_transport_test.cpp
// The credential callback's choice for a table of requests: the pair only for the https host it
// belongs to and only once, a key from the ssh-agent for ssh URLs with a user, else the default.
#include "trov-lib/git_transport.hpp"

#include <git2.h>
#include <gtest/gtest.h>

namespace trov_lib {
namespace {

TEST(CredentialCallback, Table) {
  const Credentials pair{"user", "pw", "localhost"};
  constexpr unsigned kUserPass = GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT;
  constexpr unsigned kSsh = GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERNAME;
  struct Case {
    const char* what;
    std::vector<CredentialRequest> requests;
    std::optional<Credentials> credentials;
    std::vector<int> answers;
  };
  const Case cases[] = {
      {"first request on the pair's host, then the default",
       {{"https://localhost/r.git", std::nullopt, kUserPass},
        {"https://localhost/r.git", std::nullopt, kUserPass}},
       pair,
       {GIT_CREDENTIAL_USERPASS_PLAINTEXT, GIT_CREDENTIAL_DEFAULT}},
      {"another host",
       {{"https://other.example/r.git", std::nullopt, kUserPass}},
       pair,
       {GIT_CREDENTIAL_DEFAULT}},
      {"plain http",
       {{"http://localhost/r.git", std::nullopt, kUserPass}},
       pair,
       {GIT_CREDENTIAL_DEFAULT}},
      {"no pair",
       {{"https://localhost/r.git", std::nullopt, kUserPass}},
       std::nullopt,
       {GIT_CREDENTIAL_DEFAULT}},
      {"ssh with a user",
       {{"ssh://git@h.example/r.git", "git", kSsh}},
       pair,
       {GIT_CREDENTIAL_SSH_KEY}},
      {"ssh without a user",
       {{"ssh://h.example/r.git", std::nullopt, kSsh}},
       pair,
       {GIT_CREDENTIAL_DEFAULT}},
      {"ssh, second request",
       {{"ssh://git@h/r", "git", kSsh}, {"ssh://git@h/r", "git", kSsh}},
       std::nullopt,
       {GIT_CREDENTIAL_SSH_KEY, GIT_CREDENTIAL_DEFAULT}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(credential_answers(c.requests, c.credentials), c.answers) << c.what;
}

}  // namespace
}  // namespace trov_lib
