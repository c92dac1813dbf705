#include "aws/client.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <charconv>
#include <cstdlib>

#include <curl/curl.h>
#include <re2/re2.h>

#include "aws/retry.h"
#include "aws/sigv4.h"
#include "env.h"

namespace wexil::aws {

struct ClientShared {
  Service service;
  std::string region;  // "" when the client has none
  std::string user_agent;
  std::optional<Endpoint> endpoint;
  std::optional<ServiceError> endpoint_error;  // fails every call when set
  std::unique_ptr<CredentialsCache> credentials;
  TransportOptions transport;
  std::function<std::unique_ptr<HttpTransport>()> transport_factory;  // null: libcurl's
  int max_attempts = kDefaultMaxAttempts;
  RetryQuota quota;
  std::atomic<int64_t> clock_offset_ms{0};
};

namespace {

std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Base64(const unsigned char* d, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string ContentMd5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return Base64(md, n);
}

ErrorStyle StyleOf(Service s) {
  switch (s) {
    case Service::kS3: return ErrorStyle::kS3;
    case Service::kAcm:
    case Service::kRoute53Domains: return ErrorStyle::kJson;
    default: return ErrorStyle::kRestXml;
  }
}

std::string JsonTargetPrefix(Service s) {
  switch (s) {
    case Service::kAcm: return "CertificateManager";
    case Service::kRoute53Domains: return "Route53Domains_v20140515";
    default: return "";
  }
}

bool LooksLikeXml(const std::string& body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '<';
  }
  return false;
}

// The members of `request` that the operation lacks, as the SDKs word them.
std::optional<ServiceError> Validate(const Operation& op, const Members& members,
                                     const Body& body, const nlohmann::json* json) {
  const std::string shape = InputShapeName(op);
  std::vector<std::string> problems;
  for (const auto& [name, value] : members) {
    const MemberBinding* binding = nullptr;
    for (const MemberBinding& b : op.members) {
      if (b.name == name) binding = &b;
    }
    if (!binding) {
      problems.push_back("unknown member, " + shape + "." + name);
    } else if (binding->location == Location::kHeader &&
               value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      // A line break would end the header early and start one of the caller's choosing.
      problems.push_back("line break in header value, " + shape + "." + name);
    }
  }
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!op.body_root.empty() && !body.is_file() && !body.data.empty()) {
    if (doc.load_buffer(body.data.data(), body.data.size())) root = doc.document_element();
  }
  for (const MemberBinding& b : op.members) {
    if (!b.required) continue;
    bool present = false;
    bool empty_label = false;
    switch (b.location) {
      case Location::kLabel:
      case Location::kGreedyLabel:
      case Location::kQuery:
      case Location::kHeader: {
        auto it = members.find(b.name);
        present = it != members.end();
        empty_label = present && it->second.empty() &&
                      (b.location == Location::kLabel || b.location == Location::kGreedyLabel);
        break;
      }
      case Location::kPayload:
        present = body.size() > 0;
        break;
      case Location::kBody:
        if (json) {
          present = json->is_object() && json->contains(b.name) && !(*json)[b.name].is_null();
        } else {
          present = root && xml::Child(root, b.name);
        }
        break;
    }
    if (!present) {
      problems.push_back("missing required field, " + shape + "." + b.name);
    } else if (empty_label) {
      problems.push_back("minimum field size of 1, " + shape + "." + b.name);
    }
  }
  if (problems.empty()) return std::nullopt;
  std::string msg = std::to_string(problems.size()) + " validation error(s) found.\n";
  for (const std::string& p : problems) msg += "- " + p + ".\n";
  return ServiceError::Local("InvalidParameter", msg);
}

