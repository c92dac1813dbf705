#include "aws/operations.h"

namespace wexil::aws {
namespace {

MemberBinding Label(std::string name, std::string label = "") {
  if (label.empty()) label = name;
  return {std::move(name), Location::kLabel, std::move(label), true};
}
MemberBinding Key() { return {"Key", Location::kGreedyLabel, "Key", true}; }
MemberBinding Query(std::string name, std::string wire, bool required = false) {
  return {std::move(name), Location::kQuery, std::move(wire), required};
}
MemberBinding Header(std::string name, std::string wire) {
  return {std::move(name), Location::kHeader, std::move(wire), false};
}
MemberBinding Payload(std::string name, bool required) {
  return {std::move(name), Location::kPayload, "", required};
}
MemberBinding Field(std::string name, bool required = true) {
  return {std::move(name), Location::kBody, "", required};
}

// Headers of the object-writing S3 operations.
std::vector<MemberBinding> ObjectHeaders(std::vector<MemberBinding> m) {
  for (auto& [name, wire] : std::vector<std::pair<std::string, std::string>>{
           {"ContentType", "Content-Type"},
           {"ACL", "x-amz-acl"},
           {"GrantRead", "x-amz-grant-read"},
           {"GrantFullControl", "x-amz-grant-full-control"},
           {"CacheControl", "Cache-Control"},
           {"ContentMD5", "Content-MD5"}}) {
    m.push_back(Header(name, wire));
  }
  return m;
}

std::vector<Operation> BuildTable() {
  using S = Service;
  using P = Protocol;
  const std::string cf = std::string("/") + kCloudFrontApiVersion;
  const std::string r53 = std::string("/") + kRoute53ApiVersion;
  std::vector<Operation> t = {
      // S3
      {"HeadBucket", S::kS3, P::kRestXml, "HEAD", "/{Bucket}", {Label("Bucket")}, "", false},
      {"CreateBucket", S::kS3, P::kRestXml, "PUT", "/{Bucket}",
       {Label("Bucket"), Payload("CreateBucketConfiguration", false), Header("ACL", "x-amz-acl"),
        Header("ObjectOwnership", "x-amz-object-ownership")},
       "", false},
      {"DeleteBucket", S::kS3, P::kRestXml, "DELETE", "/{Bucket}", {Label("Bucket")}, "", false},
      {"GetBucketLocation", S::kS3, P::kRestXml, "GET", "/{Bucket}?location", {Label("Bucket")},
       "", false},
      {"GetBucketWebsite", S::kS3, P::kRestXml, "GET", "/{Bucket}?website", {Label("Bucket")},
       "", false},
      {"PutBucketWebsite", S::kS3, P::kRestXml, "PUT", "/{Bucket}?website",
       {Label("Bucket"), Payload("WebsiteConfiguration", true)}, "", true},
      {"PutPublicAccessBlock", S::kS3, P::kRestXml, "PUT", "/{Bucket}?publicAccessBlock",
       {Label("Bucket"), Payload("PublicAccessBlockConfiguration", true)}, "", true},
      {"GetPublicAccessBlock", S::kS3, P::kRestXml, "GET", "/{Bucket}?publicAccessBlock",
       {Label("Bucket")}, "", false},
      {"DeletePublicAccessBlock", S::kS3, P::kRestXml, "DELETE", "/{Bucket}?publicAccessBlock",
       {Label("Bucket")}, "", false},
      {"PutBucketOwnershipControls", S::kS3, P::kRestXml, "PUT", "/{Bucket}?ownershipControls",
       {Label("Bucket"), Payload("OwnershipControls", true)}, "", true},
      {"GetBucketOwnershipControls", S::kS3, P::kRestXml, "GET", "/{Bucket}?ownershipControls",
       {Label("Bucket")}, "", false},
      {"ListObjectsV2", S::kS3, P::kRestXml, "GET", "/{Bucket}?list-type=2",
       {Label("Bucket"), Query("Prefix", "prefix"), Query("ContinuationToken", "continuation-token"),
        Query("MaxKeys", "max-keys")},
       "", false},
      {"ListMultipartUploads", S::kS3, P::kRestXml, "GET", "/{Bucket}?uploads",
       {Label("Bucket"), Query("Prefix", "prefix")}, "", false},
      {"PutObject", S::kS3, P::kRestXml, "PUT", "/{Bucket}/{Key+}",
       ObjectHeaders({Label("Bucket"), Key()}), "", false},
      {"GetObject", S::kS3, P::kRestXml, "GET", "/{Bucket}/{Key+}", {Label("Bucket"), Key()}, "",
       false},
      {"HeadObject", S::kS3, P::kRestXml, "HEAD", "/{Bucket}/{Key+}", {Label("Bucket"), Key()},
       "", false},
      {"DeleteObject", S::kS3, P::kRestXml, "DELETE", "/{Bucket}/{Key+}",
       {Label("Bucket"), Key()}, "", false},
      // S3 requires a checksum of the body; Content-MD5 is the one every S3 look-alike knows.
      {"DeleteObjects", S::kS3, P::kRestXml, "POST", "/{Bucket}?delete",
       {Label("Bucket"), Payload("Delete", true)}, "", true},
      {"GetObjectAcl", S::kS3, P::kRestXml, "GET", "/{Bucket}/{Key+}?acl",
       {Label("Bucket"), Key()}, "", false},
      {"CreateMultipartUpload", S::kS3, P::kRestXml, "POST", "/{Bucket}/{Key+}?uploads",
       ObjectHeaders({Label("Bucket"), Key()}), "", false},
      {"UploadPart", S::kS3, P::kRestXml, "PUT", "/{Bucket}/{Key+}",
       {Label("Bucket"), Key(), Query("PartNumber", "partNumber", true),
        Query("UploadId", "uploadId", true), Header("ContentMD5", "Content-MD5")},
       "", false},
      {"CompleteMultipartUpload", S::kS3, P::kRestXml, "POST", "/{Bucket}/{Key+}",
       {Label("Bucket"), Key(), Query("UploadId", "uploadId", true),
        Payload("MultipartUpload", false)},
       "", false},
      {"AbortMultipartUpload", S::kS3, P::kRestXml, "DELETE", "/{Bucket}/{Key+}",
       {Label("Bucket"), Key(), Query("UploadId", "uploadId", true)}, "", false},
      {"ListParts", S::kS3, P::kRestXml, "GET", "/{Bucket}/{Key+}",
       {Label("Bucket"), Key(), Query("UploadId", "uploadId", true)}, "", false},
      // CloudFront
      {"ListDistributions", S::kCloudFront, P::kRestXml, "GET", cf + "/distribution",
       {Query("Marker", "Marker"), Query("MaxItems", "MaxItems")}, "", false},
      {"CreateDistribution", S::kCloudFront, P::kRestXml, "POST", cf + "/distribution",
       {Payload("DistributionConfig", true)}, "", false},
      {"GetDistribution", S::kCloudFront, P::kRestXml, "GET", cf + "/distribution/{Id}",
       {Label("Id")}, "", false},
      {"CreateInvalidation", S::kCloudFront, P::kRestXml, "POST",
       cf + "/distribution/{DistributionId}/invalidation",
       {Label("DistributionId"), Payload("InvalidationBatch", true)}, "", false},
      {"GetInvalidation", S::kCloudFront, P::kRestXml, "GET",
       cf + "/distribution/{DistributionId}/invalidation/{Id}",
       {Label("DistributionId"), Label("Id")}, "", false},
      // Route 53
      {"ListHostedZones", S::kRoute53, P::kRestXml, "GET", r53 + "/hostedzone",
       {Query("Marker", "marker"), Query("MaxItems", "maxitems"),
        Query("DelegationSetId", "delegationsetid")},
       "", false},
      {"GetHostedZone", S::kRoute53, P::kRestXml, "GET", r53 + "/hostedzone/{Id}",
       {Label("Id")}, "", false},
      {"CreateHostedZone", S::kRoute53, P::kRestXml, "POST", r53 + "/hostedzone",
       {Field("Name"), Field("CallerReference")}, "CreateHostedZoneRequest", false},
      {"ListResourceRecordSets", S::kRoute53, P::kRestXml, "GET", r53 + "/hostedzone/{Id}/rrset",
       {Label("HostedZoneId", "Id"), Query("StartRecordName", "name"),
        Query("StartRecordType", "type"), Query("StartRecordIdentifier", "identifier"),
        Query("MaxItems", "maxitems")},
       "", false},
      {"ChangeResourceRecordSets", S::kRoute53, P::kRestXml, "POST",
       r53 + "/hostedzone/{Id}/rrset/", {Label("HostedZoneId", "Id"), Field("ChangeBatch")},
       "ChangeResourceRecordSetsRequest", false},
      {"GetChange", S::kRoute53, P::kRestXml, "GET", r53 + "/change/{Id}", {Label("Id")}, "",
       false},
      // ACM (JSON 1.1)
      {"ListCertificates", S::kAcm, P::kJson, "POST", "/", {}, "", false},
      {"RequestCertificate", S::kAcm, P::kJson, "POST", "/", {Field("DomainName")}, "", false},
      {"DescribeCertificate", S::kAcm, P::kJson, "POST", "/", {Field("CertificateArn")}, "",
       false},
      {"DeleteCertificate", S::kAcm, P::kJson, "POST", "/", {Field("CertificateArn")}, "", false},
      // Route 53 Domains (JSON 1.1)
      {"CheckDomainAvailability", S::kRoute53Domains, P::kJson, "POST", "/",
       {Field("DomainName")}, "", false},
      {"GetDomainDetail", S::kRoute53Domains, P::kJson, "POST", "/", {Field("DomainName")}, "",
       false},
      {"RegisterDomain", S::kRoute53Domains, P::kJson, "POST", "/",
       {Field("DomainName"), Field("DurationInYears"), Field("AdminContact"),
        Field("RegistrantContact"), Field("TechContact")},
       "", false},
      {"GetOperationDetail", S::kRoute53Domains, P::kJson, "POST", "/", {Field("OperationId")},
       "", false},
      {"ListDomains", S::kRoute53Domains, P::kJson, "POST", "/", {}, "", false},
      // STS (query)
      {"GetCallerIdentity", S::kSts, P::kQuery, "POST", "/", {}, "", false},
      {"AssumeRole", S::kSts, P::kQuery, "POST", "/",
       {Field("RoleArn", false), Field("RoleSessionName", false), Field("ExternalId", false),
        Field("DurationSeconds", false)},
       "", false},
  };
  return t;
}

}  // namespace

const Operation* FindOperation(Service service, std::string_view name) {
  static const std::vector<Operation>* table = new std::vector<Operation>(BuildTable());
  for (const Operation& op : *table) {
    if (op.service == service && op.name == name) return &op;
  }
  return nullptr;
}

std::string InputShapeName(const Operation& op) { return op.name + "Input"; }

}  // namespace wexil::aws
