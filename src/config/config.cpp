/*
 * Builds the process configuration in layers: built-in values for the port and data directory,
 * environment variables over them, then command-line options over both. Parse hands the real
 * environment, a random secret source and the arguments to ParseWith, which reports help and bad
 * input through exitCode and message and leaves printing and exiting to Parse. One option table
 * drives both the parsing and the usage text, through pointers to members of Config. StateDirOf
 * works on a finished configuration and derives the state folder when none was set.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tessaly {
namespace {

// Ties an option to the Config member it writes. The member pointer lets the same code read or
// store the value whichever option it is, so a field listed here has to be a std::string. The
// secret flag only keeps the value out of the usage text; parsing ignores it.
struct Option {
  const char* name;
  const char* help;
  std::string Config::* field;
  bool secret;
};

// A row here makes an option parse and appear in the help; its environment variable is read
// separately in ParseWith. Names carry no dashes, because the parser strips them before the
// lookup.
const Option kOptions[] = {
    {"port", "HTTP server port", &Config::PORT, false},
    {"data-dir", "Data directory", &Config::DataDir, false},
    {"state-dir", "Server state directory (default: <data-dir>/.tessaly)", &Config::StateDir, false},
    {"allowed-hosts", "Host names served besides loopback while sign-in is off (comma-separated)",
     &Config::AllowedHosts, false},
    {"oidc-client-id", "OIDC client ID", &Config::OIDCClientID, false},
    {"oidc-client-secret", "OIDC client secret", &Config::OIDCClientSecret, true},
    {"oidc-issuer-uri", "OIDC issuer URI", &Config::OIDCIssuerURI, false},
    {"oidc-auth-uri", "OIDC authorization URI", &Config::OIDCAuthURI, false},
    {"oidc-token-uri", "OIDC token URI", &Config::OIDCTokenURI, false},
    {"oidc-userinfo-uri", "OIDC userinfo URI", &Config::OIDCUserinfoURI, false},
    {"oidc-end-session-uri", "OIDC end-session (sign-out) URI", &Config::OIDCEndSessionURI, false},
    {"oidc-jwks-uri", "OIDC signing keys (JWK Set) URI", &Config::OIDCJwksURI, false},
    {"oidc-redirect-url", "OIDC redirect URL", &Config::OIDCRedirectURL, false},
    {"session-secret", "Session secret key", &Config::SessionSecret, true},
};

// Matches the whole name, case included: "port" is found, "Port" is not. The result points into
// the static table and is null for an unknown name.
const Option* findOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Options in name order, each with its help text and, unless secret or
// empty, the value it would have without the option.
std::string usage(const Config& defaults) {
  std::vector<const Option*> sorted;
  for (const auto& option : kOptions) sorted.push_back(&option);
  // The string_view on the left makes this compare text; two bare const char* would be compared by
  // address.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of tessaly:\n";
  for (const Option* option : sorted) {
    out += "  -";
    out += option->name;
    out += " string\n    \t";
    out += option->help;
    const std::string& value = defaults.*(option->field);
    // A session secret drawn at random is already in the defaults at this point, so the secret
    // test is what keeps it off the terminal.
    if (!option->secret && !value.empty()) out += " (default \"" + value + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace

ParseOutcome ParseWith(const EnvLookup& env, const std::vector<std::string>& args,
                       const std::function<std::string()>& newSecret) {
  ParseOutcome outcome;
  Config& c = outcome.config;
  c.PORT = "3001";
  c.DataDir = "/tmp/tessaly";
  // An empty variable counts as unset, so PORT="" keeps 3001. The command line differs: "-port="
  // stores an empty string.
  if (auto v = env("PORT"); !v.empty()) c.PORT = v;
  if (auto v = env("DATA_DIR"); !v.empty()) c.DataDir = v;
  c.StateDir = env("STATE_DIR");
  c.AllowedHosts = env("ALLOWED_HOSTS");
  c.OIDCClientID = env("OIDC_CLIENT_ID");
  c.OIDCClientSecret = env("OIDC_CLIENT_SECRET");
  c.OIDCIssuerURI = env("OIDC_ISSUER_URI");
  c.OIDCAuthURI = env("OIDC_AUTH_URI");
  c.OIDCTokenURI = env("OIDC_TOKEN_URI");
  c.OIDCUserinfoURI = env("OIDC_USERINFO_URI");
  c.OIDCEndSessionURI = env("OIDC_END_SESSION_URI");
  c.OIDCJwksURI = env("OIDC_JWKS_URI");
  c.OIDCRedirectURL = env("OIDC_REDIRECT_URL");
  // Derived only when no redirect URL came from the environment; -oidc-redirect-url can still
  // replace it below. The path has to stay equal to the callback endpoint.
  if (c.OIDCRedirectURL.empty()) {
    if (auto domain = env(Platform::kDomainVariable); !domain.empty()) {
      c.OIDCRedirectURL = "https://" + domain + "/auth/callback";
    }
  }
  c.SessionSecret = env("SESSION_SECRET");
  if (c.SessionSecret.empty()) c.SessionSecret = newSecret();

  // Copied before options are applied, so "-port=5000 -h" still shows the port that would hold
  // without the option.
  const Config defaults = c;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" stops the loop too. Whatever follows the stop is ignored without a complaint.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::string_view name = arg.substr(1);
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      outcome.exitCode = 2;
      outcome.message = "bad flag syntax: " + std::string(arg) + "\n" + usage(defaults);
      return outcome;
    }
    std::optional<std::string> value;
    // Splits at the first '=', so "-session-secret=a=b" stores "a=b". The value is taken before
    // name is cut, as it is read from the same view.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      outcome.exitCode = 0;
      outcome.message = usage(defaults);
      return outcome;
    }
    const Option* option = findOption(name);
    if (!option) {
      outcome.exitCode = 2;
      outcome.message = "flag provided but not defined: -" + std::string(name) + "\n" + usage(defaults);
      return outcome;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        outcome.exitCode = 2;
        outcome.message = "flag needs an argument: -" + std::string(name) + "\n" + usage(defaults);
        return outcome;
      }
      // Takes the next argument whatever it looks like: "-port -h" sets the port to "-h" and shows
      // no help.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    c.*(option->field) = *value;
  }
  return outcome;
}

Config Parse(int argc, char** argv) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return v ? v : "";
  };
  auto newSecret = [] {
    auto secret = randomHex(32);
    if (!secret) {
      logf("failed to generate session secret: %v", secret.error());
      std::exit(1);
    }
    return *secret;
  };
  // Skips the program name, but only when there is one: with argc 0 the range is empty instead of
  // starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = ParseWith(env, args, newSecret);
  // Tests whether a status is present, not its value, so help with status 0 exits here as well.
  if (outcome.exitCode) {
    std::fputs(outcome.message.c_str(), stderr);
    std::exit(*outcome.exitCode);
  }
  return outcome.config;
}

}  // namespace tessaly

namespace tessaly {

std::string StateDirOf(const Config& config) {
  if (!config.StateDir.empty()) return config.StateDir;
  const Platform& platform = Platform::current();
  if (platform.present()) return platform.settingsDir();
  // Trailing slashes are dropped below, so "/data//" gives "/data/.tessaly".
  std::string data = config.DataDir.empty() ? "./data" : config.DataDir;
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  return data + "/.tessaly";
}

}  // namespace tessaly
