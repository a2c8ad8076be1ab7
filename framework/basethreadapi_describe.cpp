// The framework's own routes: the endpoint list, the status document, the
// OpenAPI document and the configuration view.

#include "framework/apilocale.h"
#include "framework/baseconfig.h"
#include "framework/basethreadapi.h"
#include "framework/platforminfo.h"
#include "framework/versioninfo.h"

using platform::THttpRequest;
using platform::THttpResponse;
using platform::TJsonValue;

namespace {

// Builds the framework's own routes and the documents they serve. RegisterRoutes appends five
// routes to Routes_. HandleListEndpoints and BuildOpenApiDocument both walk that list in order;
// the second turns each route into an OpenAPI operation through Operation, which uses the path
// helpers and the schema builders. AddSchemas defines the component schemas that SchemaRef points
// at. HandleStatus merges the context's status with version, platform and an overall state, and
// HandleConfig returns the configuration with password values masked. Each request's
// Accept-Language header picks the language that descriptions are localized into.
TJsonValue Text(const std::string& text) {
  return TJsonValue::String(text);
}

// Tag of a display path: its second segment ("/api/repl/status" -> "repl"),
// "system" for the framework's own top-level routes.
std::string GetPathTag(const std::string& path) {
  // Splitting on every slash leaves an empty first piece for a leading slash, so
  // "/api/repl/status" gives "", "api", "repl", "status", and index 2 is the segment after "api".
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "/api" alone gives two pieces, and a path without a leading slash, such as "api/x", also falls
  // here.
  if (parts.size() < 3) return "system";
  std::string tag = parts[2];
  // This lowercases ASCII letters only and does not depend on the locale.
  for (char& c : tag)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "/api/list" and "/api/status" end in the reserved words, "/api/openapi.json" holds a dot, and
  // "/api//x" has an empty segment, so all four are tagged "system".
  if (tag.empty() || tag.find('.') != std::string::npos || tag == "list" || tag == "status") return "system";
  return tag;
}

// The names of the "{name}" placeholders of a display path, in order.
std::vector<std::string> PathParameterNames(const std::string& path) {
  std::vector<std::string> names;
  size_t pos = 0;
  // For "/a/{id}/{}/{key}" the result is "id", "key". The scan resumes after each closing brace,
  // so braces never overlap.
  while ((pos = path.find('{', pos)) != std::string::npos) {
    const size_t close = path.find('}', pos + 1);
    // An unclosed brace ends the scan, so no names after it are reported.
    if (close == std::string::npos) break;
    if (close == pos + 1) {  // "{}" names nothing; look again after the brace
      ++pos;
      continue;
    }
    names.push_back(path.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return names;
}

// The comparison is exact and case-sensitive, so "post" matches none of the upper-case methods
// given.
bool IsOneOf(const std::string& method, std::initializer_list<const char*> methods) {
  for (const char* m : methods)
    if (method == m) return true;
  return false;
}

// Adds error entries chosen from the route's method and path, each pointing at the ErrorResponse
// schema through ErrorResponseEntry.
void AddStandardResponses(TJsonValue& responses, const TRoute& route, int lang) {
  auto add = [&](const char* code, const char* description) {
    responses.AddPair(code, TBaseApiThread::ErrorResponseEntry(LocalizeApiText(description, lang)));
  };
  // Only methods that carry a request body can fail input validation.
  if (IsOneOf(route.Method, {"POST", "PUT", "PATCH"})) add("400", "Bad request - invalid input");
  add("401", "Unauthorized - missing or invalid API key");
  add("403", "Forbidden - insufficient permissions");
  // Only a path with a placeholder names a resource that can be missing.
  if (route.Path.find('{') != std::string::npos) add("404", "Resource not found");
  if (IsOneOf(route.Method, {"POST", "PUT", "PATCH", "DELETE"})) {
    add("409", "Conflict - key or referential integrity violation");
    add("422", "Unprocessable entity - business rule violation");
  }
  add("500", "Internal server error");
  // The route's own extra codes come after the standard ones, in the route's order.
  for (const auto& [code, description] : route.ExtraResponses) add(code.c_str(), description.c_str());
}

// Builds the OpenAPI operation object for one route: its tag, summary, parameters, optional
// request body and responses.
TJsonValue Operation(const TRoute& route, int lang) {
  TJsonValue operation = TJsonValue::Object();
  TJsonValue tags = TJsonValue::Array();
  tags.Add(Text(GetPathTag(route.Path)));
  operation.AddPair("tags", std::move(tags));
  operation.AddPair("summary", Text(LocalizeApiText(route.Description, lang)));

  TJsonValue parameters = TJsonValue::Array();
  // Path placeholders are always required and are always described as strings.
  for (const auto& name : PathParameterNames(route.Path)) {
    TJsonValue parameter = TJsonValue::Object();
    parameter.AddPair("name", Text(name));
    parameter.AddPair("in", Text("path"));
    parameter.AddPair("required", TJsonValue::Boolean(true));
    parameter.AddPair("schema", TBaseApiThread::StringSchema());
    parameters.Add(std::move(parameter));
  }
  // QueryParams is a ';'-separated list of "name" or "name:type". For "limit:integer;q" this
  // yields limit as an integer and q as a string. The "<=" bound lets the final item, which has no
  // ';', be read. The loop ends once start passes the end.
  size_t start = 0;
  while (start <= route.QueryParams.size()) {
    size_t semicolon = route.QueryParams.find(';', start);
    if (semicolon == std::string::npos) semicolon = route.QueryParams.size();
    const std::string item = route.QueryParams.substr(start, semicolon - start);
    start = semicolon + 1;
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    // Without a colon the type defaults to "string".
    const std::string type = colon == std::string::npos ? "string" : item.substr(colon + 1);
    // An empty QueryParams, a trailing ';' or an item such as ":integer" gives an empty name,
    // which is skipped.
    if (name.empty()) continue;
    TJsonValue parameter = TJsonValue::Object();
    parameter.AddPair("name", Text(name));
    parameter.AddPair("in", Text("query"));
    parameter.AddPair("required", TJsonValue::Boolean(false));
    TJsonValue schema = TJsonValue::Object();
    schema.AddPair("type", Text(type));
    parameter.AddPair("schema", std::move(schema));
    parameters.Add(std::move(parameter));
  }
  // The "parameters" key is left out entirely when the route has none.
  if (parameters.Count() > 0) operation.AddPair("parameters", std::move(parameters));

  // A request body is described only when the route names a request schema. A form description
  // switches its content type from JSON to multipart.
  if (!route.RequestSchema.empty()) {
    TJsonValue json = TJsonValue::Object();
    json.AddPair("schema", TBaseApiThread::SchemaRef(route.RequestSchema));
    TJsonValue content = TJsonValue::Object();
    content.AddPair(route.FormDescription.empty() ? "application/json" : "multipart/form-data",
                    std::move(json));
    TJsonValue body = TJsonValue::Object();
    if (!route.FormDescription.empty())
      body.AddPair("description", Text(LocalizeApiText(route.FormDescription, lang)));
    body.AddPair("required", TJsonValue::Boolean(true));
    body.AddPair("content", std::move(content));
    operation.AddPair("requestBody", std::move(body));
  }

  // The 200 entry is always present; it gets a content schema only when the route names a response
  // schema.
  TJsonValue ok = TJsonValue::Object();
  ok.AddPair("description", Text(LocalizeApiText("Successful operation", lang)));
  if (!route.ResponseSchema.empty()) {
    TJsonValue json = TJsonValue::Object();
    json.AddPair("schema", TBaseApiThread::SchemaRef(route.ResponseSchema));
    TJsonValue content = TJsonValue::Object();
    content.AddPair("application/json", std::move(json));
    ok.AddPair("content", std::move(content));
  }
  TJsonValue responses = TJsonValue::Object();
  responses.AddPair("200", std::move(ok));
  AddStandardResponses(responses, route, lang);
  operation.AddPair("responses", std::move(responses));
  return operation;
}

// "password", or a key ending in "_password" or "_pass" ("proxy_pass").
bool IsPasswordKey(const std::string& key) {
  // The strict ">" means a key that is only "_pass" or "_password" does not count. Matching is
  // case-sensitive, so "Password" is not a password key.
  auto endsWith = [&](const std::string& suffix) {
    return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return key == "password" || endsWith("_password") || endsWith("_pass");
}

// Secrets never leave the process, not even to an administrator.
void MaskPasswords(TJsonValue& value) {
  // Keys are gathered first and replaced afterwards, so members are not rewritten while the loop
  // over them runs.
  if (value.IsObject()) {
    std::vector<std::string> secrets;
    for (const auto& [key, member] : value.Members())
      if (IsPasswordKey(key)) secrets.push_back(key);
    for (const auto& key : secrets) value.SetPair(key, Text("********"));
    // Walks every member by index and recurses into all but the masked ones, so nested objects are
    // masked at any depth.
    for (size_t i = 0; i < value.Count(); ++i) {
      const std::string& key = value.Members()[i].first;
      if (!IsPasswordKey(key)) MaskPasswords(*value.Find(key));
    }
  } else if (value.IsArray()) {
    // Objects inside arrays are masked too, for example a list of connection settings.
    for (size_t i = 0; i < value.Count(); ++i) MaskPasswords(value.Item(i));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema builders


namespace {

// Takes the properties by value so each schema can be moved into "properties". The "required" key
// is added only when at least one name is given.
TJsonValue ObjectSchemaOf(std::vector<std::pair<std::string, TJsonValue>> properties,
                          std::initializer_list<const char*> required) {
  TJsonValue schema = TJsonValue::Object();
  schema.AddPair("type", TJsonValue::String("object"));
  TJsonValue props = TJsonValue::Object();
  for (auto& [name, value] : properties) props.AddPair(name, std::move(value));
  schema.AddPair("properties", std::move(props));
  if (required.size() > 0) {
    TJsonValue names = TJsonValue::Array();
    for (const char* name : required) names.Add(TJsonValue::String(name));
    schema.AddPair("required", std::move(names));
  }
  return schema;
}

}  // namespace

// Converts the literal pairs into owned strings and values for ObjectSchemaOf.
TJsonValue TBaseApiThread::ObjectSchema(std::initializer_list<std::pair<const char*, TJsonValue>> properties,
                                        std::initializer_list<const char*> required) {
  std::vector<std::pair<std::string, TJsonValue>> items;
  for (const auto& [name, value] : properties) items.emplace_back(name, value);
  return ObjectSchemaOf(std::move(items), required);
}

// Every listed property gets the plain string schema.
TJsonValue TBaseApiThread::StringObjectSchema(std::initializer_list<const char*> properties,
                                              std::initializer_list<const char*> required) {
  std::vector<std::pair<std::string, TJsonValue>> items;
  for (const char* name : properties) items.emplace_back(name, StringSchema());
  return ObjectSchemaOf(std::move(items), required);
}

// The name must match a schema that AddSchemas registers, or the reference points at nothing in
// the document.
TJsonValue TBaseApiThread::SchemaRef(const std::string& name) {
  TJsonValue result = TJsonValue::Object();
  result.AddPair("$ref", Text("#/components/schemas/" + name));
  return result;
}

TJsonValue TBaseApiThread::StringSchema() {
  TJsonValue result = TJsonValue::Object();
  result.AddPair("type", Text("string"));
  return result;
}

TJsonValue TBaseApiThread::IntegerSchema() {
  TJsonValue result = TJsonValue::Object();
  result.AddPair("type", Text("integer"));
  return result;
}

// An array whose items all refer to one named component schema.
TJsonValue TBaseApiThread::ArraySchema(const std::string& name) {
  TJsonValue result = TJsonValue::Object();
  result.AddPair("type", Text("array"));
  result.AddPair("items", SchemaRef(name));
  return result;
}

// The body shape shared by all error codes that AddStandardResponses adds.
TJsonValue TBaseApiThread::ErrorResponseEntry(const std::string& description) {
  TJsonValue json = TJsonValue::Object();
  json.AddPair("schema", SchemaRef("ErrorResponse"));
  TJsonValue content = TJsonValue::Object();
  content.AddPair("application/json", std::move(json));
  TJsonValue result = TJsonValue::Object();
  result.AddPair("description", Text(description));
  result.AddPair("content", std::move(content));
  return result;
}

// ---------------------------------------------------------------------------
// Routes

void TBaseApiThread::RegisterRoutes() {
  // The display path is what the list and the OpenAPI document show; the pattern is anchored at
  // both ends.
  AddRoute("GET", "/api/list", "^/api/list$", Bind(&TBaseApiThread::HandleListEndpoints),
           "List all endpoints with methods and descriptions");
  AddRoute("GET", "/api/status", "^/api/status$", Bind(&TBaseApiThread::HandleStatus),
           "Get status of the application", "", "StatusResponse");
  AddRoute("GET", "/api/openapi.json", "^/api/openapi.json$", Bind(&TBaseApiThread::HandleOpenApi),
           "Get OpenAPI 3.0.0 specification");
  // Virtual: a service built with the upgrade module gets its handler.
  AddRoute(
      "POST", "/api/admin/upgrade", "^/api/admin/upgrade$",
      [this](const TRouteParams& p, const std::string& r, const THttpRequest& q, THttpResponse& s) {
        // This calls through the member instead of binding it, so whichever HandleUpgrade the
        // object provides is run.
        HandleUpgrade(p, r, q, s);
      },
      "Upgrade the application binary", "UpgradeForm", "OkResponse");
  // Callers post the file the way a browser's upload form would, not as JSON.
  Routes_.back().FormDescription = ApiTextsEnglish[kUpgradeFormRow];
  AddRoute("GET", "/api/admin/config", "^/api/admin/config$", Bind(&TBaseApiThread::HandleConfig),
           "Get current application configuration");
}

void TBaseApiThread::HandleListEndpoints(const TRouteParams&, const std::string&,
                                         const THttpRequest& ARequest, THttpResponse& AResponse) {
  // The language comes from the request's Accept-Language header.
  const int lang = IsUkrainianRequested(ARequest.Header("Accept-Language"));
  TJsonValue list = TJsonValue::Array();
  // Every route is listed, including any that repeat a method and path, whereas the OpenAPI
  // document keeps only the first of those.
  for (const auto& route : Routes_) {
    TJsonValue item = TJsonValue::Object();
    item.AddPair("method", Text(route.Method));
    item.AddPair("endpoint", Text(route.Path));
    item.AddPair("description", Text(LocalizeApiText(route.Description, lang)));
    list.Add(std::move(item));
  }
  SendJson(AResponse, list.ToString(), 200);
}

void TBaseApiThread::HandleStatus(const TRouteParams&, const std::string&, const THttpRequest&,
                                  THttpResponse& AResponse) {
  // Without a context this answers 500, even though BuildStatus itself could fill version and
  // platform.
  if (!Context_) {
    SendJson(AResponse, "{\"error\":\"Application context is not available\"}", 500);
    return;
  }
  TJsonValue status = TJsonValue::Object();
  BuildStatus(status);
  SendJson(AResponse, status.ToString(), 200);
}

void TBaseApiThread::HandleOpenApi(const TRouteParams&, const std::string&, const THttpRequest& ARequest,
                                   THttpResponse& AResponse) {
  SendJson(AResponse, BuildOpenApiDocument(ARequest.Header("Accept-Language")).ToString(), 200);
}

void TBaseApiThread::HandleConfig(const TRouteParams&, const std::string& AUserRole, const THttpRequest&,
                                  THttpResponse& AResponse) {
  // The role is checked before availability, so a non-administrator gets 403 even when no
  // configuration exists.
  if (AUserRole != "administrator") {
    SendJson(AResponse, "{\"error\":\"Forbidden\"}", 403);
    return;
  }
  if (!ConfigInstance) {
    SendJson(AResponse, "{\"error\":\"Configuration is not available\"}", 500);
    return;
  }
  TJsonValue config = ConfigInstance->ToJson();
  // Secrets are masked before serialization, so the response body never holds them.
  MaskPasswords(config);
  SendJson(AResponse, config.ToString(), 200);
}

// SetPair replaces existing keys: the context's members are copied first, then "version",
// "platform" and "status" override any members of the same name.
void TBaseApiThread::BuildStatus(TJsonValue& Target) {
  if (Context_) {
    TJsonValue source = Context_->GetStatusJson();
    for (const auto& [key, value] : source.Members()) Target.SetPair(key, value);
  }
  Target.SetPair("version", Text(AppVersion));
  Target.SetPair("platform", PlatformJSON());

  // The worst state wins, except that between "OK" and "Unknown" the later
  // worker decides.
  std::string overall = "Unknown";
  // Traces: OK then Unknown gives "Unknown"; Unknown then OK gives "OK"; Warning then OK stays
  // "Warning"; OK, Error, Warning stops at "Error". No workers array, or an empty one, leaves
  // "Unknown".
  if (const TJsonValue* workers = Target.Find("workers"); workers && workers->IsArray()) {
    for (const auto& worker : workers->Items()) {
      if (!worker.IsObject()) continue;
      const TJsonValue* state = worker.Find("status");
      // A worker without a string status counts as "Unknown". Any text other than Error, Warning
      // or Unknown, such as "Running", counts as "OK".
      const std::string text = state && state->IsString() ? state->AsString() : "Unknown";
      if (text == "Error") {
        overall = "Error";
        break;
      }
      if (text == "Warning")
        overall = "Warning";
      else if (overall == "Warning")
        continue;
      else if (text == "Unknown")
        overall = "Unknown";
      else
        overall = "OK";
    }
  }
  Target.SetPair("status", Text(overall));
}

// These names are the ones the built-in routes and ErrorResponseEntry refer to through SchemaRef.
void TBaseApiThread::AddSchemas(TJsonValue& Schemas) {
  Schemas.AddPair("ErrorResponse",
                  ObjectSchema({{"error", StringSchema()}, {"message", StringSchema()}}, {"error"}));
  Schemas.AddPair("OkResponse",
                  ObjectSchema({{"status", StringSchema()}, {"message", StringSchema()}}, {"status"}));
  Schemas.AddPair("WorkerStatus", ObjectSchema({{"workerName", StringSchema()},
                                                {"status", StringSchema()},
                                                {"statusMessage", StringSchema()},
                                                {"device", StringSchema()},
                                                {"deviceType", StringSchema()},
                                                {"deviceSubtype", StringSchema()},
                                                {"lastActivity", StringSchema()},
                                                {"totalEvents", IntegerSchema()},
                                                {"lastEventTimestamp", StringSchema()}},
                                               {}));
  Schemas.AddPair("StatusResponse", ObjectSchema({{"status", StringSchema()},
                                                  {"version", StringSchema()},
                                                  {"startupTimestamp", StringSchema()},
                                                  {"currentTimestamp", StringSchema()},
                                                  {"workers", ArraySchema("WorkerStatus")}},
                                                 {}));
  // A file upload in a multipart body is described as a string with the binary format.
  TJsonValue binary = StringSchema();
  binary.AddPair("format", Text("binary"));
  Schemas.AddPair("UpgradeForm",
                  ObjectSchema({{"file", binary}, {"platform", StringSchema()}, {"md5", StringSchema()}},
                               {"file", "platform", "md5"}));
}

TJsonValue TBaseApiThread::BuildOpenApiDocument(const std::string& acceptLanguage) {
  // The language comes from the Accept-Language value passed in.
  const int lang = IsUkrainianRequested(acceptLanguage);
  TJsonValue document = TJsonValue::Object();
  document.AddPair("openapi", Text("3.0.0"));
  document.AddPair("x-api-version", Text("1"));

  TJsonValue info = TJsonValue::Object();
  info.AddPair("title", Text("Norvel API"));
  info.AddPair("version", Text(AppVersion));
  document.AddPair("info", std::move(info));

  TJsonValue hostDefault = TJsonValue::Object();
  hostDefault.AddPair("default", Text("localhost"));
  TJsonValue portDefault = TJsonValue::Object();
  // The default port shown is the one the service is configured with.
  portDefault.AddPair("default", Text(std::to_string(ConfiguredPort())));
  TJsonValue variables = TJsonValue::Object();
  variables.AddPair("host", std::move(hostDefault));
  variables.AddPair("port", std::move(portDefault));
  TJsonValue server = TJsonValue::Object();
  server.AddPair("url", Text("http://{host}:{port}"));
  server.AddPair("variables", std::move(variables));
  TJsonValue servers = TJsonValue::Array();
  servers.Add(std::move(server));
  document.AddPair("servers", std::move(servers));

  TJsonValue requirement = TJsonValue::Object();
  // API-key schemes take no scopes, hence the empty array.
  requirement.AddPair("ApiKeyAuth", TJsonValue::Array());
  TJsonValue security = TJsonValue::Array();
  security.Add(std::move(requirement));
  document.AddPair("security", std::move(security));

  TJsonValue paths = TJsonValue::Object();
  for (const auto& route : Routes_) {
    // Routes sharing a display path are merged into one path item with one key per method.
    TJsonValue* item = paths.Find(route.Path);
    if (!item) item = &paths.AddPair(route.Path, TJsonValue::Object());
    std::string method = route.Method;
    // OpenAPI path items key their operations by lower-case method names.
    for (char& c : method)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first route of a method and path is the one requests reach.
    if (!item->Find(method)) item->AddPair(method, Operation(route, lang));
  }
  document.AddPair("paths", std::move(paths));

  TJsonValue apiKey = TJsonValue::Object();
  apiKey.AddPair("type", Text("apiKey"));
  apiKey.AddPair("in", Text("header"));
  apiKey.AddPair("name", Text("X-API-KEY"));
  TJsonValue schemes = TJsonValue::Object();
  schemes.AddPair("ApiKeyAuth", std::move(apiKey));
  TJsonValue schemas = TJsonValue::Object();
  // Every schema that an operation refers to through SchemaRef must be added here.
  AddSchemas(schemas);
  TJsonValue components = TJsonValue::Object();
  components.AddPair("securitySchemes", std::move(schemes));
  components.AddPair("schemas", std::move(schemas));
  document.AddPair("components", std::move(components));
  return document;
}