std::string EncodeDotSegments(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == ".") seg = "%2E";
    if (seg == "..") seg = "%2E%2E";
    out += seg;
    if (j < path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

std::string DefaultUserAgent() {
  std::string ua = "wexil-aws/1.0";
  if (curl_version_info_data* v = curl_version_info(CURLVERSION_NOW)) {
    ua += std::string(" libcurl/") + v->version;
  }
  return ua;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  auto v = FindHeader(headers, name);
  return v ? *v : std::string();
}

pugi::xml_node Response::Root() const { return xml ? xml->document_element() : pugi::xml_node(); }

std::string Response::Text(std::string_view path) const { return xml::TextOr(Root(), path); }

Client::Client(std::shared_ptr<ClientShared> shared)
    : shared_(std::move(shared)),
      transport_(shared_->transport_factory ? shared_->transport_factory()
                                            : std::make_unique<Transport>(shared_->transport)) {}

Client::~Client() = default;

Service Client::service() const { return shared_->service; }
const std::string& Client::region() const { return shared_->region; }
int Client::max_attempts() const { return shared_->max_attempts; }

std::unique_ptr<Client> Client::Fork() const { return std::unique_ptr<Client>(new Client(shared_)); }

Outcome<std::unique_ptr<Client>> NewClient(Service service, std::optional<std::string> region) {
  ClientOptions o;
  o.region = std::move(region);
  return NewClient(service, std::move(o));
}

Outcome<std::unique_ptr<Client>> NewClient(Service service, ClientOptions options) {
  Outcome<SharedConfig> cfg = LoadSharedConfig();
  if (!cfg.ok()) return cfg.error();
  Profile profile = cfg.value().SelectedProfile();

  auto shared = std::make_shared<ClientShared>();
  shared->service = service;
  // CloudFront and Route 53 have one global endpoint; any region given to them is unused.
  shared->region = options.region.value_or("");

  std::string bundle = EnvVar("AWS_CA_BUNDLE");
  if (bundle.empty()) bundle = profile.Get("ca_bundle");
  if (!bundle.empty()) {
    bundle = ExpandHome(bundle);
    std::string why = CheckCaBundle(bundle);
    if (!why.empty()) {
      return ServiceError::Local("LoadCustomCABundleError",
                                 "failed to load custom CA bundle PEM file", why);
    }
    shared->transport.ca_bundle = bundle;
  }
  // WEXIL_READ_TIMEOUT: the seconds a request may go without a byte from the peer before it is
  // abandoned (and retried); a positive number ("30", "0.5"; to the millisecond) of at most a
  // day, else the default of 60.
  if (std::string t = EnvVar("WEXIL_READ_TIMEOUT"); !t.empty()) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds,
                                     std::chars_format::fixed);
    if (ec == std::errc() && end == t.data() + t.size() && seconds >= 0.001 &&
        seconds <= 86400) {
      shared->transport.read_timeout =
          std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    }
  }

  Outcome<Endpoint> ep =
      ResolveEndpoint(service, shared->region, CustomEndpointUrl(service, profile));
  if (ep.ok()) {
    shared->endpoint = ep.value();
  } else {
    shared->endpoint_error = ep.error();
  }
  shared->credentials = std::make_unique<CredentialsCache>(
      options.credentials ? std::move(options.credentials) : DefaultCredentialsChain(cfg.value()));
  shared->transport_factory = std::move(options.transport_factory);
  shared->max_attempts = MaxAttempts(profile.Get("max_attempts"));
  shared->user_agent = DefaultUserAgent();
  if (!options.user_agent_extra.empty()) shared->user_agent += " " + options.user_agent_extra;
  return std::unique_ptr<Client>(new Client(std::move(shared)));
}

