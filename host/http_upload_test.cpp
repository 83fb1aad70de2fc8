/*
 * Tests post_multipart against local peers: a receiver from the test peers library that records
 * what each request carried, a port with no listener, URLs it must refuse, and a hand-written
 * socket peer that sends an oversized reply. Each test checks one promise of the header: fields
 * keep their order, the file part is sent even when empty, any HTTP status comes back as a
 * Response, only a missing response throws HttpError, and the reply text is cut at
 * kMaxResponseText.
 */
#include "host/http_upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/peers/peers.h"

namespace plindo::utils::http {
namespace {

TEST(HttpUpload, PostsFieldsFileAndHeadersAndReturnsEachStatus) {
  // The receiver is built with "500,200", and the checks below expect 500 for the first request
  // and 200 for the second.
  glimmet_test::HttpReceiver rx("500,200");
  Fields fields = {{"result_id", "r1"}, {"related_id", "x y"}, {"time_stamp", "123"}};
  // The file data is built with explicit lengths, 4 bytes plus 18 zero bytes, so the zero bytes
  // are kept; these 22 bytes are the size checked at the end.
  FilePart file{"archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "results.zip",
                "application/zip"};
  // A 500 is still a response: it returns with ok false and its body, and nothing is thrown.
  Response first = post_multipart(rx.url(), fields, file, {{"Authorization", "tok en"}}, 10);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.status_code, 500);
  EXPECT_EQ(first.text, "reply 500 to request 1");
  Response second = post_multipart(rx.url(), fields, file, {{"Authorization", "tok en"}}, 10);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.status_code, 200);

  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r["path"], "/upload");
  EXPECT_EQ(r["headers"]["Authorization"], "tok en");
  // post_multipart adds an empty "Expect:" header, which makes curl leave that header out of the
  // request entirely.
  EXPECT_FALSE(r["headers"].contains("Expect"));
  ASSERT_EQ(r["fields"].size(), 3u);
  EXPECT_EQ(r["fields"][0][0], "result_id");
  EXPECT_EQ(r["fields"][1][1], "x y");
  EXPECT_EQ(r["fields"][2][0], "time_stamp");
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["name"], "archive");
  EXPECT_EQ(r["files"][0]["size"], 22);
}

TEST(HttpUpload, EmptyFilePartIsStillSent) {
  glimmet_test::HttpReceiver rx;
  // The empty data must still produce a file part of size 0, and content_type keeps its default.
  post_multipart(rx.url(), {}, FilePart{"archive", "", "results.zip"}, {}, 10);
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0]["files"].size(), 1u);
  EXPECT_EQ(reqs[0]["files"][0]["size"], 0);
}

TEST(HttpUpload, NoResponseRaisesHttpError) {
  // A port expected to have no listener, a file URL that the "http,https" protocol list refuses,
  // and text that is no URL at all; each must fail with HttpError rather than return a Response.
  std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(glimmet_test::free_port()) + "/x",
                                   "file:///etc/hostname", "not a url"};
  for (const auto& url : urls) {
    EXPECT_THROW(post_multipart(url, {}, std::nullopt, {}, 5), HttpError) << url;
  }
}

// A peer that answers with megabytes keeps only the first part of its reply
// in memory: the text goes into a log line.
TEST(HttpUpload, AHugeReplyIsCut) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  // 8 MiB is far above kMaxResponseText, so a reply that is not cut would show up clearly in the
  // size check.
  const size_t reply_size = 8 * 1024 * 1024;
  std::thread peer([&] {
    // A client that never comes leaves the peer after a minute.
    struct pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, 60000) <= 0) return;
    int c = accept(listener, nullptr, nullptr);
    std::string request;
    char buf[4096];
    // The request is small: read until its multipart body has ended.
    while (request.find("--\r\n", request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Content-Length announces all 8 MiB, so curl reads the whole reply; write_cb keeps the first
    // 64 KiB and drops the rest.
    std::string head = "HTTP/1.1 500 Refused\r\nContent-Length: " + std::to_string(reply_size) + "\r\n\r\n";
    (void)!write(c, head.data(), head.size());
    std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent < reply_size; sent += chunk.size())
      if (write(c, chunk.data(), chunk.size()) < 0) break;
    close(c);
  });
  Response r = post_multipart("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x", {{"f", "v"}},
                              std::nullopt, {}, 10);
  // The peer is joined before the listener is closed, because the thread still uses that socket.
  peer.join();
  close(listener);
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(r.text.size(), kMaxResponseText);
}

}  // namespace
}  // namespace plindo::utils::http
