/*
 * Builds the services, hands them to the handlers, registers the routes and wraps the router in
 * middleware. Handlers share services through shared_ptr, so they work on the same open databases,
 * caches and change log. The order of construction follows the needs: the state directory is
 * settled before the settings manager, which comes before the history, the change log and the
 * query book. Each route holds its handler, which keeps the handlers alive after the function
 * returns. The returned chain only refers to the router, so the caller must keep that alive.
 */
#include "handler/routes.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "handler/auth_handler.hpp"
#include "handler/auth_setup.hpp"
#include "handler/compare_handler.hpp"
#include "handler/db_handler.hpp"
#include "handler/events_handler.hpp"
#include "handler/export_handler.hpp"
#include "handler/files_handler.hpp"
#include "handler/queries_handler.hpp"
#include "handler/query_handler.hpp"
#include "http/auth_middleware.hpp"
#include "http/build_info.hpp"
#include "http/cross_site.hpp"
#include "http/host_guard.hpp"
#include "http/json_response.hpp"
#include "http/middleware.hpp"
#include "http/static_client.hpp"
#include "platform/platform.hpp"
#include "service/users/settings_manager.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// Tests shorten the sign-in state lifetime through TESSALY_TEST_STATE_TTL_MS;
// a value that is not a whole number leaves the default.
AuthHandlerOptions authHandlerOptionsFromEnv() {
  AuthHandlerOptions options;
  if (const char* ttl = std::getenv("TESSALY_TEST_STATE_TTL_MS"); ttl && *ttl) {
    std::string_view text(ttl);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Both tests are needed: "250" sets 250 ms, while "250ms" parses without an error but stops at
    // the "m" and is ignored.
    if (ec == std::errc() && end == text.data() + text.size()) options.stateTTL = std::chrono::milliseconds(ms);
  }
  return options;
}

// The scheme of the public address ("https" for "https://host/auth/callback"),
// "" when none is configured.
std::string publicScheme(std::string_view redirectURL) {
  // The search is for "://" and not a lone colon, so an address without a scheme, such as
  // "localhost:8080", gives "" instead of "localhost".
  size_t colon = redirectURL.find("://");
  return colon == std::string_view::npos ? "" : std::string(redirectURL.substr(0, colon));
}

}  // namespace

