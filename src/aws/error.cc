#include "aws/error.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "aws/xml.h"

namespace wexil::aws {

std::string ServiceError::Text() const {
  std::string t = code + ": " + message;
  if (status) {
    t += "\n\tstatus code: " + std::to_string(*status) + ", request id: " + request_id;
    if (s3) t += ", host id: " + host_id;
  }
  if (upload_id) t += "\n\tupload id: " + *upload_id;
  if (cause) t += "\ncaused by: " + *cause;
  return t;
}

namespace {

std::string HeaderOr(const Headers& headers, std::string_view name) {
  auto v = FindHeader(headers, name);
  return v ? *v : std::string();
}

// Code and message from the reason phrase, for answers that name no code. A status without a
// registered phrase reads "Unknown Status" and its number, so the code is never empty.
void FromStatus(int status, ServiceError* e) {
  std::string text = StatusText(status);
  if (text.empty()) text = "Unknown Status " + std::to_string(status);
  std::string code = text;
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  e->code = code;
  e->message = text;
}

bool ParseXml(const std::string& body, pugi::xml_document* doc) {
  if (body.empty()) return false;
  return static_cast<bool>(doc->load_buffer(body.data(), body.size(), pugi::parse_default));
}

void FromS3(int status, const Headers& headers, const std::string& body,
            const std::string& region, ServiceError* e) {
  e->s3 = true;
  e->request_id = HeaderOr(headers, "x-amz-request-id");
  e->host_id = HeaderOr(headers, "x-amz-id-2");
  pugi::xml_document doc;
  pugi::xml_node root;
  if (ParseXml(body, &doc)) root = doc.document_element();
  if (root && xml::LocalName(root) == "Error") {
    e->code = xml::TextOr(root, "Code");
    e->message = xml::TextOr(root, "Message");
    if (e->request_id.empty()) e->request_id = xml::TextOr(root, "RequestId");
    if (e->host_id.empty()) e->host_id = xml::TextOr(root, "HostId");
  }
  if (e->code.empty() && e->message.empty()) FromStatus(status, e);
  if (status == 301) {
    e->code = "BucketRegionError";
    e->message = "incorrect region, the bucket is not in '" + region + "' region";
  }
}

void FromRestXml(int status, const Headers& headers, const std::string& body, ServiceError* e) {
  e->request_id = HeaderOr(headers, "x-amzn-RequestId");
  if (e->request_id.empty()) e->request_id = HeaderOr(headers, "x-amz-request-id");
  pugi::xml_document doc;
  pugi::xml_node root;
  if (ParseXml(body, &doc)) root = doc.document_element();
  if (root) {
    pugi::xml_node err = xml::LocalName(root) == "Error" ? root : xml::Child(root, "Error");
    if (err) {
      e->code = xml::TextOr(err, "Code");
      e->message = xml::TextOr(err, "Message");
    } else if (xml::LocalName(root) == "InvalidChangeBatch") {
      // Route 53 lists the reasons of a refused change batch one per <Message>.
      e->code = "InvalidChangeBatch";
      std::string joined;
      for (pugi::xml_node m : xml::FindAll(root, "Messages/Message")) {
        if (!joined.empty()) joined += "\n";
        joined += m.text().get();
      }
      if (joined.empty()) joined = xml::TextOr(root, "Message");
      e->message = joined;
    }
    if (e->request_id.empty()) e->request_id = xml::TextOr(root, "RequestId");
  }
  if (e->code.empty() && e->message.empty()) FromStatus(status, e);
}

// "ns#Code" -> "Code"; "Code:http://..." -> "Code".
std::string CleanJsonType(std::string t) {
  if (auto colon = t.find(':'); colon != std::string::npos) t.resize(colon);
  if (auto hash = t.rfind('#'); hash != std::string::npos) t.erase(0, hash + 1);
  return t;
}

void FromJson(int status, const Headers& headers, const std::string& body, ServiceError* e) {
  e->request_id = HeaderOr(headers, "x-amzn-RequestId");
  std::string type = HeaderOr(headers, "X-Amzn-ErrorType");
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    if (type.empty()) {
      for (const char* k : {"__type", "code", "Code"}) {
        if (j.contains(k) && j[k].is_string()) {
          type = j[k].get<std::string>();
          break;
        }
      }
    }
    for (const char* k : {"message", "Message", "errorMessage"}) {
      if (j.contains(k) && j[k].is_string()) {
        e->message = j[k].get<std::string>();
        break;
      }
    }
  }
  e->code = CleanJsonType(type);
  if (e->code.empty() && e->message.empty()) FromStatus(status, e);
}

}  // namespace

ServiceError ErrorFromAnswer(ErrorStyle style, int status, const Headers& headers,
                             const std::string& body, const std::string& region) {
  ServiceError e;
  e.status = status;
  switch (style) {
    case ErrorStyle::kS3:
      FromS3(status, headers, body, region, &e);
      break;
    case ErrorStyle::kRestXml:
      FromRestXml(status, headers, body, &e);
      break;
    case ErrorStyle::kJson:
      FromJson(status, headers, body, &e);
      break;
  }
  return e;
}

bool IsS3ErrorBody(const std::string& body) {
  pugi::xml_document doc;
  if (!ParseXml(body, &doc)) return false;
  return xml::LocalName(doc.document_element()) == "Error";
}

}  // namespace wexil::aws
