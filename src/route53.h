// Route 53 Domains (registration) and Route 53 (hosted zones, records, the site's alias).
//
// Every operation makes its own client and ends the process itself (through the console's fatal
// helpers) on a failure it does not handle; none returns an error.
#ifndef WEXIL_ROUTE53_H_
#define WEXIL_ROUTE53_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "aws/client.h"
#include "config.h"

namespace wexil {

// ---- clients (region "us-east-1" whatever the environment names) ------------------------------

std::unique_ptr<aws::Client> route53Service();
std::unique_ptr<aws::Client> route53DomainsService();

// ---- domain registration ----------------------------------------------------------------------

// Makes sure the account holds the root domain of config.Domain (its registrable domain, see
// getRootDomain()), registering it (after a prompt unless `autoRegister`) when it is missing and
// available. Requests name the root in request form; the lines printed, as written.
void ensureDomainRegistered(const configType& config, bool autoRegister);

// The registrar's detail answer for `domain`, or nullopt when the account does not hold it.
std::optional<nlohmann::json> getDomainDetails(const std::string& domain);

// True when `domain` can be registered; a "PENDING" answer is asked again up to 3 times.
bool getDomainAvailability(const std::string& domain);
// One availability check, then (on "PENDING", 1 s later) up to `retries` more.
bool getDomainAvailabilityWithRetries(const std::string& domain, int retries);

// Registers `domain` (request form) for one year with `contactDetails` as all three contacts,
// and follows the registration for up to 60 polls, one a minute. Returns on success or at the
// time-out. The progress line names `shownAs` (the root as the user wrote it) when given.
void registerDomain(const std::string& domain, const contactDetailsType& contactDetails,
                    const std::string& shownAs = "");

// The registrar's ContactDetail for `contact`: all eleven members, values unchanged.
nlohmann::json contactDetail(const contactDetailsType& contact);

// ---- hosted zones and records -----------------------------------------------------------------

// The alias target of a record, as Route 53 receives it.
struct aliasTargetType {
  std::string DNSName;
  bool EvaluateTargetHealth = false;
  std::string HostedZoneId;
};

// The hosted zone id through which CloudFront distributions are alias targets.
inline constexpr const char kCloudFrontHostedZoneId[] = "Z2FDTNDATAQYW2";

// True when `held` (a name as the tool holds it) names the same thing as `answered` (a Name
// member of a Route 53 answer, which ends in "."): they are equal once `held` carries a final
// "." — one is appended only when it has none. Exact, byte for byte.
bool dnsNameMatches(std::string_view held, std::string_view answered);

// The id (as ListHostedZones gives it, "/hostedzone/...") of the hosted zone named after the
// root domain of `domain` (in request form); of several, the last listed. Ends the run when
// there is none.
std::string getHostedZone(const std::string& domain);

// True when the zone holds a record set named `domain` of type `recordType`.
bool dnsRecordExists(const std::string& hostedZoneID, const std::string& domain,
                     const std::string& recordType);

// The ChangeResourceRecordSetsRequest document that CREATEs one record set: `recordValue` as its
// one value when given, `aliasTarget` when given, TTL 300 when there is no alias target.
std::string changeBatchXml(const std::string& recordName, const std::string& recordType,
                           const std::optional<std::string>& recordValue,
                           const std::optional<aliasTargetType>& aliasTarget);

// Creates a record set in the hosted zone of `domain`'s root domain. Returns once Route 53
// accepted the change (it does not wait for the change to reach the name servers).
void createDNSRecord(const std::string& domain, const std::string& recordName,
                     const std::string& recordType, const std::optional<std::string>& recordValue,
                     const std::optional<aliasTargetType>& aliasTarget);

// Creates an A record named `recordName` that aliases the distribution `cloudfrontDomain`.
void createAliasRecord(const std::string& hostedZoneDomain, const std::string& recordName,
                       const std::string& cloudfrontDomain);

// Makes sure the root domain's hosted zone holds an A record named `mainDomain` (in request
// form), creating an alias to the distribution `cloudfrontDomain` when there is none. An
// existing A record is left as it is, wherever it points.
void ensureDomainPointingToCloudfront(const std::string& cloudfrontDomain,
                                      const std::string& mainDomain);

}  // namespace wexil

#endif  // WEXIL_ROUTE53_H_
