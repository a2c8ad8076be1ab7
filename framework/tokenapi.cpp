/*
 * Serves the token administration API. Authorize gives each request its role: the bootstrap role
 * for a loopback call to the exact initialise path while no token store exists, otherwise the role
 * stored for the token in the X-API-KEY header. RegisterTokenRoutes ties four routes to the
 * handlers, and AddTokenSchemas defines the schema names those routes refer to. The initialise
 * handler creates the first administrator token. The list, create and revoke handlers answer 403
 * to any role but administrator and work on the store through the functions of tokens.h.
 */
#include "framework/tokenapi.h"

#include <initializer_list>

#include "framework/logger.h"
#include "framework/tokens.h"

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

namespace {

constexpr const char* kInitialisePath = "/api/admin/initialise";
constexpr const char* kAdministrator = "administrator";

// The three roles a created token may carry; any other "role" text in a request is refused with
// 400.
bool IsKnownRole(const std::string& role) {
  return role == "administrator" || role == "worker" || role == "probationer";
}

// A member's text when it is a JSON string, else "".
std::string StringMember(const TJsonValue& object, const char* name) {
  const TJsonValue* value = object.Find(name);
  return value && value->IsString() ? value->AsString() : std::string();
}

}  // namespace

// Either fills Role and returns true, or fills Reason and returns false; the other output is left
// as the caller passed it.
bool TTokenApiThread::Authorize(const THttpRequest& ARequest, std::string& Role, std::string& Reason) {
  // The exact request target: a query string or a trailing "/" is not the
  // bootstrap URL, even though the route would match it.
  // Only a loopback client may bootstrap the token store, so that no other
  // computer can make itself administrator of a fresh service.
  if (ARequest.Target == kInitialisePath && !TokenStoreExists() &&
      platform::IsLoopbackAddress(ARequest.RemoteIP)) {
    // Granted only for the exact initialise target, so the bootstrap role comes with no request
    // for another route.
    Role = kBootstrapRole;
    return true;
  }
  const std::string key = ARequest.Header("X-API-KEY");
  // An empty key is refused before the token store is looked up.
  if (key.empty()) {
    Reason = "API token required";
    return false;
  }
  TTokenInfo info;
  if (!LookupToken(key, info)) {
    Reason = "Token not found";
    return false;
  }
  // The stored role is passed on as it is; each handler compares it with administrator itself.
  Role = info.Role;
  return true;
}

void TTokenApiThread::RegisterTokenRoutes(const std::string& initialiseDescription) {
  // The last two arguments name the request and response schemas that AddTokenSchemas defines, ""
  // where there is none.
  AddRoute("GET", kInitialisePath, "^/api/admin/initialise$", Bind(&TTokenApiThread::HandleInitialise),
           initialiseDescription, "", "InitResponse");
  AddRoute("GET", "/api/admin/tokens", "^/api/admin/tokens$", Bind(&TTokenApiThread::HandleListTokens),
           "List all active API tokens", "", "TokenList");
  AddRoute("POST", "/api/admin/tokens", "^/api/admin/tokens$", Bind(&TTokenApiThread::HandleCreateToken),
           "Create a new API token", "TokenRequest", "TokenCreated");
  // Only hex digits and hyphens are matched after the last slash; any other token text finds no
  // route here.
  AddRoute("DELETE", "/api/admin/token/{token}", "^/api/admin/token/([a-fA-F0-9\\-]+)$",
           Bind(&TTokenApiThread::HandleRevokeToken), "Revoke an existing API token", "", "OkResponse");
}

void TTokenApiThread::AddTokenSchemas(TJsonValue& Schemas) {
  Schemas.SetPair("TokenInfo", StringObjectSchema({"token", "role", "description", "created", "expires"}));
  Schemas.SetPair("TokenList", ArraySchema("TokenInfo"));
  // Role and description are listed a second time as the required members, the two
  // HandleCreateToken insists on; expires may be left out.
  Schemas.SetPair("TokenRequest", StringObjectSchema({"role", "description", "expires"}, {"role", "description"}));
  Schemas.SetPair("TokenCreated", StringObjectSchema({"status", "message", "token", "expires"}));
  Schemas.SetPair("InitResponse", StringObjectSchema({"status", "message", "admin_token"}));
}