Outcome<Response> Client::Send(const Operation& op, HttpRequest http, const Body* body) {
  ClientShared& sh = *shared_;
  const bool s3 = sh.service == Service::kS3;
  SigningParams params;
  params.service = SigningName(sh.service);
  params.region = sh.endpoint->signing_region;
  params.s3 = s3;
  int retry_cost = 0;
  for (int attempt = 0;; ++attempt) {
    Outcome<Credentials> creds = sh.credentials->Get();
    if (!creds.ok()) return creds.error();
    HttpRequest req = http;
    req.body = body;
    params.time = GetEnv()->Now() + std::chrono::milliseconds(sh.clock_offset_ms.load());
    std::string sign_error;
    if (!SignV4(req, creds.value(), params, &sign_error)) {
      return ServiceError::Local("RequestError", "send request failed", sign_error);
    }
    HttpResponse resp;
    TransportError terr;
    ServiceError err;
    bool retryable = false;
    bool timeout = false;
    if (!transport_->Send(req, &resp, &terr)) {
      err = ServiceError::Local("RequestError", "send request failed", terr.message);
      retryable = terr.retryable;
      timeout = terr.timeout;
    } else {
      bool failed = resp.status < 200 || resp.status >= 300;
      // S3 may fail CompleteMultipartUpload (and copies) after it sent status 200.
      if (!failed && s3 && op.method == "POST" && IsS3ErrorBody(resp.body)) failed = true;
      if (!failed) {
        sh.quota.Release(retry_cost);
        Response out;
        out.status = resp.status;
        out.attempts = attempt + 1;
        out.headers = std::move(resp.headers);
        out.body = std::move(resp.body);
        if (LooksLikeXml(out.body)) {
          auto doc = std::make_shared<pugi::xml_document>();
          if (doc->load_buffer(out.body.data(), out.body.size())) out.xml = std::move(doc);
        }
        return out;
      }
      err = ErrorFromAnswer(StyleOf(sh.service), resp.status, resp.headers, resp.body, sh.region);
      retryable = IsRetryable(err, false);
      if (IsClockSkewCode(err.code)) {
        if (auto date = FindHeader(resp.headers, "Date")) {
          if (auto skew = ClockSkew(*date, params.time)) {
            sh.clock_offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(*skew).count();
            if (attempt + 1 < sh.max_attempts) continue;  // re-signed at once with the new time
          }
        }
      }
    }
    if (!retryable || attempt + 1 >= sh.max_attempts) return err;
    if (!sh.quota.Acquire(timeout, &retry_cost)) return err;
    GetEnv()->SleepFor(RetryDelay(attempt));
  }
}

