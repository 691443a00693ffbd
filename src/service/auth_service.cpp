/*
 * Builds the sign-in address, trades an authorization code for tokens and turns claims into a
 * UserInfo. In a sign-in, LoginURL and GenerateState serve the first step and ExchangeCode the
 * second; the user then comes from GetUserInfo, which asks the provider, or from ParseIDToken,
 * which decodes the token at hand. Both of these end in userFromClaims, so the same mapping
 * applies whichever source is used. Errors gain a prefix naming the step that failed on their way
 * up. The methods share nothing but the options, which they only read.
 */
#include "service/auth_service.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "http/json_reader.hpp"
#include "http/outbound.hpp"
#include "http/request.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"

namespace tessaly {
namespace {

namespace json = boost::json;

// Joins the fields in the order given and does not sort them, so callers list them by name. Names
// and values are encoded separately, which keeps an '&' or '=' inside a value from being read as a
// separator. Two fields a=1 and b=2 give "a=1&b=2".
std::string formBody(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += http::formEncode(name);
    out += '=';
    out += http::formEncode(value);
  }
  return out;
}

Status readString(const json::object& o, std::string_view name, std::string& out) {
  return http::readStringMember(o, name, out);
}

// A JSON null counts as an object without members, so it yields empty results instead of an error;
// an array, number or text is refused.
Result<json::object> parseObject(std::string_view text) {
  auto value = http::parseFirstJsonValue(text);
  if (!value) return fail(value.error());
  if (value->is_null()) return json::object{};
  if (!value->is_object()) return fail(ErrorKind::InvalidInput, "json: cannot unmarshal a non-object value");
  return std::move(value->get_object());
}

// Checks that a URL parses before any request is attempted.
Status checkURL(const std::string& url) {
  // A URI reference may be relative, so this catches malformed text but does not require a scheme
  // or host.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return fail(ErrorKind::InvalidInput, "parse \"" + url + "\": " + parsed.error().message());
  return {};
}

}  // namespace

// Reads every claim before choosing, so a claim of the wrong kind fails the call even if its value
// would not be used. Name prefers "name" over "preferred_username", and Role prefers "role" over
// the first group: an empty role with groups ["admins", "dev"] gives "admins".
Result<UserInfo> userFromClaims(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return fail(object.error());
  std::string sub, preferred, name, role;
  const std::pair<const char*, std::string*> fields[] = {
      {"sub", &sub}, {"preferred_username", &preferred}, {"name", &name}, {"role", &role}};
  for (auto [key, field] : fields) {
    if (auto ok = readString(*object, key, *field); !ok) return fail(ok.error());
  }
  std::string firstGroup;
  if (const auto* groups = http::findMember(*object, "groups"); groups && !groups->is_null()) {
    if (!groups->is_array()) return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into field groups of type []string");
    // The whole list is checked although just its first element is used; null elements are let
    // through.
    for (const auto& g : groups->get_array()) {
      if (!g.is_string() && !g.is_null()) {
        return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into field groups of type string");
      }
    }
    // A null in first place leaves firstGroup empty; the search does not go on to the second
    // element.
    if (!groups->get_array().empty() && groups->get_array()[0].is_string()) {
      firstGroup = std::string(groups->get_array()[0].get_string());
    }
  }
  UserInfo user;
  user.ID = sub;
  user.Name = !name.empty() ? name : preferred;
  user.Role = !role.empty() ? role : firstGroup;
  return user;
}

// Runs the libcurl setup as well, so it is done before this object can send a request.
AuthService::AuthService(AuthServiceOptions options) : options_(std::move(options)) { http::initOutbound(); }

std::string AuthService::LoginURL(const std::string& state) const {
  return options_.authURI + "?" +
         formBody({{"client_id", options_.clientID},
                   {"redirect_uri", options_.redirectURL},
                   {"response_type", "code"},
                   {"scope", "openid profile email"},
                   {"state", state}});
}

