// A client for one AWS service: builds the request, signs it, sends it, retries it, and turns
// the answer into a value or a ServiceError. It prints nothing.
//
// Usage
// -----
//   #include "aws/client.h"
//   namespace aws = wexil::aws;
//
//   // Set-up. Fails (as a value) only when the configuration is unusable: AWS_CA_BUNDLE names a
//   // file that cannot be opened, or a shared credentials/config file exists and cannot be
//   // parsed. The caller reports setup.error().Text() and exits non-zero.
//   auto setup = aws::NewClient(aws::Service::kRoute53, "us-east-1");
//   auto setup = aws::NewClient(aws::Service::kCloudFront, std::nullopt);  // no region at all
//   if (!setup.ok()) { ... setup.error().Text() ... }
//   std::unique_ptr<aws::Client> client = std::move(setup).value();
//
//   // REST-XML (S3, CloudFront, Route 53): name the operation, give its scalar members by name
//   // (the operation table places them in the path, query or headers, and percent-encodes
//   // them), and the XML body if the operation has one (built by the caller, root element and
//   // xmlns included).
//   aws::Request req;
//   req.operation = "GetInvalidation";
//   req.members = {{"DistributionId", dist_id}, {"Id", invalidation_id}};
//   aws::Outcome<aws::Response> out = client->Call(req);
//   if (!out.ok()) { out.error().code; out.error().Text(); }
//   // Paths are "/"-separated local names below the answer's root element (namespaces and
//   // unknown members do not matter): GetInvalidation's root is <Invalidation>, so
//   std::string status = out.value().Text("Status");
//   std::string etag = out.value().Header("ETag");
//   for (pugi::xml_node z : aws::xml::FindAll(out.value().Root(), "HostedZones/HostedZone")) ...
//
//   // Route 53: give HostedZoneId exactly as ListHostedZones returned it ("/hostedzone/Z1");
//   // the client sends only the bare identifier in the path.
//   // S3: {"Bucket", name}, {"Key", key}; headers by member: ContentType, GrantRead, ACL.
//
//   // JSON 1.1 (ACM, Route 53 Domains): operation name and input object.
//   aws::Outcome<nlohmann::json> r =
//       acm->CallJson("DescribeCertificate", {{"CertificateArn", arn}});
//
// A request that lacks a required member fails before sending with code "InvalidParameter"
// and the message "1 validation error(s) found.\n- missing required field,
// CreateInvalidationInput.DistributionId.\n". Missing credentials fail at the first request
// with code "NoCredentialProviders". A region that is not a valid host label fails every call
// with code "InvalidRegion". Failures without an answer have code "RequestError".
//
// Waiting for a member of a polled answer: aws/waiter.h (WaitUntilXml, WaitUntil). Uploading a
// file to S3 (PutObject, or multipart above 5 MiB): aws/uploader.h. Every pause (retries,
// waiter) goes through GetEnv()->SleepFor, so tests run on a fake clock.
//
// The operations each client knows, with their members, are listed in aws/operations.cc.
//
// A Client is not thread-safe; Fork() gives another client with the same configuration and
// credentials and a connection of its own, for another thread.
#ifndef WEXIL_AWS_CLIENT_H_
#define WEXIL_AWS_CLIENT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "aws/credentials.h"
#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/http.h"
#include "aws/operations.h"
#include "aws/xml.h"

namespace wexil::aws {

// Scalar members of a REST request, by member name.
using Members = std::map<std::string, std::string>;

struct Request {
  std::string operation;  // an operation of the table, e.g. "ListResourceRecordSets"
  Members members;        // path, query and header members, by name
  Body body;              // XML payload, or a file range (PutObject, UploadPart)
  Headers extra_headers;  // further headers, sent and signed as given
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The parsed body when it is XML; its root is Root().
  std::shared_ptr<pugi::xml_document> xml;
  // The attempts the call took, this answer's included; above 1, an earlier attempt may have
  // been carried out by the service although its answer was lost.
  int attempts = 1;

  // The header's value (any case), "" when absent.
  std::string Header(std::string_view name) const;
  // The document element; a null node when the body is not XML.
  pugi::xml_node Root() const;
  // The text at a "/"-separated path of local names below the root, "" when missing.
  std::string Text(std::string_view path) const;
};

struct ClientOptions {
  // The region to use, whatever AWS_REGION or the profile say; nullopt for none (CloudFront).
  std::optional<std::string> region;
  // Appended after a space to the User-Agent (the uploader adds "S3Manager").
  std::string user_agent_extra;
  // Replaces the default credential chain (tests, or other sources).
  std::unique_ptr<CredentialsProvider> credentials;
  // Makes the transport of the client and of each fork, in place of libcurl's (tests, fuzzing).
  std::function<std::unique_ptr<HttpTransport>()> transport_factory;
};

// Shared by a client and its forks.
struct ClientShared;

class Client {
 public:
  ~Client();

  // REST-XML and query-protocol calls.
  Outcome<Response> Call(const Request& request);
  // JSON 1.1 calls: X-Amz-Target "<prefix>.<operation>".
  Outcome<nlohmann::json> CallJson(const std::string& operation, const nlohmann::json& input);

  Service service() const;
  // The client's region; "" when it has none.
  const std::string& region() const;
  // A client with the same configuration and credentials, and its own connection.
  std::unique_ptr<Client> Fork() const;

  // Number of attempts for one call (AWS_MAX_ATTEMPTS, profile max_attempts, else 3).
  int max_attempts() const;

 private:
  friend Outcome<std::unique_ptr<Client>> NewClient(Service, ClientOptions);
  explicit Client(std::shared_ptr<ClientShared> shared);
  Outcome<Response> Send(const Operation& op, HttpRequest http, const Body* body);

  std::shared_ptr<ClientShared> shared_;
  std::unique_ptr<HttpTransport> transport_;
};

// Makes a client. Reads the environment and the shared files afresh every time; nothing is
// shared between two clients made by two calls.
Outcome<std::unique_ptr<Client>> NewClient(Service service, ClientOptions options);
Outcome<std::unique_ptr<Client>> NewClient(Service service, std::optional<std::string> region);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_CLIENT_H_
