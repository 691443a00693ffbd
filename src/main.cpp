// The tessaly server: reads its configuration, wires the routes and serves
// until SIGTERM or SIGINT asks it to stop.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "handler/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "service/auth/outbound.hpp"
#include "service/sqlite/process.hpp"
#include "service/sqlite/write_gate.hpp"
#include "util/log.hpp"

namespace {

// How long a stop waits for saves and edits in progress to finish.
constexpr auto kStopWait = std::chrono::seconds(60);
// And then how long it waits for the other requests in progress to answer.
constexpr auto kAnswerWait = std::chrono::seconds(5);

// Blocks the stop signals in every thread (call before any thread starts)
// and returns them for sigwait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Tests shorten the idle and header time limits through TESSALY_TEST_IDLE_TIMEOUT_MS.
tessaly::http::ServeOptions serveOptionsFromEnv() {
  tessaly::http::ServeOptions options;
  if (const char* ms = std::getenv("TESSALY_TEST_IDLE_TIMEOUT_MS"); ms && *ms) {
    std::string_view text(ms);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Anything but a whole number leaves the defaults.
    if (ec == std::errc() && end == text.data() + text.size()) {
      options.idleTimeout = options.headerTimeout = std::chrono::milliseconds(value);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaly;
  Config config = Parse(argc, argv);
  sigset_t stopSignals = blockStopSignals();
  initOutbound();  // before any thread starts
  sqlite::configureProcess();
  size_t descriptors = http::raiseDescriptorLimit();
  logf("Config: PORT=%s, OIDCClientID=%s, OIDCAuthURI=%s, OIDCRedirectURL=%s", config.PORT, config.OIDCClientID,
       config.OIDCAuthURI, config.OIDCRedirectURL);

  // The router lives for the whole process; the chain refers to it.
  static http::Router router;
  std::shared_ptr<DatabaseManager> databases;
  auto handler = RegisterRoutes(router, config, http::embeddedDist(), &databases);
  if (!handler) {
    logLine(handler.error().message());
    return 1;
  }

  static http::ServerControl control;
  std::thread([stopSignals] {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) return;
    logf("Received %s: stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
    control.stop();
  }).detach();

  logf("Open descriptors allowed: %d", static_cast<long long>(descriptors));
  logf("Starting server on :%s", config.PORT);
  auto served = http::listenAndServe(config.PORT, std::move(*handler), &control, serveOptionsFromEnv());
  if (!served) {
    logf("Server failed: %v", served.error());
    return 1;
  }
  // No new change starts from here; saves and edits in progress finish.
  if (!sqlite::WriteGate::closeAllAndWait(std::chrono::steady_clock::now() + kStopWait)) {
    logf("Stopping although changes are still running after %d s", static_cast<long long>(kStopWait.count()));
  }
  // Let the answers of what just finished (a save, say) reach their clients.
  control.waitForRequests(std::chrono::steady_clock::now() + kAnswerWait);
  databases->CloseAll();
  logf("Server stopped");
  std::fflush(nullptr);
  // Reads still running on other threads end with the process; skipping the
  // static destructors keeps them from running under those threads' feet.
  std::_Exit(0);
}
