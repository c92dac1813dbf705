#include "route53.h"

#include <string>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace wexil {
namespace {

TEST(DnsNameMatchesTest, OneFinalDotIsAddedOnlyWhenMissing) {
  struct Case {
    const char* held;
    const char* answered;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com.", true},
      {"example.com", "example.com", false},   // answers always carry the final dot
      {"example.com", "example.com..", false},
      {"example.com.", "example.com.", true},  // ACM's record names already end in one
      {"example.com.", "example.com..", false},
      {"Example.com", "example.com.", false},  // exact, case-sensitive
      {"www.example.com", "example.com.", false},
      {"example.com", "www.example.com.", false},
      {"_x.example.com.", "_x.example.com.", true},
      {"", ".", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsNameMatches(c.held, c.answered), c.match)
        << "held '" << c.held << "' answered '" << c.answered << "'";
  }
}

TEST(ContactDetailTest, AllElevenMembersUnchanged) {
  contactDetailsType c;
  c.Address1 = " 1 Main St ";
  c.City = "Springfield";
  c.ContactType = "person";
  c.CountryCode = "us";
  c.Email = "jo@example.com";
  c.FirstName = "Jo";
  c.LastName = "Doe";
  c.PhoneNumber = "+1.5555550100";
  c.State = "IL";
  c.ZipCode = "62701";
  EXPECT_EQ(contactDetail(c), nlohmann::json::parse(R"({
    "AddressLine1": " 1 Main St ", "AddressLine2": "", "City": "Springfield",
    "ContactType": "person", "CountryCode": "us", "Email": "jo@example.com",
    "FirstName": "Jo", "LastName": "Doe", "PhoneNumber": "+1.5555550100", "State": "IL",
    "ZipCode": "62701"})"));
}

std::string Body(const std::string& rrs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<ChangeResourceRecordSetsRequest xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">"
         "<ChangeBatch><Comment>Created by wexil</Comment>"
         "<Changes><Change><Action>CREATE</Action><ResourceRecordSet>" +
         rrs + "</ResourceRecordSet></Change></Changes></ChangeBatch>"
               "</ChangeResourceRecordSetsRequest>";
}

TEST(ChangeBatchXmlTest, Shapes) {
  aliasTargetType alias;
  alias.DNSName = "d1.cloudfront.net";
  alias.HostedZoneId = kCloudFrontHostedZoneId;
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  };
  const Case cases[] = {
      {"plain record with a value",
       changeBatchXml("_a.example.com.", "CNAME", "_b.acm-validations.aws.", std::nullopt),
       Body("<Name>_a.example.com.</Name><Type>CNAME</Type><TTL>300</TTL>"
            "<ResourceRecords><ResourceRecord><Value>_b.acm-validations.aws.</Value>"
            "</ResourceRecord></ResourceRecords>")},
      {"neither value nor alias", changeBatchXml("a.example.com", "TXT", std::nullopt, std::nullopt),
       Body("<Name>a.example.com</Name><Type>TXT</Type><TTL>300</TTL>")},
      {"alias: no TTL, no records",
       changeBatchXml("www.example.com", "A", std::nullopt, alias),
       Body("<Name>www.example.com</Name><Type>A</Type><AliasTarget>"
            "<HostedZoneId>Z2FDTNDATAQYW2</HostedZoneId><DNSName>d1.cloudfront.net</DNSName>"
            "<EvaluateTargetHealth>false</EvaluateTargetHealth></AliasTarget>")},
      {"text is escaped", changeBatchXml("a&b.example.com", "TXT", "\"<v>\"", std::nullopt),
       Body("<Name>a&amp;b.example.com</Name><Type>TXT</Type><TTL>300</TTL>"
            "<ResourceRecords><ResourceRecord><Value>\"&lt;v&gt;\"</Value></ResourceRecord>"
            "</ResourceRecords>")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.xml, c.want) << c.name;
}

}  // namespace
}  // namespace wexil
