#include "aws/container_credentials.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "aws/remote_credentials.h"

namespace wexil::aws {
namespace {

constexpr char kCode[] = "ContainerCredentialsError";
constexpr char kEcsHost[] = "http://169.254.170.2";

ServiceError Fail(std::string message, std::optional<std::string> cause = std::nullopt) {
  return ServiceError::Local(kCode, std::move(message), std::move(cause));
}

bool AllowedPlainHttpHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || host == "169.254.170.2" || host == "169.254.170.23";
  }
  in6_addr v6{}, loop{}, eks{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  inet_pton(AF_INET6, "::1", &loop);
  inet_pton(AF_INET6, "fd00:ec2::23", &eks);
  return memcmp(&v6, &loop, sizeof v6) == 0 || memcmp(&v6, &eks, sizeof v6) == 0;
}

}  // namespace

std::string CheckContainerCredentialsUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return "it is not an absolute URL";
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "its scheme is neither http nor https";
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  if (authority.find('@') != std::string::npos) return "it names a user";
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return "its host is not a valid IPv6 address";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return "it names no host";
  if (scheme == "https") return "";
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!AllowedPlainHttpHost(host)) {
    return "over http its host must be a loopback address, 169.254.170.2, 169.254.170.23 or "
           "fd00:ec2::23, not " + host;
  }
  return "";
}

Outcome<ProvidedCredentials> ContainerProvider::Retrieve() {
  std::string relative = GetEnvVar("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = GetEnvVar("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  if (!relative.empty()) {
    if (relative[0] != '/') {
      return Fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with \"/\"");
    }
    url = kEcsHost + relative;
  } else if (!full.empty()) {
    if (std::string why = CheckContainerCredentialsUrl(full); !why.empty()) {
      return Fail("AWS_CONTAINER_CREDENTIALS_FULL_URI " + full + " is refused: " + why);
    }
    url = full;
  } else {
    return NoCredentials(
        "neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI "
        "is set");
  }

  std::string token;
  if (std::string file = GetEnvVar("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream ss;
    if (f) ss << f.rdbuf();
    if (!f || f.bad()) {
      return Fail("cannot read the file named by AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE, " + file);
    }
    token = ss.str();
    // A final line break is part of the file, not of the token.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  } else {
    token = GetEnvVar("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Fail("the container authorization token holds a line break");
  }

  TransportOptions topt;
  topt.connect_timeout = std::chrono::milliseconds(2000);
  topt.read_timeout = std::chrono::seconds(5);
  Transport transport(topt);
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  HttpResponse resp;
  TransportError terr;
  if (!FetchWithAttempts(transport, req, 3, &resp, &terr)) {
    return Fail("no answer from the container credentials endpoint " + url, terr.message);
  }
  if (resp.status != 200) {
    return Fail("the container credentials endpoint " + url + " answered status " +
                std::to_string(resp.status));
  }
  return CredentialsFromJsonDocument(resp.body, Name(), kCode,
                                     "the container credentials endpoint " + url);
}

}  // namespace wexil::aws
