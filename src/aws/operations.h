// The operations that the clients know: for each, its service, protocol, HTTP binding and the
// members its input must carry. A request that lacks a required member is refused before it is
// sent, as the AWS SDKs do.
#ifndef WEXIL_AWS_OPERATIONS_H_
#define WEXIL_AWS_OPERATIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "aws/endpoints.h"

namespace wexil::aws {

enum class Protocol { kRestXml, kJson, kQuery };

// Where a scalar member of the input goes on the wire.
enum class Location {
  kLabel,       // a "{name}" label of the URI template (percent-encoded as one segment)
  kGreedyLabel, // a "{name+}" label (S3 keys: "/" kept)
  kQuery,       // a query parameter named wire_name
  kHeader,      // a header named wire_name
  kPayload,     // the XML body as a whole (its root element is the member)
  kBody,        // an element directly below the XML body's root, or a JSON top-level member
};

struct MemberBinding {
  std::string name;       // the member's name in the input, e.g. "HostedZoneId"
  Location location;
  std::string wire_name;  // label, query parameter or header name; "" for body members
  bool required = false;
};

struct Operation {
  std::string name;       // "CreateInvalidation"
  Service service;
  Protocol protocol;
  std::string method;     // HTTP method
  // URI template with "{Label}" / "{Label+}" placeholders and fixed query words, e.g.
  // "/2017-10-30/distribution/{DistributionId}/invalidation" or "/{Bucket}?website". For S3,
  // "{Bucket}" and "{Key+}" are placed by the addressing rules.
  std::string uri;
  std::vector<MemberBinding> members;
  // The XML body's root element name when members live below it (kBody), e.g.
  // "ChangeResourceRecordSetsRequest"; "" otherwise.
  std::string body_root;
  bool checksum_md5 = false;  // send Content-MD5 of the body
};

// The operation named `name` of `service`, or nullptr.
const Operation* FindOperation(Service service, std::string_view name);

// The input shape's name as the SDKs print it: "CreateInvalidationInput".
std::string InputShapeName(const Operation& op);

// The API versions in the REST paths.
inline constexpr char kCloudFrontApiVersion[] = "2017-10-30";
inline constexpr char kRoute53ApiVersion[] = "2013-04-01";

}  // namespace wexil::aws

#endif  // WEXIL_AWS_OPERATIONS_H_
