// Request signing for object storage, checked against AWS's published examples and
// against an independent signer (the aws4 npm package) run as a separate process.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <ctime>

#include "aws_sigv4.h"
#include "test_support.h"

namespace {

using namespace velmora::Utils::SigV4;
using orvix::test::ChildProcess;
using orvix::test::TempDir;

const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return timegm(&parts);
}

TEST(SigV4, PrimitivesMatchKnownDigests) {
    EXPECT_EQ(sha256Hex(""), kEmptyHash);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(formatAmzDate(utc(2013, 5, 24)), "20130524T000000Z");
    EXPECT_EQ(formatAmzDate(utc(2026, 12, 31, 23, 59, 58)), "20261231T235958Z");
    EXPECT_EQ(uriEncode("a b/c~d_e.f-g+h=&*", true), "a%20b/c~d_e.f-g%2Bh%3D%26%2A");
    EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(uriEncode("\xD0\xBF\xFF", true), "%D0%BF%FF");
    EXPECT_EQ(requestTarget("/b/k y", {{"z", "1"}, {"a", "x y"}}), "/b/k%20y?a=x%20y&z=1");
    EXPECT_EQ(requestTarget("", {}), "/");
}

// AWS's worked example "GET Object" (S3 API reference, header-based authentication).
TEST(SigV4, ReproducesTheDocumentedGetObjectExample) {
    const Request request{"GET",
                          "/test.txt",
                          {},
                          {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
                          kEmptyHash};
    const Signed result = sign(request, "us-east-1", "s3", kExampleCredentials, utc(2013, 5, 24));
    EXPECT_EQ(result.canonicalRequest,
              "GET\n"
              "/test.txt\n"
              "\n"
              "host:examplebucket.s3.amazonaws.com\n"
              "range:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n"
              "\n"
              "host;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(result.stringToSign,
              "AWS4-HMAC-SHA256\n"
              "20130524T000000Z\n"
              "20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(result.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(result.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    // The headers to send carry exactly what was signed.
    const Pairs expectedHeaders{{"Host", "examplebucket.s3.amazonaws.com"},
                                {"Range", "bytes=0-9"},
                                {"x-amz-content-sha256", kEmptyHash},
                                {"x-amz-date", "20130524T000000Z"},
                                {"Authorization", result.authorization}};
    EXPECT_EQ(result.headers, expectedHeaders);
}

// The other worked examples of the same page: an object PUT with a body hash and
// extra headers, and bucket GETs with a bare sub-resource and a sorted query.
TEST(SigV4, ReproducesTheOtherDocumentedExamples) {
    struct Case {
        Request request;
        std::string signature;
    };
    const Case cases[] = {
        {{"PUT",
          "/test$file.text",
          {},
          {{"Host", "examplebucket.s3.amazonaws.com"},
           {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
          sha256Hex("Welcome to Amazon S3.")},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {{"GET", "/", {{"lifecycle", ""}}, {{"Host", "examplebucket.s3.amazonaws.com"}}, kEmptyHash},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {{"GET",
          "/",
          {{"prefix", "J"}, {"max-keys", "2"}},
          {{"Host", "examplebucket.s3.amazonaws.com"}},
          kEmptyHash},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        const Signed result = sign(c.request, "us-east-1", "s3", kExampleCredentials, utc(2013, 5, 24));
        EXPECT_EQ(result.signature, c.signature) << result.canonicalRequest;
    }
}

TEST(SigV4, RefusesARequestWithoutHost) {
    const Request request{"GET", "/b/k", {}, {}, kUnsignedPayload};
    EXPECT_THROW(sign(request, "us-east-1", "s3", kExampleCredentials, utc(2013, 5, 24)),
                 std::invalid_argument);
}

// A table of requests signed by the agent and by aws4 with the same inputs and time:
// the Authorization headers must agree byte for byte.
TEST(SigV4, AgreesWithAnIndependentSigner) {
    struct Case {
        std::string method;
        std::string path;
        Pairs query;
        Pairs headers;
        std::string payloadHash;
        std::string region;
        Credentials credentials;
        std::time_t time;
    };
    const Credentials s3rver{"S3RVER", "S3RVER"};
    const std::string host = "127.0.0.1:9000";
    const std::time_t t1 = utc(2026, 2, 16, 13, 52, 48);
    const std::time_t t2 = utc(1999, 12, 31, 23, 59, 59);
    const std::vector<Case> cases = {
        {"PUT", "/develop/plain.jpg", {}, {{"Host", host}}, kUnsignedPayload, "us-east-1", s3rver, t1},
        {"GET",
         "/develop/VelmoraMonitoring/RecognitionModules/42/log file 1.txt",
         {},
         {{"Host", host}},
         kUnsignedPayload,
         "us-east-1",
         s3rver,
         t1},
        {"PUT", "/develop/a//b/./c/../d", {}, {{"Host", host}}, kUnsignedPayload, "us-east-1", s3rver, t1},
        {"GET",
         "/develop/\xD0\xB1\xD1\x8D\xD0\xBA\xD0\xB0\xD0\xBF.evom",
         {},
         {{"Host", host}},
         kUnsignedPayload,
         "us-east-1",
         kExampleCredentials,
         t2},
        {"GET",
         "/develop/caf\xC3\xA9 \xE2\x82\xAC/\xF0\x9F\x93\xB7.jpg",
         {},
         {{"Host", "storage.example.com"}},
         kUnsignedPayload,
         "eu-central-1",
         kExampleCredentials,
         t1},
        {"PUT",
         "/develop/odd+name=1&x!'()*~$@,;:.bin",
         {},
         {{"Host", host}},
         sha256Hex("payload"),
         "us-east-1",
         s3rver,
         t1},
        {"GET",
         "/develop",
         {{"list-type", "2"}, {"prefix", "Velmora Monitoring/\xD1\x8F"}},
         {{"Host", host}},
         kUnsignedPayload,
         "us-east-1",
         s3rver,
         t1},
        {"GET", "/develop", {{"acl", ""}}, {{"Host", host}}, kEmptyHash, "us-east-1", s3rver, t2},
        {"GET",
         "/develop",
         {{"max-keys", "10"}, {"delimiter", "/"}, {"marker", "a+b&c=d"}},
         {{"Host", host}},
         kUnsignedPayload,
         "us-west-2",
         kExampleCredentials,
         t1},
        {"DELETE",
         "/develop/key",
         {},
         {{"Host", host}, {"X-Amz-Meta-Note", "  two   spaces  inside "}},
         kUnsignedPayload,
         "us-east-1",
         s3rver,
         t1},
        {"PUT",
         "/develop/typed.json",
         {},
         {{"host", host}, {"Content-Type", "application/json"}},
         sha256Hex("{}"),
         "us-east-1",
         s3rver,
         t2},
    };

    TempDir dir;
    boost::json::array input;
    std::vector<Signed> ours;
    for (const auto& c : cases) {
        const Request request{c.method, c.path, c.query, c.headers, c.payloadHash};
        ours.push_back(sign(request, c.region, "s3", c.credentials, c.time));
        boost::json::object headers;
        for (const auto& [name, value] : c.headers) {
            headers[name] = value;
        }
        headers["X-Amz-Date"] = formatAmzDate(c.time);
        headers["X-Amz-Content-Sha256"] = c.payloadHash;
        input.push_back(boost::json::object{{"method", c.method},
                                            {"target", requestTarget(c.path, c.query)},
                                            {"headers", headers},
                                            {"region", c.region},
                                            {"service", "s3"},
                                            {"accessKeyId", c.credentials.accessKeyId},
                                            {"secretAccessKey", c.credentials.secretAccessKey}});
    }
    orvix::test::writeFile(dir.file("cases.json"), boost::json::serialize(input));

    const std::string script = std::string(ORVIX_SOURCE_DIR) + "/tests/peers/sign.js";
    ChildProcess node({"/usr/bin/env", "node", script, dir.file("cases.json")}, {}, dir.path());
    ASSERT_EQ(node.wait(std::chrono::seconds(30)), 0) << node.stderrText();
    const auto theirs = boost::json::parse(node.stdoutText()).as_array();
    ASSERT_EQ(theirs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& other = theirs[i].as_object();
        EXPECT_EQ(ours[i].canonicalRequest, std::string(other.at("canonical").as_string())) << "case " << i;
        EXPECT_EQ(ours[i].authorization, std::string(other.at("authorization").as_string())) << "case " << i;
    }
}

}  // namespace
