#include "publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "aws/test_http_server.h"
#include "env.h"
#include "test_util.h"

namespace wexil {
namespace {

using testing::TempDir;

// ETags of known contents: the MD5 of one PutObject's body, and S3's multipart form (MD5 of the
// parts' binary MD5s, "-", the count), the parts cut as the uploader cuts them.
TEST(PublishTest, UploadEtag) {
  struct Case {
    std::string content;
    int64_t partSize, maxParts;
    std::string etag;
  } cases[] = {
      {"", 5, 10000, "d41d8cd98f00b204e9800998ecf8427e"},
      {"hello", 5, 10000, "5d41402abc4b2a76b9719d911017c592"},  // exactly one part size
      // "hello!" in parts of 5: MD5("hello") + MD5("!"), then their MD5, two parts.
      {"hello!", 5, 10000, "0d863916c854ca3eac88174ae4c22bab-2"},
      // A cap of 2 parts: 6 bytes would need 2 >= 2, so parts of 6/2+1 = 4 bytes: "hell", "o!".
      {"hello!", 5, 2, "50786ed3dcd19f23e6570b542296f5be-2"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    dir.Write("f", c.content);
    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string etag;
    Status s = uploadEtag(fd, static_cast<int64_t>(c.content.size()), c.partSize, c.maxParts,
                          &etag);
    ::close(fd);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(etag, c.etag) << "content '" << c.content << "' part size " << c.partSize
                            << " max parts " << c.maxParts;
  }
}

TEST(PublishTest, ContentEtags) {
  struct Case {
    std::string etag;
    bool content;
  } cases[] = {
      {"5d41402abc4b2a76b9719d911017c592", true},
      {"5D41402ABC4B2A76B9719D911017C592", true},
      {"b6f4e8d6a6d0a9ac8d0aafd4fa0bd4ec-2", true},
      {"b6f4e8d6a6d0a9ac8d0aafd4fa0bd4ec-10000", true},
      {"b6f4e8d6a6d0a9ac8d0aafd4fa0bd4ec-0", false},
      {"b6f4e8d6a6d0a9ac8d0aafd4fa0bd4ec-", false},
      {"\"5d41402abc4b2a76b9719d911017c592\"", false},  // quotes are taken off before
      {"5d41402abc4b2a76b9719d911017c59", false},
      {"", false},
      {"a9f1c2-kms-opaque-tag", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isContentEtag(c.etag), c.content) << c.etag;
}

TEST(PublishTest, CacheControlFirstMatchWins) {
  const cacheControlRules rules({{"\\.html$", "max-age=300"},
                                 {"^assets/", "public, max-age=31536000, immutable"},
                                 {"^drafts/", ""},
                                 {"", "no-cache"}});
  struct Case {
    std::string path, value;
  } cases[] = {
      {"index.html", "max-age=300"},
      {"assets/a.html", "max-age=300"},  // the first rule comes first
      {"assets/app.js", "public, max-age=31536000, immutable"},
      {"x/assets/app.js", "no-cache"},  // "^" anchors at the start of the path
      {"drafts/post.md", ""},           // an empty value sends none
      {"robots.txt", "no-cache"},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.valueFor(c.path), c.value) << c.path;
  EXPECT_EQ(cacheControlRules({}).valueFor("index.html"), "");
}

TEST(PublishTest, DeleteObjectsBody) {
  EXPECT_EQ(deleteObjectsXml({"a.html", "x&<y>.css"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Object><Key>a.html</Key></Object>"
            "<Object><Key>x&amp;&lt;y&gt;.css</Key></Object>"
            "<Quiet>true</Quiet></Delete>");
}

// The listing follows continuation tokens to the last page and refuses a truncated page that
// gives no new token (which would loop for ever).
TEST(PublishTest, ListBucketObjectsReadsEveryPage) {
  aws::testing::ScopedEnvVars env;
  aws::testing::ClearAwsEnv(env);
  TempDir home;
  env.Set("HOME", home.path().string());
  env.Set("AWS_ACCESS_KEY_ID", "AKIAWEXILTESTKEY0001");
  env.Set("AWS_SECRET_ACCESS_KEY", "wexil+test/secret=KEY%0001");
  aws::testing::TestHttpServer server;
  env.Set("AWS_ENDPOINT_URL", server.url());
  ScopedFakeEnv fake;
  auto made = aws::NewClient(aws::Service::kS3, "eu-west-1");
  ASSERT_TRUE(made.ok());
  auto client = std::move(made).value();

  const std::string head = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  server.Push({200, {}, head + "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1=</NextContinuationToken>"
                            "<Contents><Key>a.html</Key><ETag>&quot;5d41402abc4b2a76b9719d911017c592&quot;</ETag><Size>5</Size></Contents>"
                            "</ListBucketResult>"});
  server.Push({200, {}, head + "<IsTruncated>false</IsTruncated>"
                            "<Contents><Key>b c.css</Key><ETag>\"0d863916c854ca3eac88174ae4c22bab-2\"</ETag><Size>6</Size></Contents>"
                            "</ListBucketResult>"});
  std::map<std::string, remoteObject> objects;
  int pages = 0;
  Status s = listBucketObjects(*client, "site-bucket", &objects, &pages);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects["a.html"].etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(objects["a.html"].size, 5);
  EXPECT_EQ(objects["b c.css"].etag, "0d863916c854ca3eac88174ae4c22bab-2");
  EXPECT_EQ(objects["b c.css"].size, 6);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/site-bucket/?list-type=2");
  EXPECT_EQ(reqs[1].target, "/site-bucket/?list-type=2&continuation-token=t%2F1%3D");

  server.Push({200, {}, head + "<IsTruncated>true</IsTruncated></ListBucketResult>"});
  s = listBucketObjects(*client, "site-bucket", &objects, &pages);
  EXPECT_EQ(s.message(),
            "ListObjectsV2 said the list goes on but gave no new continuation token");
}

}  // namespace
}  // namespace wexil
