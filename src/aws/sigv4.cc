#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

namespace wexil::aws {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string ToHex(const unsigned char* d, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Collapses runs of white space into one blank and trims both ends.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool pending = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

struct UrlParts {
  std::string host;  // host[:port]
  std::string path;
  std::string query;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts p;
  std::string_view u = url;
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) u.remove_prefix(scheme + 3);
  auto slash = u.find_first_of("/?");
  p.host = std::string(u.substr(0, slash));
  if (slash == std::string_view::npos) return p;
  u.remove_prefix(slash);
  auto q = u.find('?');
  p.path = std::string(u.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(u.substr(q + 1));
  if (auto hash = p.query.find('#'); hash != std::string::npos) p.query.resize(hash);
  return p;
}

// Removes "." and ".." segments and empty segments, keeping a leading and a trailing "/".
std::string RemoveDotSegments(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      if (seg == "..") {
        if (!out.empty()) out.pop_back();
      } else {
        out.push_back(seg);
      }
    }
    i = j + 1;
  }
  std::string r = path[0] == '/' ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (path.back() == '/' && !out.empty()) r += '/';
  return r;
}

std::string CanonicalQuery(const std::string& query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> kv;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string pair = query.substr(i, j - i);
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      kv.emplace_back(pair, "");
    } else {
      kv.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    i = j + 1;
  }
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (size_t k = 0; k < kv.size(); ++k) {
    if (k) out += '&';
    out += kv[k].first + "=" + kv[k].second;
  }
  return out;
}

bool Unsigned(const std::string& lname) {
  static const char* const kSkip[] = {"authorization", "connection", "expect", "keep-alive",
                                      "proxy-authenticate", "proxy-authorization", "te", "trailer",
                                      "transfer-encoding", "upgrade", "user-agent",
                                      "x-amzn-trace-id"};
  for (const char* s : kSkip) {
    if (lname == s) return true;
  }
  return false;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return ToHex(md, sizeof md);
}

bool BodySha256Hex(const Body& body, std::string* hex, std::string* error) {
  if (!body.is_file()) {
    *hex = Sha256Hex(body.data);
    return true;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(256 * 1024);
  int64_t done = 0;
  while (done < body.length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), body.length - done));
    ssize_t got = pread(body.fd, buf.data(), want, body.offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      EVP_MD_CTX_free(ctx);
      if (error) {
        *error = got < 0 ? std::string("read body: ") + std::strerror(errno)
                         : std::string("read body: file shorter than expected");
      }
      return false;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(got));
    done += got;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  *hex = ToHex(md, n);
  return true;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalRequest(const HttpRequest& request, const SigningParams& params,
                             const std::string& payload_hash, std::string* signed_headers) {
  UrlParts url = SplitUrl(request.url);
  std::string path;
  if (params.s3) {
    path = url.path.empty() ? "/" : url.path;
  } else {
    // Other services sign the normalised path encoded once more.
    path = UriEncode(RemoveDotSegments(url.path), /*keep_slash=*/true);
  }
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : request.headers) {
    std::string lk = Lower(TrimAll(k));
    if (Unsigned(lk)) continue;
    headers[lk].push_back(TrimAll(v));
  }
  if (!headers.count("host")) headers["host"].push_back(url.host);
  std::string canon_headers, names;
  for (const auto& [k, vs] : headers) {
    canon_headers += k + ":";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) canon_headers += ',';
      canon_headers += vs[i];
    }
    canon_headers += '\n';
    if (!names.empty()) names += ';';
    names += k;
  }
  if (signed_headers) *signed_headers = names;
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method + "\n" + path + "\n" + CanonicalQuery(url.query) + "\n" + canon_headers + "\n" +
         names + "\n" + payload_hash;
}

bool SignV4(HttpRequest& request, const Credentials& credentials, const SigningParams& params,
            std::string* error) {
  std::string payload_hash;
  if (auto given = FindHeader(request.headers, "X-Amz-Content-Sha256"); given && !params.s3) {
    payload_hash = *given;
  } else if (request.body) {
    if (!BodySha256Hex(*request.body, &payload_hash, error)) return false;
  } else {
    payload_hash = Sha256Hex("");
  }
  std::erase_if(request.headers, [](const auto& h) {
    std::string l = Lower(h.first);
    return l == "authorization" || l == "x-amz-date" || l == "date" ||
           l == "x-amz-security-token";
  });
  const std::string amz_date = AmzDate(params.time);
  const std::string date = amz_date.substr(0, 8);
  if (!FindHeader(request.headers, "Host")) {
    request.headers.emplace_back("Host", SplitUrl(request.url).host);
  }
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  }
  if (params.s3) SetHeader(request.headers, "X-Amz-Content-Sha256", payload_hash);

  std::string signed_headers;
  std::string canonical = CanonicalRequest(request, params, payload_hash, &signed_headers);
  const std::string scope = date + "/" + params.region + "/" + params.service + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string k = HmacSha256("AWS4" + credentials.secret_access_key, date);
  k = HmacSha256(k, params.region);
  k = HmacSha256(k, params.service);
  k = HmacSha256(k, "aws4_request");
  std::string sig = HmacSha256(k, to_sign);
  request.headers.emplace_back(
      "Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                           ", SignedHeaders=" + signed_headers +
                           ", Signature=" +
                           ToHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
  return true;
}

}  // namespace wexil::aws
