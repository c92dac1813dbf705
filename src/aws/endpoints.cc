#include "aws/endpoints.h"

#include <cstdlib>

#include "aws/sigv4.h"

namespace wexil::aws {
namespace {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool LooksLikeIpv4(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// A host[:port] without characters that could end the authority early.
bool IsSafeHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ServiceName(Service service) {
  switch (service) {
    case Service::kAcm: return "ACM";
    case Service::kCloudFront: return "CloudFront";
    case Service::kRoute53: return "Route 53";
    case Service::kRoute53Domains: return "Route 53 Domains";
    case Service::kS3: return "S3";
    case Service::kSts: return "STS";
  }
  return "";
}

std::string SigningName(Service service) {
  switch (service) {
    case Service::kAcm: return "acm";
    case Service::kCloudFront: return "cloudfront";
    case Service::kRoute53: return "route53";
    case Service::kRoute53Domains: return "route53domains";
    case Service::kS3: return "s3";
    case Service::kSts: return "sts";
  }
  return "";
}

std::string EndpointEnvSuffix(Service service) {
  switch (service) {
    case Service::kAcm: return "ACM";
    case Service::kCloudFront: return "CLOUDFRONT";
    case Service::kRoute53: return "ROUTE_53";
    case Service::kRoute53Domains: return "ROUTE_53_DOMAINS";
    case Service::kS3: return "S3";
    case Service::kSts: return "STS";
  }
  return "";
}

bool IsValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  if (region.front() == '-' || region.back() == '-') return false;
  for (char c : region) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsDnsCompatibleBucket(std::string_view bucket, bool https) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!IsLowerAlnum(bucket.front()) || !IsLowerAlnum(bucket.back())) return false;
  for (char c : bucket) {
    if (!IsLowerAlnum(c) && c != '-' && c != '.') return false;
  }
  if (bucket.find("..") != std::string_view::npos) return false;
  if (LooksLikeIpv4(bucket)) return false;
  // A dotted name does not match the wildcard certificate of S3's hosts.
  if (https && bucket.find('.') != std::string_view::npos) return false;
  return true;
}

std::optional<std::string> CustomEndpointUrl(Service service, const Profile& profile) {
  if (Env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") == "true") return std::nullopt;
  std::string v = Env("AWS_ENDPOINT_URL_" + EndpointEnvSuffix(service));
  if (v.empty()) v = Env("AWS_ENDPOINT_URL");
  if (v.empty()) v = profile.Get("endpoint_url");
  if (v.empty()) return std::nullopt;
  return v;
}

Outcome<Endpoint> ResolveEndpoint(Service service, const std::string& region,
                                  const std::optional<std::string>& custom_url) {
  const bool global = service == Service::kCloudFront || service == Service::kRoute53;
  Endpoint ep;
  if (global) {
    ep.signing_region = "us-east-1";
  } else {
    if (region.empty()) {
      return ServiceError::Local("MissingRegion", "could not find region configuration");
    }
    if (!IsValidRegion(region)) {
      return ServiceError::Local(
          "InvalidRegion", "region \"" + region +
                               "\" is not a valid host label ([a-z0-9-], 1 to 63 characters, "
                               "not starting or ending with \"-\")");
    }
    ep.signing_region = region;
  }
  if (custom_url) {
    std::string u = *custom_url;
    auto sep = u.find("://");
    if (sep == std::string::npos) {
      return ServiceError::Local("InvalidEndpoint",
                                 "endpoint URL \"" + u + "\" has no scheme (http:// or https://)");
    }
    ep.scheme = u.substr(0, sep);
    if (ep.scheme != "http" && ep.scheme != "https") {
      return ServiceError::Local("InvalidEndpoint",
                                 "endpoint URL \"" + u + "\" must use http or https");
    }
    std::string rest = u.substr(sep + 3);
    auto slash = rest.find('/');
    ep.host = rest.substr(0, slash);
    if (slash != std::string::npos) ep.base_path = rest.substr(slash);
    while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
    // A path byte that is a control character or a space would end up raw in the request line
    // and split the canonical request.
    bool path_ok = ep.base_path.find_first_of("?#") == std::string::npos;
    for (char c : ep.base_path) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) path_ok = false;
    }
    if (!IsSafeHost(ep.host) || !path_ok) {
      return ServiceError::Local("InvalidEndpoint", "endpoint URL \"" + u + "\" is not usable");
    }
    ep.custom = true;
    return ep;
  }
  ep.scheme = "https";
  const std::string suffix =
      region.rfind("cn-", 0) == 0 && !global ? ".amazonaws.com.cn" : ".amazonaws.com";
  switch (service) {
    case Service::kCloudFront:
      ep.host = "cloudfront.amazonaws.com";
      break;
    case Service::kRoute53:
      ep.host = "route53.amazonaws.com";
      break;
    case Service::kAcm:
      ep.host = "acm." + region + suffix;
      break;
    case Service::kRoute53Domains:
      ep.host = "route53domains." + region + suffix;
      break;
    case Service::kS3:
      ep.host = "s3." + region + suffix;
      break;
    case Service::kSts:
      ep.host = "sts." + region + suffix;
      break;
  }
  return ep;
}

S3Address AddressS3(const Endpoint& endpoint, const std::string& bucket, const std::string& key) {
  S3Address a;
  a.host = endpoint.host;
  a.path = endpoint.base_path;
  const bool virtual_host =
      !bucket.empty() && !endpoint.custom &&
      IsDnsCompatibleBucket(bucket, endpoint.scheme == "https");
  if (virtual_host) {
    a.host = bucket + "." + endpoint.host;
  } else if (!bucket.empty()) {
    a.path += "/" + UriEncode(bucket, /*keep_slash=*/false);
  }
  a.path += "/";
  if (!key.empty()) a.path += UriEncode(key, /*keep_slash=*/true);
  return a;
}

}  // namespace wexil::aws
