// REST-XML answers as the client reads them: the body parsed into a Response, then looked up by
// the paths that the stages and the uploader use and by a path from the input. Checks that the
// path helpers agree with one another, that Escape'd text reads back unchanged inside an
// element, and that a serialised document reads back to the same serialisation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <pugixml.hpp>

#include "aws/client.h"
#include "aws/xml.h"
#include "fuzz_util.h"

namespace aws = wexil::aws;
namespace xml = wexil::aws::xml;

namespace {

void CheckPath(const pugi::xml_node& root, std::string_view path) {
  pugi::xml_node found = xml::Find(root, path);
  std::optional<std::string> text = xml::Text(root, path);
  FUZZ_CHECK(text.has_value() == static_cast<bool>(found));
  FUZZ_CHECK(xml::TextOr(root, path, "\x01") == (text ? *text : std::string("\x01")));
  std::vector<pugi::xml_node> all = xml::FindAll(root, path);
  if (!all.empty()) FUZZ_CHECK(found == all.front());
  for (const pugi::xml_node& n : all) FUZZ_CHECK(n.type() == pugi::node_element);
}

bool HasNonSpace(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeRandomLengthString(40);
  const std::string text = in.ConsumeRandomLengthString(64);
  aws::Response r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/xml"}, {"x-amzn-RequestId", "req-1"}};
  r.body = in.ConsumeRemainingBytesAsString();
  auto doc = std::make_shared<pugi::xml_document>();
  if (doc->load_buffer(r.body.data(), r.body.size())) r.xml = doc;

  FUZZ_CHECK(r.Header("X-AMZN-REQUESTID") == "req-1");
  pugi::xml_node root = r.Root();
  FUZZ_CHECK(static_cast<bool>(root) == (r.xml && r.xml->document_element()));
  static const char* const kPaths[] = {
      "UploadId", "Location", "ETag", "Code", "Message", "RequestId", "HostId",
      "Messages/Message", "Distribution/Status", "Distribution/DomainName", "Invalidation/Status",
      "HostedZones/HostedZone", "HostedZones/HostedZone/Name", "ChangeInfo/Status",
      "DistributionList/Items/DistributionSummary", "Items/DistributionSummary/Origins/Items/Origin",
      "ResourceRecordSets/ResourceRecordSet/Type", "Buckets/Bucket/Name", "", "/", "//a//"};
  for (const char* p : kPaths) {
    CheckPath(root, p);
    FUZZ_CHECK(r.Text(p) == xml::TextOr(root, p));
  }
  CheckPath(root, path);
  if (root) CheckPath(root.parent(), path);

  if (r.xml) {
    std::string once = xml::Serialize(*r.xml);
    pugi::xml_document again;
    FUZZ_CHECK(again.load_buffer(once.data(), once.size()));
    FUZZ_CHECK(xml::Serialize(again) == once);
  }

  // Text that the uploader puts into its CompleteMultipartUpload body (ETags) reads back.
  if (text.find('\0') == std::string::npos && HasNonSpace(text)) {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                       "<Part><ETag>" + xml::Escape(text) + "</ETag></Part></CompleteMultipartUpload>";
    pugi::xml_document d;
    FUZZ_CHECK(d.load_buffer(body.data(), body.size()));
    FUZZ_CHECK(xml::TextOr(d.document_element(), "Part/ETag") == text);
  }
  return 0;
}
