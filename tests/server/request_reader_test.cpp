/*
 * Checks RequestReader, which takes a request's bytes through Add in chunks of any size and is
 * complete once the head's empty line and Content-Length bytes of body have arrived; Finish,
 * called when the peer closes, completes it with whatever came. A table of raw requests is run
 * twice, all at once and one byte at a time, and both runs must agree on the parsed fields, on the
 * count of bytes left after the request, or on the RequestError message. Further tests cover
 * ParseRequest's header list and FindHeader, the head and body limits of RequestLimits, and a head
 * end split over two Add calls.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "server/request.h"
#include "server/server_error.h"

namespace pelvar::server {
namespace {

// What reading a request gave: a request, an error message, or "not yet".
struct Outcome {
  // False with an empty error means the reader was still waiting for bytes.
  bool complete = false;
  std::string error;  // the request error's message, when it failed
  Request request;
  // Bytes received past the end of the request; for two GETs sent together this is the 19 bytes of
  // the second one.
  std::size_t extra_bytes = 0;
};

// Feeds every byte in one Add, and calls Finish only when Add reported no complete request and the
// peer closed. The request and extra bytes are copied out only when complete. Any ServerError
// thrown must be of kind RequestError, and its message is kept.
Outcome ReadAtOnce(const std::string& bytes, bool peer_closed, RequestLimits limits = {}) {
  Outcome outcome;
  try {
    RequestReader reader(limits);
    if (!reader.Add(bytes) && peer_closed) reader.Finish();
    outcome.complete = reader.complete();
    if (outcome.complete) {
      outcome.request = reader.request();
      outcome.extra_bytes = reader.extra_bytes();
    }
  } catch (const ServerError& error) {
    EXPECT_EQ(error.kind(), "RequestError");
    outcome.error = error.what();
  }
  return outcome;
}

// Each byte goes in its own Add, so every boundary inside the CR LF CR LF and the body is crossed.
// Add keeps being called after the request is complete, so later bytes must be counted as extra
// rather than start another request. Add's result is ignored and complete() decides whether Finish
// is called; only the error message is kept, not its kind.
Outcome ReadByteByByte(const std::string& bytes, bool peer_closed, RequestLimits limits = {}) {
  Outcome outcome;
  try {
    RequestReader reader(limits);
    for (const char c : bytes) reader.Add(std::string_view(&c, 1));
    if (!reader.complete() && peer_closed) reader.Finish();
    outcome.complete = reader.complete();
    if (outcome.complete) {
      outcome.request = reader.request();
      outcome.extra_bytes = reader.extra_bytes();
    }
  } catch (const ServerError& error) {
    outcome.error = error.what();
  }
  return outcome;
}

struct Case {
  const char* description;
  std::string bytes;
  bool peer_closed;
  // Expected: an error message, or (when empty) these fields of a complete
  // request; `complete` false means the reader still waits for bytes.
  std::string error;
  // True when the case expects a complete request; ignored when an error message is set.
  bool complete;
  std::string method{}, target{}, path{}, query{}, version{}, body{};
  std::size_t extra_bytes = 0;
};

// Raised as soon as the request line has ended, before the rest of the head arrives, when the
// version word does not begin with the exact text "HTTP/".
const std::string kMissingVersion = "Missing HTTP protocol version in request";
// The message for an empty request line, one that starts with a blank, or a close before any byte
// arrived.
const std::string kNoMethod = "No REQUEST_METHOD passed from server.";

// Builds a case that expects a complete request; the six fields are, in order, method, target,
// path, query, version and body.
Case Read(const char* description, std::string bytes, bool peer_closed, std::array<std::string, 6> fields,
          std::size_t extra_bytes = 0) {
  Case c{description, std::move(bytes), peer_closed, "", true};
  c.method = fields[0];
  c.target = fields[1];
  c.path = fields[2];
  c.query = fields[3];
  c.version = fields[4];
  c.body = fields[5];
  c.extra_bytes = extra_bytes;
  return c;
}

// The error message alone is checked for such a case, so its complete value of false is never
// compared.
Case Failed(const char* description, std::string bytes, bool peer_closed, std::string error) {
  Case c{description, std::move(bytes), peer_closed, std::move(error), false};
  return c;
}

// A case where no error is raised and the reader still waits, so no field is compared.
Case Waiting(const char* description, std::string bytes, bool peer_closed) {
  Case c{description, std::move(bytes), peer_closed, "", false};
  return c;
}

// Each case: what arrives, whether the peer then closes, and what the reader makes of it
// (fields: method, target, path, query, version, body).
std::vector<Case> Cases() {
  // The path comes from the target by splitting off the query at the '?', turning "/" into an
  // empty path and adding a leading slash except to a one-character target such as "*". Only CR LF
  // ends a line. Content-Length is matched ignoring case, its value is stripped, the last one
  // counts, and a negative or non-numeric value means no body. The 65536-byte body limit is
  // checked on the header, before any body arrives.
  return {
      Read("a plain GET", "GET /memo.txt HTTP/1.1\r\nHost: a\r\n\r\n", false,
           {"GET", "/memo.txt", "/memo.txt", "", "1.1", ""}, 0),
      Read("the root path becomes empty", "GET / HTTP/1.1\r\n\r\n", false, {"GET", "/", "", "", "1.1", ""}, 0),
      Read("the query is split off without decoding", "GET /desktop.jpg?123&a=%20 HTTP/1.0\r\n\r\n", false,
           {"GET", "/desktop.jpg?123&a=%20", "/desktop.jpg", "123&a=%20", "1.0", ""}, 0),
      Read("a root with a query", "GET /?x=1 HTTP/1.1\r\n\r\n", false, {"GET", "/?x=1", "", "x=1", "1.1", ""}, 0),
      Read("percent signs stay as sent", "GET /a%2Fb HTTP/1.1\r\n\r\n", false,
           {"GET", "/a%2Fb", "/a%2Fb", "", "1.1", ""}, 0),
      Read("a path without its slash gets one", "GET memo.txt HTTP/1.1\r\n\r\n", false,
           {"GET", "memo.txt", "/memo.txt", "", "1.1", ""}, 0),
      Read("a one-character path keeps its form", "OPTIONS * HTTP/1.1\r\n\r\n", false,
           {"OPTIONS", "*", "*", "", "1.1", ""}, 0),
      Read("the method is kept as sent", "get /x HTTP/1.1\r\n\r\n", false, {"get", "/x", "/x", "", "1.1", ""}, 0),
      Read("an unknown method is read", "BREW /pot HTTP/1.1\r\n\r\n", false, {"BREW", "/pot", "/pot", "", "1.1", ""},
           0),
      Read("no version word is accepted", "GET /memo.txt\r\n\r\n", false, {"GET", "/memo.txt", "/memo.txt", "", "", ""},
           0),
      Failed("a version word without HTTP/ fails", "GET / FOO/1.0\r\n\r\n", false, kMissingVersion),
      Failed("the version fails as soon as the request line is there", "GET / FOO/1.0\r\nHost: a\r\n", false,
             kMissingVersion),
      Failed("HTTP/ is matched case-sensitively", "GET / http/1.1\r\n\r\n", false, kMissingVersion),
      Read("words after the version are ignored", "GET /x HTTP/1.1 more words\r\n\r\n", false,
           {"GET", "/x", "/x", "", "1.1", ""}, 0),
      Read("two blanks make an empty target", "GET  HTTP/1.1\r\n\r\n", false, {"GET", "", "", "", "1.1", ""}, 0),
      Read("two blanks before the version make it empty", "GET /x  HTTP/1.1\r\n\r\n", false,
           {"GET", "/x", "/x", "", "", ""}, 0),
      Failed("an empty request line fails", "\r\n\r\n", false, kNoMethod),
      Failed("a request line starting with a blank has no method", " / HTTP/1.1\r\n\r\n", false, kNoMethod),
      Failed("a peer that closes before sending fails", "", true, kNoMethod),
      Waiting("the head is not complete yet", "GET / HTTP/1.1\r\nHost: a\r\n", false),
      Read("a close ends an unfinished head", "GET /memo.txt HTTP/1.1\r\nHost: a", true,
           {"GET", "/memo.txt", "/memo.txt", "", "1.1", ""}, 0),
      Read("a close after a bare request line", "GET /memo.txt", true, {"GET", "/memo.txt", "/memo.txt", "", "", ""},
           0),
      Waiting("a line feed alone ends no line", "GET / HTTP/1.1\n\n", false),
      Read("the body follows Content-Length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1", false,
           {"POST", "/", "", "", "1.1", "a=1"}, 0),
      Read("the header name is matched ignoring case", "POST / HTTP/1.1\r\ncontent-LENGTH:3\r\n\r\na=1", false,
           {"POST", "/", "", "", "1.1", "a=1"}, 0),
      Read("the value is stripped of controls and blanks", "POST / HTTP/1.1\r\nContent-Length: \t 3 \x01\r\n\r\na=1",
           false, {"POST", "/", "", "", "1.1", "a=1"}, 0),
      Waiting("the body waits for its bytes", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false),
      Read("a close keeps the part of the body that came", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true,
           {"POST", "/", "", "", "1.1", "ab"}, 0),
      Read("bytes after the body are not part of it", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nabc", false,
           {"POST", "/", "", "", "1.1", "a"}, 2),
      Read("a second request is not read", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", false,
           {"GET", "/a", "/a", "", "1.1", ""}, 19),
      Read("a body without Content-Length is not read", "POST / HTTP/1.1\r\n\r\nabc", false,
           {"POST", "/", "", "", "1.1", ""}, 3),
      Read("a negative length means no body", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", false,
           {"POST", "/", "", "", "1.1", ""}, 3),
      Read("a length that is no number means no body", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", false,
           {"POST", "/", "", "", "1.1", ""}, 3),
      Read("a name followed by blanks is another name", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", false,
           {"POST", "/", "", "", "1.1", ""}, 3),
      Read("the last Content-Length counts", "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab",
           false, {"POST", "/", "", "", "1.1", "ab"}, 0),
      Read("a header line without a colon is ignored", "GET / HTTP/1.1\r\nno colon here\r\nA: b\r\n\r\n", false,
           {"GET", "/", "", "", "1.1", ""}, 0),
      Failed("a body beyond 64 KiB fails", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false,
             "Request body longer than 65536 bytes"),
      Failed("a body beyond 64 KiB fails before any of it arrives",
             "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'b'), false,
             "Request body longer than 65536 bytes"),
      Waiting("a body of exactly 64 KiB is still awaited", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", false),
      Read("a body of exactly 64 KiB is read",
           "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b') + "GET", false,
           {"POST", "/", "", "", "1.1", std::string(65536, 'b')}, 3),
      Failed("a length too large for any number fails",
             "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false,
             "Request body longer than 65536 bytes"),
      Read("a NUL inside the target is kept", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), false,
           {"GET", std::string("/a\0b", 4), std::string("/a\0b", 4), "", "1.1", ""}, 0),
  };
}

// When an error is expected, only its message is compared. Otherwise no error may occur and
// completion must match; an ASSERT failure returns from this helper, so the fields of an
// incomplete read are never compared. The trace names the case and the feeding mode.
void ExpectOutcome(const Case& expected, const Outcome& got, const char* how) {
  SCOPED_TRACE(std::string(expected.description) + " (" + how + ")");
  if (!expected.error.empty()) {
    EXPECT_EQ(got.error, expected.error);
    return;
  }
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.complete, expected.complete);
  if (!expected.complete) return;
  EXPECT_EQ(got.request.method, expected.method);
  EXPECT_EQ(got.request.target, expected.target);
  EXPECT_EQ(got.request.path, expected.path);
  EXPECT_EQ(got.request.query, expected.query);
  EXPECT_EQ(got.request.version, expected.version);
  EXPECT_EQ(got.request.body, expected.body);
  EXPECT_EQ(got.extra_bytes, expected.extra_bytes);
}

// Both feeding modes must give the same outcome for every case.
TEST(RequestReaderTest, TableOfRawRequests) {
  for (const Case& c : Cases()) {
    ExpectOutcome(c, ReadAtOnce(c.bytes, c.peer_closed), "at once");
    ExpectOutcome(c, ReadByteByByte(c.bytes, c.peer_closed), "byte by byte");
  }
}

TEST(RequestReaderTest, HeaderFieldsAreNamedAndStripped) {
  // Headers stay in the order sent with their names as written; each value is split off at the
  // first colon only and stripped of blanks, and an empty value is kept as an entry.
  const auto request = ParseRequest("GET / HTTP/1.1\r\nHost:  example:8080 \r\nX-Empty:\r\nA: b: c\r\n\r\n", false);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->headers.size(), 3u);
  EXPECT_EQ(request->headers[0].name, "Host");
  EXPECT_EQ(request->headers[0].value, "example:8080");
  EXPECT_EQ(request->headers[1].value, "");
  EXPECT_EQ(request->headers[2].value, "b: c") << "split at the first colon only";
  // FindHeader ignores case and returns nullptr for a name that is absent.
  ASSERT_NE(request->FindHeader("HOST"), nullptr);
  EXPECT_EQ(*request->FindHeader("HOST"), "example:8080");
  EXPECT_EQ(request->FindHeader("Missing"), nullptr);
}

TEST(RequestReaderTest, HeadLimitCountsTheWholeHead) {
  // Small limits, so that the head and body checks can be reached with short inputs.
  const RequestLimits limits{.max_head_bytes = 64, .max_body_bytes = 16};
  const std::string line = "GET / HTTP/1.1\r\n";
  // The head including its empty line may be exactly the limit.
  const std::string fits = line + "X: " + std::string(64 - line.size() - 3 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 64u);
  EXPECT_EQ(ReadAtOnce(fits, false, limits).error, "");
  EXPECT_TRUE(ReadAtOnce(fits, false, limits).complete);
  const std::string too_long = line + "X: " + std::string(64 - line.size() - 3 - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(ReadAtOnce(too_long, false, limits).error, "Request head longer than 64 bytes");
  EXPECT_EQ(ReadByteByByte(too_long, false, limits).error, "Request head longer than 64 bytes");
  // A head that never ends fails once the limit is reached, without waiting for more.
  EXPECT_EQ(ReadByteByByte(line + std::string(100, 'a'), false, limits).error, "Request head longer than 64 bytes");
  // A request line beyond the limit makes the head too long, whatever its version word.
  const std::string long_line = "GET /" + std::string(100, 'a') + " FOO/1.0\r\n\r\n";
  EXPECT_EQ(ReadAtOnce(long_line, false, limits).error, "Request head longer than 64 bytes");
  EXPECT_EQ(ReadByteByByte(long_line, false, limits).error, "Request head longer than 64 bytes");
  // The message names the configured body limit, 16, not the default 65536.
  EXPECT_EQ(ReadAtOnce("POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, limits).error,
            "Request body longer than 16 bytes");
}

// Splits run from an empty first chunk up to the whole request. Add returns true only in the call
// that completes the request, and a later Add, even of an empty view, still returns true.
TEST(RequestReaderTest, HeadEndSplitAcrossReadsIsFound) {
  const std::string bytes = "GET /x HTTP/1.1\r\nA: b\r\n\r\n";
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    RequestReader reader;
    const bool first = reader.Add(std::string_view(bytes).substr(0, split));
    EXPECT_EQ(first, split == bytes.size()) << "split at " << split;
    EXPECT_TRUE(reader.Add(std::string_view(bytes).substr(split))) << "split at " << split;
    EXPECT_EQ(reader.request().path, "/x");
  }
}

}  // namespace
}  // namespace pelvar::server