Result<http::Handler> RegisterRoutes(http::Router& router, const Config& config,
                                     const std::vector<http::EmbeddedFile>& dist,
                                     std::shared_ptr<DatabaseManager>* databases) {
  auto authService = NewAuthService(config);
  // The same store goes to the sign-in handler here and to AuthMiddleware at the end, so both work
  // with the same sessions.
  auto sessionStore = std::make_shared<SessionStore>(config.SessionSecret, std::chrono::hours(24));
  auto authHandler = std::make_shared<AuthHandler>(authService, sessionStore, authHandlerOptionsFromEnv());

  auto dbManager = std::make_shared<DatabaseManager>();
  // Handed out before the step that can fail, so the caller receives the registry even when this
  // function returns an error.
  if (databases) *databases = dbManager;
  auto fileManager = NewFileManager(config.DataDir);
  // Off the request path: a large folder tree must not delay the start.
  std::thread([fileManager] {
    // The thread is detached and may outlast this function, which is why the lambda holds its own
    // copy of the shared pointer. Nothing waits for it, so it can still be running while requests
    // are served, and RemoveLeftovers must cope with files being written at the same time.
    if (size_t removed = fileManager->RemoveLeftovers(); removed > 0)
      logf("Removed %d temporary files left by an earlier process", static_cast<long long>(removed));
  }).detach();
  const std::string stateDir = StateDirOf(config);
  // Has to come before the SettingsManager is given the same directory, so that it starts on the
  // moved state. On the platform this step is skipped.
  if (!Platform::current().present()) moveLegacyState(kLegacyStateDir, stateDir);
  auto settingsManager = std::make_shared<SettingsManager>(Platform::current(), stateDir);
  auto historyManager = std::make_shared<HistoryManager>(*settingsManager);
  auto caches = std::make_shared<TableCaches>();
  // Placed under the directory the settings manager reports, so it can only be built after that
  // manager.
  auto changeLog = std::make_shared<ChangeLog>(settingsManager->settingsDir() + "/changes");
  auto dbHandler =
      std::make_shared<DBHandler>(dbManager, fileManager, historyManager, settingsManager, caches, changeLog);
  // One book for both the console and the /api/queries endpoints, so the two work on the same
  // history and saved queries.
  auto queryBook = std::make_shared<QueryBook>(*settingsManager);
  auto console = std::make_shared<Console>(fileManager, queryBook, changeLog);
  auto queryHandler = std::make_shared<QueryHandler>(dbManager, console);
  auto queriesHandler = std::make_shared<QueriesHandler>(queryBook);
  auto exportHandler = std::make_shared<ExportHandler>(dbManager, console);
  auto filesHandler = std::make_shared<FilesHandler>(fileManager);
  auto eventsHandler = std::make_shared<EventsHandler>(dbManager, changeLog);
  auto compareHandler = std::make_shared<CompareHandler>(dbManager, fileManager, changeLog);

  auto staticClient = http::StaticClient::create(dist);
  // Comes before the first route is registered, so on this error the router is left as it was
  // passed in. The cleanup thread has already been started by then.
  if (!staticClient) return fail(staticClient.error().wrap("failed to create sub-filesystem from embedded dist"));
  auto client = std::make_shared<http::StaticClient>(std::move(*staticClient));

  router.handle("GET", "/health", [](http::Request&, http::ResponseWriter& w) {
    response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("ok").endObject(); });
  });
  router.handle("GET", "/api/version", [](http::Request&, http::ResponseWriter& w) {
    response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("buildHash").string(BuildHash).endObject(); });
  });
  // Whether the server runs on the home-server platform: the home screen
  // shows the platform's way of opening files only there.
  router.handle("GET", "/api/platform", [](http::Request&, http::ResponseWriter& w) {
    response::JSON(w, 200, [](json::JsonWriter& j) {
      j.beginObject().key("platform").boolean(Platform::current().present()).endObject();
    });
  });
  // Makes a route handler from an object and a member function: bind(queryHandler,
  // &QueryHandler::Plan) calls queryHandler->Plan(r, w). The shared pointer is captured by value;
  // a reference would dangle once this function returns.
  auto bind = [](const auto& handler, auto method) {
    return [handler, method](http::Request& r, http::ResponseWriter& w) { ((*handler).*method)(r, w); };
  };
  router.handle("GET", "/auth/login", bind(authHandler, &AuthHandler::Login));
  router.handle("GET", "/auth/callback", bind(authHandler, &AuthHandler::Callback));
  router.handle("GET", "/auth/logout", bind(authHandler, &AuthHandler::Logout));
  router.handle("GET", "/auth/me", bind(authHandler, &AuthHandler::Me));
  // The names in braces are what handlers ask for, as in r.param("dbID"), so renaming one here
  // means renaming it there. table + "/rows" gives
  // "/api/databases/{dbID}/tables/{tableName}/rows".
  const std::string db = "/api/databases/{dbID}";
  const std::string table = db + "/tables/{tableName}";
  router.handle("POST", "/api/databases/open", bind(dbHandler, &DBHandler::Open));
  router.handle("POST", db + "/close", bind(dbHandler, &DBHandler::Close));
  router.handle("POST", db + "/save", bind(dbHandler, &DBHandler::Save));
  router.handle("GET", db + "/info", bind(dbHandler, &DBHandler::Info));
  router.handle("GET", db + "/download", bind(dbHandler, &DBHandler::Download));
  router.handle("GET", db + "/foreign-keys", bind(dbHandler, &DBHandler::ForeignKeys));
  // GET and PUT share one method, so any difference between reading and changing has to be made
  // inside it.
  router.handle("PUT", db + "/foreign-keys", bind(dbHandler, &DBHandler::ForeignKeys));
  router.handle("POST", db + "/imports", bind(dbHandler, &DBHandler::CreateImport));
  // An import spans several requests, held together by the {importID} in their paths.
  router.handle("PUT", db + "/imports/{importID}", bind(dbHandler, &DBHandler::PutImportPiece));
  router.handle("POST", db + "/imports/{importID}/preview", bind(dbHandler, &DBHandler::PreviewImport));
  router.handle("POST", db + "/imports/{importID}/run", bind(dbHandler, &DBHandler::RunImport));
  router.handle("DELETE", db + "/imports/{importID}", bind(dbHandler, &DBHandler::DeleteImport));
  router.handle("POST", db + "/schema/preview", bind(dbHandler, &DBHandler::PreviewSchema));
  router.handle("POST", db + "/schema/apply", bind(dbHandler, &DBHandler::ApplySchema));
  router.handle("GET", db + "/tables", bind(dbHandler, &DBHandler::ListTables));
  // No route ends at {tableName} itself, so "meta" does not compete with a table of that name,
  // whose rows stay at "/tables/meta/rows". Adding a bare GET route for a table would make the two
  // overlap.
  router.handle("GET", db + "/tables/meta", bind(dbHandler, &DBHandler::ListTablesMeta));
  router.handle("GET", db + "/schema/outline", bind(dbHandler, &DBHandler::GetSchemaOutline));
  router.handle("GET", db + "/changes", bind(dbHandler, &DBHandler::ListChanges));
  router.handle("GET", db + "/changes/{id}", bind(dbHandler, &DBHandler::GetChange));
  router.handle("POST", db + "/changes/{id}/undo", bind(dbHandler, &DBHandler::UndoChange));
  router.handle("POST", db + "/changes/{id}/redo", bind(dbHandler, &DBHandler::RedoChange));
  router.handle("POST", db + "/changes/{id}/restore", bind(dbHandler, &DBHandler::RestoreChange));
  router.handle("GET", table + "/count", bind(dbHandler, &DBHandler::CountTable));
  router.handle("GET", table + "/schema", bind(dbHandler, &DBHandler::GetSchema));
  router.handle("GET", table + "/indexes", bind(dbHandler, &DBHandler::GetIndexes));
  router.handle("GET", table + "/triggers", bind(dbHandler, &DBHandler::GetTriggers));
  router.handle("GET", table + "/ddl", bind(dbHandler, &DBHandler::GetDDL));
  router.handle("GET", table + "/links", bind(dbHandler, &DBHandler::GetLinks));
  router.handle("GET", table + "/references", bind(dbHandler, &DBHandler::GetReferences));
  router.handle("GET", table + "/init", bind(dbHandler, &DBHandler::TableInit));
  router.handle("GET", table + "/rows", bind(dbHandler, &DBHandler::GetRows));
  router.handle("GET", table + "/facets", bind(dbHandler, &DBHandler::GetFacets));
  router.handle("GET", table + "/chart", bind(dbHandler, &DBHandler::GetChart));
  router.handle("GET", table + "/export", bind(dbHandler, &DBHandler::ExportRows));
  router.handle("POST", table + "/rows", bind(dbHandler, &DBHandler::InsertRow));
  router.handle("PUT", table + "/rows", bind(dbHandler, &DBHandler::UpdateRow));
  router.handle("DELETE", table + "/rows", bind(dbHandler, &DBHandler::DeleteRow));
  router.handle("POST", table + "/rows/batch", bind(dbHandler, &DBHandler::BatchRows));
  router.handle("GET", table + "/cell", bind(dbHandler, &DBHandler::GetCell));
  router.handle("PUT", table + "/cell", bind(dbHandler, &DBHandler::PutCell));
  router.handle("POST", db + "/query", bind(queryHandler, &QueryHandler::Query));
  router.handle("POST", db + "/query/cancel", bind(queryHandler, &QueryHandler::Cancel));
  router.handle("POST", db + "/query/plan", bind(queryHandler, &QueryHandler::Plan));
  router.handle("GET", db + "/events", bind(eventsHandler, &EventsHandler::Events));
  router.handle("GET", db + "/compare", bind(compareHandler, &CompareHandler::Summary));
  router.handle("GET", db + "/compare/rows", bind(compareHandler, &CompareHandler::Rows));
  router.handle("GET", db + "/compare/patch", bind(compareHandler, &CompareHandler::Patch));
  router.handle("POST", db + "/compare/apply", bind(compareHandler, &CompareHandler::Apply));
  router.handle("GET", "/api/queries/history", bind(queriesHandler, &QueriesHandler::History));
  router.handle("DELETE", "/api/queries/history", bind(queriesHandler, &QueriesHandler::ClearHistory));
  router.handle("GET", "/api/queries/saved", bind(queriesHandler, &QueriesHandler::ListSaved));
  router.handle("POST", "/api/queries/saved", bind(queriesHandler, &QueriesHandler::CreateSaved));
  router.handle("PUT", "/api/queries/saved/{id}", bind(queriesHandler, &QueriesHandler::UpdateSaved));
  router.handle("DELETE", "/api/queries/saved/{id}", bind(queriesHandler, &QueriesHandler::DeleteSaved));
  // Separate from the table's own "/export" above, which DBHandler answers.
  router.handle("GET", db + "/export", bind(exportHandler, &ExportHandler::Export));
  router.handle("GET", db + "/dump", bind(exportHandler, &ExportHandler::Dump));
  router.handle("GET", "/api/files/list", bind(filesHandler, &FilesHandler::List));
  router.handle("POST", "/api/files/upload", bind(filesHandler, &FilesHandler::Upload));
  router.handle("POST", "/api/files/create", bind(filesHandler, &FilesHandler::Create));
  // Bound to the database handler despite its path, because that is the one given the history
  // manager; FilesHandler has only the file manager.
  router.handle("GET", "/api/files/history", bind(dbHandler, &DBHandler::History));
  router.handle("GET", "/api/settings", bind(dbHandler, &DBHandler::SettingsGet));
  router.handle("PUT", "/api/settings", bind(dbHandler, &DBHandler::SettingsPut));
  // Requests that match no route end here, unknown paths under "/api/" included.
  router.fallback([client](http::Request& r, http::ResponseWriter& w) { client->serve(r, w); });

  // Each line below wraps the chain built so far, so the last one added runs first: Logger,
  // Recoverer, SecurityHeaders, CORS, HostGuard, CrossSiteGuard, AuthMiddleware, then the router.
  // Moving a line changes what a request passes before it reaches a handler.
  http::Handler chain = [&router](http::Request& r, http::ResponseWriter& w) { router.serve(r, w); };
  // Innermost, so the user is settled just before the handlers read r.user, and a request refused
  // by a guard further out does not get this far.
  chain = http::AuthMiddleware(std::move(chain), sessionStore);
  chain = http::CrossSiteGuard(std::move(chain), publicScheme(config.OIDCRedirectURL));
  chain = http::HostGuard(std::move(chain), config.AllowedHosts);
  chain = http::CORS(std::move(chain));
  chain = http::SecurityHeaders(std::move(chain));
  // Sits outside all layers but Logger, so an exception from any of those is caught here and the
  // request still returns to Logger as an answered one.
  chain = http::Recoverer(std::move(chain));
  chain = http::Logger(std::move(chain));
  return chain;
}

}  // namespace tessaly
