/*
 * Checks how ParseWith combines defaults, environment and command line, and what it returns when
 * the program should exit instead. Both the environment lookup and the source of the session
 * secret are passed in as functions, so the cases do not depend on the real environment or on
 * random data. A set exitCode means stop, with the text to print in message.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tessaly;

namespace {

// An unset variable reads as the empty string, just like one set to "", so the two cannot be told
// apart. The secret is constant, which lets the defaults be compared exactly.
ParseOutcome parse(std::map<std::string, std::string> env, const std::vector<std::string>& args) {
  return ParseWith([&](const char* name) { return env.count(name) ? env[name] : std::string(); }, args,
                   [] { return std::string(64, 'a'); });
}

}  // namespace

TEST(Config, DefaultsEnvironmentThenOptions) {
  auto none = parse({}, {});
  EXPECT_EQ(none.config.PORT, "3001");
  EXPECT_EQ(none.config.DataDir, "/tmp/tessaly");
  EXPECT_EQ(none.config.OIDCAuthURI, "");
  EXPECT_EQ(none.config.SessionSecret, std::string(64, 'a'));
  EXPECT_FALSE(none.exitCode);

  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // A pointer to member lets one table check a different setting in each row.
    std::string Config::* field;
    std::string want;
  } cases[] = {
      {{{"PORT", ""}}, {}, &Config::PORT, "3001"},
      {{{"PORT", "8080"}}, {}, &Config::PORT, "8080"},
      {{{"PORT", "8080"}}, {"-port", "9090"}, &Config::PORT, "9090"},
      {{{"PORT", "8080"}}, {"--port=7070"}, &Config::PORT, "7070"},
      {{{"DATA_DIR", "/srv"}}, {"-data-dir="}, &Config::DataDir, ""},
      {{{"LAZYCAT_APP_DOMAIN", "app.box"}}, {}, &Config::OIDCRedirectURL, "https://app.box/auth/callback"},
      {{{"LAZYCAT_APP_DOMAIN", "app.box"}, {"OIDC_REDIRECT_URL", "https://x/cb"}},
       {},
       &Config::OIDCRedirectURL,
       "https://x/cb"},
      {{{"LAZYCAT_APP_DOMAIN", "app.box"}},
       {"-oidc-redirect-url", "https://opt/cb"},
       &Config::OIDCRedirectURL,
       "https://opt/cb"},
      {{{"SESSION_SECRET", "s3"}}, {}, &Config::SessionSecret, "s3"},
      {{}, {"-oidc-issuer-uri", "https://issuer"}, &Config::OIDCIssuerURI, "https://issuer"},
      {{}, {"stop", "-port", "1"}, &Config::PORT, "3001"},
      {{}, {"-port", "1", "-", "-port", "2"}, &Config::PORT, "1"},
      {{}, {"-port", "1", "--", "-port", "2"}, &Config::PORT, "1"},
  };
  // An empty variable keeps the default, while an empty option such as "-data-dir=" really clears
  // the value. The first argument that is no option ends the parsing: after "stop", "-" or "--" a
  // later "-port" is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto out = parse(c.env, c.args);
    EXPECT_FALSE(out.exitCode);
    EXPECT_EQ(out.config.*(c.field), c.want);
  }
}

TEST(Config, UsageAndBadCommandLines) {
  auto help = parse({{"SESSION_SECRET", "topsecret"}, {"OIDC_CLIENT_SECRET", "clientsecret"}}, {"-h"});
  ASSERT_TRUE(help.exitCode);
  EXPECT_EQ(*help.exitCode, 0);
  EXPECT_NE(help.message.find("-data-dir string"), std::string::npos);
  EXPECT_NE(help.message.find("HTTP server port (default \"3001\")"), std::string::npos);
  // The usage text shows default values, so secrets taken from the environment must not turn up
  // among them.
  EXPECT_EQ(help.message.find("topsecret"), std::string::npos);
  EXPECT_EQ(help.message.find("clientsecret"), std::string::npos);
  EXPECT_EQ(*parse({}, {"--help"}).exitCode, 0);

  auto unknown = parse({}, {"-nope", "1"});
  EXPECT_EQ(*unknown.exitCode, 2);
  EXPECT_NE(unknown.message.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(unknown.message.find("Usage of tessaly"), std::string::npos);

  auto missing = parse({}, {"-port"});
  EXPECT_EQ(*missing.exitCode, 2);
  EXPECT_NE(missing.message.find("flag needs an argument: -port"), std::string::npos);
}
