// The process configuration: built-in defaults, then environment variables,
// then command-line options; read once at start-up and never changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

struct Config {
  std::string PORT;
  std::string OIDCClientID;
  std::string OIDCClientSecret;
  std::string OIDCIssuerURI;  // discovery fills the endpoints left empty
  std::string OIDCEndSessionURI;
  std::string OIDCJwksURI;
  std::string OIDCAuthURI;
  std::string OIDCTokenURI;
  std::string OIDCUserinfoURI;
  std::string OIDCRedirectURL;
  std::string SessionSecret;
  std::string DataDir;
  // Where the server keeps its own state (settings, saved queries, change
  // log, snapshots); "" for the default, see StateDirOf().
  std::string StateDir;
  // Host names (comma-separated) served besides the loopback ones while
  // sign-in is off.
  std::string AllowedHosts;
};

// The server's state folder: StateDir when set; on the platform its
// settings folder; else ".tessaly" in the data directory, a name no user ID
// may take (IDs starting with "." are refused).
std::string StateDirOf(const Config& config);

// The outcome of reading a command line: a configuration, or an exit status
// with the text to print on standard error (usage, complaints).
struct ParseOutcome {
  Config config;
  std::optional<int> exitCode;
  std::string message;
};

using EnvLookup = std::function<std::string(const char* name)>;  // "" when unset

// The whole rule set, with the environment and the random secret passed in so
// it can be tested without touching the process.
ParseOutcome ParseWith(const EnvLookup& env, const std::vector<std::string>& args,
                       const std::function<std::string()>& newSecret);

// Reads the real environment and command line; prints and exits on -h, on a
// bad command line (status 2) and when no random secret can be drawn.
Config Parse(int argc, char** argv);

}  // namespace tessaly