void TTokenApiThread::HandleInitialise(const TRouteParams&, const std::string&, const THttpRequest&,
                                       THttpResponse& AResponse) {
  // Checked again even though Authorize checks it. Once the store exists, a request with a valid
  // key also reaches this route, and it gets 403.
  if (TokenStoreExists()) {
    AppLogger->Log(llWarn, "Attempt to reinitialise existing token database.");
    SendJson(AResponse, "{\"error\":\"Forbidden\", \"message\":\"Database is already initialised.\"}", 403);
    return;
  }
  std::string token;
  if (!InitialiseAdminToken(token)) {
    // Another request created the file in the meantime.
    AppLogger->Log(llError, "Failed to initialise token database.");
    SendJson(AResponse, "{\"error\":\"Internal Server Error\", \"message\":\"Failed to create database.\"}",
             500);
    return;
  }
  TJsonValue body = TJsonValue::Object();
  body.AddPair("status", TJsonValue::String("ok"));
  body.AddPair("message", TJsonValue::String("Token database initialised."));
  body.AddPair("admin_token", TJsonValue::String(token));
  SendJson(AResponse, body.ToString(), 201);
}

void TTokenApiThread::HandleListTokens(const TRouteParams&, const std::string& AUserRole, const THttpRequest&,
                                       THttpResponse& AResponse) {
  // Every role but administrator, worker and probationer included, is answered with 403.
  if (AUserRole != kAdministrator) {
    SendJson(AResponse, "{\"error\":\"Unauthorized\"}", 403);
    return;
  }
  TTokenDictionary tokens = ListTokens();
  TJsonValue list = TJsonValue::Array();
  for (const auto& [token, info] : tokens.Items()) {
    TJsonValue entry = TJsonValue::Object();
    entry.AddPair("token", TJsonValue::String(token));
    entry.AddPair("role", TJsonValue::String(info.Role));
    entry.AddPair("description", TJsonValue::String(info.Description));
    entry.AddPair("created", TJsonValue::String(TokenDateTimeToText(info.Created)));
    // A token without expiry (Expires 0 or less) is listed with the number 0 rather than a text,
    // so this member's JSON type differs between entries.
    entry.AddPair("expires", info.Expires <= 0 ? TJsonValue::Integer(0)
                                               : TJsonValue::String(TokenDateTimeToText(info.Expires)));
    list.Add(std::move(entry));
  }
  SendJson(AResponse, list.ToString(), 200);
}

void TTokenApiThread::HandleCreateToken(const TRouteParams&, const std::string& AUserRole,
                                        const THttpRequest& ARequest, THttpResponse& AResponse) {
  if (AUserRole != kAdministrator) {
    SendJson(AResponse, "{\"error\":\"Unauthorized\"}", 403);
    return;
  }
  // A body that is no JSON at all raises; the dispatcher answers it.
  const TJsonValue payload = platform::ParseJson(ARequest.Body);
  // An array or a bare value is valid JSON but is refused here.
  if (!payload.IsObject()) {
    SendJson(AResponse, "{\"error\":\"Invalid JSON payload, expected an object.\"}", 400);
    return;
  }
  // StringMember gives "" both for a missing member and for one of another type, so a numeric role
  // counts as missing.
  const std::string role = StringMember(payload, "role");
  const std::string description = StringMember(payload, "description");
  const std::string expiresText = StringMember(payload, "expires");
  if (role.empty() || description.empty()) {
    SendJson(AResponse, "{\"error\":\"Fields 'role' and 'description' are mandatory.\"}", 400);
    return;
  }
  if (!IsKnownRole(role)) {
    SendJson(AResponse, "{\"error\":\"Invalid role specified.\"}", 400);
    return;
  }
  // 0 is kept when expires is absent or empty.
  platform::TDateTime expires = 0;
  if (!expiresText.empty() && !TryTokenTextToDateTime(expiresText, expires)) {
    SendJson(AResponse, "{\"error\":\"Invalid date format for 'expiry_date'.\"}", 400);
    return;
  }
  std::string token;
  CreateToken(token, role, description, expires);
  TJsonValue body = TJsonValue::Object();
  body.AddPair("status", TJsonValue::String("ok"));
  body.AddPair("message", TJsonValue::String("Token created successfully."));
  body.AddPair("token", TJsonValue::String(token));
  // A token without expiry shows day zero here, unlike the list and the file.
  body.AddPair("expires", TJsonValue::String(TokenDateTimeToText(expires)));
  SendJson(AResponse, body.ToString(), 201);
}

void TTokenApiThread::HandleRevokeToken(const TRouteParams& Params, const std::string& AUserRole,
                                        const THttpRequest&, THttpResponse& AResponse) {
  if (AUserRole != kAdministrator) {
    SendJson(AResponse, "{\"error\":\"Unauthorized\"}", 403);
    return;
  }
  // A missing parameter and a token the store does not hold both answer 404.
  if (!Params.empty() && RevokeToken(Params[0]))
    SendJson(AResponse, "{\"status\":\"ok\", \"message\":\"Token revoked.\"}", 200);
  else
    SendJson(AResponse, "{\"error\":\"Token not found.\"}", 404);
}