// Succeeds only on status 200 with a JSON body whose members have the expected kinds. The URL is
// checked first, so a malformed setting is reported as such and not as a network failure.
Result<TokenResponse> AuthService::ExchangeCode(const CancelScope& scope, const std::string& code) const {
  if (auto ok = checkURL(options_.tokenURI); !ok) return fail(ok.error().wrap("create token request"));
  http::OutboundRequest request;
  request.method = "POST";
  request.url = options_.tokenURI;
  request.timeout = options_.timeout;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formBody({{"client_id", options_.clientID},
                           {"client_secret", options_.clientSecret},
                           {"code", code},
                           {"grant_type", "authorization_code"},
                           {"redirect_uri", options_.redirectURL}});
  auto reply = http::sendOutbound(scope, request);
  if (!reply) {
    // The stage picks the wording: a failure after headers arrived is a read error, an earlier one
    // a failed request.
    const char* context = reply.error().stage == http::OutboundStage::ReadBody ? "read token response" : "token request failed";
    return fail(reply.error().error.wrap(context));
  }
  if (reply->status != 200) {
    return fail(ErrorKind::Internal, "token endpoint returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  auto object = parseObject(reply->body);
  if (!object) return fail(object.error().wrap("parse token response"));
  TokenResponse token;
  const std::pair<const char*, std::string*> fields[] = {
      {"access_token", &token.access_token}, {"id_token", &token.id_token}, {"token_type", &token.token_type}};
  for (auto [key, field] : fields) {
    if (auto ok = readString(*object, key, *field); !ok) return fail(ok.error().wrap("parse token response"));
  }
  // A missing or null expires_in leaves 0, so callers can't tell it from a lifetime sent as 0. A
  // number in quotes, such as "3600", is refused.
  if (const auto* expires = http::findMember(*object, "expires_in"); expires && !expires->is_null()) {
    if (expires->is_int64()) {
      token.expires_in = expires->get_int64();
    } else {
      return fail(ErrorKind::InvalidInput, "parse token response: json: cannot unmarshal into field expires_in of type int64");
    }
  }
  return token;
}

Result<UserInfo> AuthService::GetUserInfo(const CancelScope& scope, const std::string& accessToken) const {
  if (auto ok = checkURL(options_.userinfoURI); !ok) return fail(ok.error().wrap("create userinfo request"));
  http::OutboundRequest request;
  // The method is left at its default, GET, and no body is set.
  request.url = options_.userinfoURI;
  request.timeout = options_.timeout;
  request.headers = {{"Authorization", "Bearer " + accessToken}};
  auto reply = http::sendOutbound(scope, request);
  if (!reply) {
    const char* context = reply.error().stage == http::OutboundStage::ReadBody ? "read userinfo response" : "userinfo request failed";
    return fail(reply.error().error.wrap(context));
  }
  if (reply->status != 200) {
    return fail(ErrorKind::Internal, "userinfo endpoint returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  // The body goes through the same mapping as an id_token payload, so a reply of null gives a
  // UserInfo with empty fields.
  auto user = userFromClaims(reply->body);
  if (!user) return fail(user.error().wrap("parse userinfo response"));
  return user;
}

// Takes the text between the first two dots: in "aaa.bbb.ccc" they stand at 3 and 7, so the
// payload is the 3 characters from index 4. Without a second dot the rest of the text is the
// payload; without any dot the token is refused.
Result<UserInfo> AuthService::ParseIDToken(const std::string& token) {
  size_t first = token.find('.');
  if (first == std::string::npos) return fail(ErrorKind::InvalidInput, "invalid id_token format");
  size_t second = token.find('.', first + 1);
  std::string_view payload = std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto bytes = decodeBase64Url(payload, false);
  // Tries the decoder's other mode when the first one rejects the payload; if both fail, the error
  // reported is the second one's.
  if (!bytes) bytes = decodeBase64Url(payload, true);
  if (!bytes) return fail(bytes.error().wrap("decode id_token payload"));
  auto user = userFromClaims(*bytes);
  if (!user) return fail(user.error().wrap("parse id_token payload"));
  return user;
}

// A failing random source becomes an error, so the caller must be ready to get no state at all.
Result<std::string> AuthService::GenerateState() {
  auto state = randomHex(32);
  if (!state) return fail(state.error().wrap("generate state"));
  return state;
}

}  // namespace tessaly