Outcome<Response> Client::Call(const Request& request) {
  ClientShared& sh = *shared_;
  const Operation* op = FindOperation(sh.service, request.operation);
  if (!op || op->protocol == Protocol::kJson) {
    return ServiceError::Local("InvalidParameter", "unknown operation " + request.operation +
                                                       " for " + ServiceName(sh.service));
  }
  if (auto bad = Validate(*op, request.members, request.body, nullptr)) return *bad;
  if (sh.endpoint_error) return *sh.endpoint_error;
  const Endpoint& ep = *sh.endpoint;

  // Path and fixed query words of the template.
  std::string tmpl = op->uri;
  std::string query;
  if (auto q = tmpl.find('?'); q != std::string::npos) {
    query = tmpl.substr(q + 1);
    tmpl.resize(q);
  }
  auto member = [&](const std::string& name) {
    auto it = request.members.find(name);
    return it == request.members.end() ? std::string() : it->second;
  };
  std::string host = ep.host;
  std::string path;
  if (sh.service == Service::kS3) {
    S3Address a = AddressS3(ep, member("Bucket"), member("Key"));
    host = a.host;
    path = a.path;
  } else {
    path = ep.base_path;
    size_t i = 0;
    while (i < tmpl.size()) {
      size_t open = tmpl.find('{', i);
      if (open == std::string::npos) {
        path += tmpl.substr(i);
        break;
      }
      path += tmpl.substr(i, open - i);
      size_t close = tmpl.find('}', open);
      std::string label = tmpl.substr(open + 1, close - open - 1);
      bool greedy = !label.empty() && label.back() == '+';
      if (greedy) label.pop_back();
      std::string value;
      for (const MemberBinding& b : op->members) {
        if ((b.location == Location::kLabel || b.location == Location::kGreedyLabel) &&
            b.wire_name == label) {
          value = member(b.name);
        }
      }
      path += UriEncode(value, greedy);
      i = close + 1;
    }
    if (sh.service == Service::kRoute53) {
      // Zone and change Ids come as "/hostedzone/ID": only the bare ID goes into the path.
      static const RE2 kIdPrefix("/%2F\\w+%2F");
      RE2::GlobalReplace(&path, kIdPrefix, "/");
    }
    // A member may not turn into a "." or ".." segment, which a server would resolve against
    // the path around it.
    path = EncodeDotSegments(path);
  }

  Headers headers;
  headers.emplace_back("Host", host);
  headers.emplace_back("User-Agent", sh.user_agent);
  for (const MemberBinding& b : op->members) {
    auto it = request.members.find(b.name);
    if (it == request.members.end()) continue;
    if (b.location == Location::kQuery) {
      if (!query.empty()) query += "&";
      query += UriEncode(b.wire_name, false) + "=" + UriEncode(it->second, false);
    } else if (b.location == Location::kHeader) {
      SetHeader(headers, b.wire_name, it->second);
    }
  }
  Body body = request.body;
  if (op->protocol == Protocol::kQuery) {
    std::string form = "Action=" + UriEncode(op->name, false) + "&Version=2011-06-15";
    for (const auto& [k, v] : request.members) form += "&" + UriEncode(k, false) + "=" + UriEncode(v, false);
    body = Body::FromString(form);
    SetHeader(headers, "Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  } else if (!body.is_file() && !body.data.empty() && !FindHeader(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/xml");
  }
  if (op->checksum_md5 && !body.is_file() && !body.data.empty()) {
    SetHeader(headers, "Content-MD5", ContentMd5(body.data));
  }
  for (const auto& h : request.extra_headers) {
    if ((h.first + h.second).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return ServiceError::Local("InvalidParameter", "line break in header " + h.first);
    }
    SetHeader(headers, h.first, h.second);
  }

  HttpRequest http;
  http.method = op->method;
  http.url = ep.scheme + "://" + host + path + (query.empty() ? "" : "?" + query);
  http.headers = std::move(headers);
  return Send(*op, std::move(http), &body);
}

Outcome<nlohmann::json> Client::CallJson(const std::string& operation,
                                         const nlohmann::json& input) {
  ClientShared& sh = *shared_;
  const Operation* op = FindOperation(sh.service, operation);
  if (!op || op->protocol != Protocol::kJson) {
    return ServiceError::Local("InvalidParameter",
                               "unknown operation " + operation + " for " + ServiceName(sh.service));
  }
  if (!input.is_null() && !input.is_object()) {
    return ServiceError::Local("InvalidParameter", "input of " + operation + " must be an object");
  }
  Body body = Body::FromString(input.is_null() ? "{}" : input.dump());
  if (auto bad = Validate(*op, {}, body, &input)) return *bad;
  if (sh.endpoint_error) return *sh.endpoint_error;
  const Endpoint& ep = *sh.endpoint;
  HttpRequest http;
  http.method = "POST";
  http.url = ep.scheme + "://" + ep.host + ep.base_path + "/";
  http.headers = {{"Host", ep.host},
                  {"User-Agent", sh.user_agent},
                  {"Content-Type", "application/x-amz-json-1.1"},
                  {"X-Amz-Target", JsonTargetPrefix(sh.service) + "." + operation}};
  Outcome<Response> out = Send(*op, std::move(http), &body);
  if (!out.ok()) return out.error();
  const std::string& text = out.value().body;
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    ServiceError e = ServiceError::Local("SerializationError", "failed decoding JSON answer");
    e.status = out.value().status;
    e.request_id = out.value().Header("x-amzn-RequestId");
    return e;
  }
  return j;
}

}  // namespace wexil::aws
