#include "server/request.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "server/server_error.h"

namespace pelvar::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kVersionPrefix = "HTTP/";
constexpr char kWhere[] = "RequestReader";
constexpr std::size_t kUsualHeaderLines = 32;

// The next word of a request line: the text up to the next single blank.
std::string_view NextWord(std::string_view& rest) {
  const auto blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

// A positive "Content-Length", or 0 for one that is absent, not positive or
// not a number. Very large numbers saturate, so they fail the body limit.
std::size_t AnnouncedLength(const std::string* value) {
  if (value == nullptr) return 0;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::size_t length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    length = length > (std::numeric_limits<std::size_t>::max() - digit) / 10 ? std::numeric_limits<std::size_t>::max()
                                                                             : length * 10 + digit;
  }
  return negative ? 0 : length;
}

[[noreturn]] void Fail(const std::string& message) { throw ServerError(error_kind::kRequest, message, kWhere); }

void CheckVersionWord(std::string_view request_line) {
  NextWord(request_line);  // method
  NextWord(request_line);  // target
  const std::string_view version_word = NextWord(request_line);
  if (!version_word.empty() && !version_word.starts_with(kVersionPrefix)) {
    Fail("Missing HTTP protocol version in request");
  }
}

}  // namespace

const std::string* Request::FindHeader(std::string_view name) const {
  for (auto header = headers.rbegin(); header != headers.rend(); ++header) {
    if (EqualsIgnoringAsciiCase(header->name, name)) return &header->value;
  }
  return nullptr;
}

bool RequestReader::Add(std::string_view bytes) {
  if (complete_) {
    extra_bytes_ += bytes.size();
    return true;
  }
  if (head_size_) {
    TakeBody(bytes);
    return complete_;
  }
  // The head usually arrives whole in the first read; it is then read where
  // it lies, and only a head that comes in pieces is gathered.
  std::string_view received = bytes;
  if (!received_.empty()) {
    received_.append(bytes);
    received = received_;
  }
  CheckRequestLineOnceComplete(received);
  // The empty line may straddle the previous and the new bytes.
  const std::size_t from = head_searched_ >= kHeadEnd.size() - 1 ? head_searched_ - (kHeadEnd.size() - 1) : 0;
  const auto end = received.find(kHeadEnd, from);
  if (end == std::string_view::npos) {
    head_searched_ = received.size();
    if (received.size() >= limits_.max_head_bytes) {
      Fail("Request head longer than " + std::to_string(limits_.max_head_bytes) + " bytes");
    }
    if (received_.empty()) received_.assign(bytes);
    return false;
  }
  if (end + kHeadEnd.size() > limits_.max_head_bytes) {
    Fail("Request head longer than " + std::to_string(limits_.max_head_bytes) + " bytes");
  }
  head_size_ = end + kHeadEnd.size();
  TakeHead(received.substr(0, end + kLineEnd.size()));
  request_.body.reserve(body_length_);
  TakeBody(received.substr(*head_size_));
  received_ = std::string();
  return complete_;
}

void RequestReader::Finish() {
  if (complete_) return;
  if (!head_size_) {
    // The head ends where the bytes end; a last line without CR LF still counts.
    head_size_ = received_.size();
    TakeHead(received_);
    received_ = std::string();
  }
  // A body that fell short holds what arrived.
  Complete();
}

void RequestReader::CheckRequestLineOnceComplete(std::string_view received) {
  if (request_line_checked_) return;
  // Only a request line within the head limit counts: a longer one makes
  // the head too long, however the bytes were cut into reads.
  const std::string_view window = received.substr(0, limits_.max_head_bytes);
  const std::size_t from = line_searched_ > 0 ? line_searched_ - 1 : 0;
  const auto end = window.find(kLineEnd, from);
  if (end == std::string_view::npos) {
    line_searched_ = window.size();
    return;
  }
  request_line_checked_ = true;
  CheckVersionWord(received.substr(0, end));
}

// `head` holds the request line and the header lines, each but perhaps the
// last followed by CR LF; the empty line that ends the head is not in it.
void RequestReader::TakeHead(std::string_view head) {
  const auto next_line = [&head] {
    const auto end = head.find(kLineEnd);
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + kLineEnd.size());
    return line;
  };
  std::string_view request_line = next_line();
  if (!request_line_checked_) {
    request_line_checked_ = true;
    CheckVersionWord(request_line);
  }
  request_.method = NextWord(request_line);
  request_.target = NextWord(request_line);
  const std::string_view version_word = NextWord(request_line);
  request_.version = version_word.substr(std::min(version_word.size(), kVersionPrefix.size()));

  const std::string_view target = request_.target;
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) request_.query = target.substr(question + 1);
  if (path.size() > 1 && path.front() != '/') {
    request_.path.reserve(path.size() + 1);
    request_.path = "/";
    request_.path += path;
  } else if (path != "/") {
    request_.path = path;
  }

  // Room for the header lines at once, up to as many as a browser sends.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < head.size() && lines < kUsualHeaderLines; ++lines) {
    const auto* line_feed = static_cast<const char*>(std::memchr(head.data() + at, '\n', head.size() - at));
    at = line_feed == nullptr ? head.size() : static_cast<std::size_t>(line_feed - head.data()) + 1;
  }
  request_.headers.reserve(lines);
  while (!head.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request_.headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(StripBlanksAndControls(line.substr(colon + 1)))});
  }

  body_length_ = AnnouncedLength(request_.FindHeader("Content-Length"));
  if (body_length_ > limits_.max_body_bytes) {
    Fail("Request body longer than " + std::to_string(limits_.max_body_bytes) + " bytes");
  }
}

void RequestReader::TakeBody(std::string_view bytes) {
  const std::size_t taken = std::min(bytes.size(), body_length_ - request_.body.size());
  request_.body.append(bytes.substr(0, taken));
  if (request_.body.size() < body_length_) return;
  extra_bytes_ = bytes.size() - taken;
  Complete();
}

void RequestReader::Complete() {
  complete_ = true;
  if (request_.method.empty()) Fail("No REQUEST_METHOD passed from server.");
}

std::optional<Request> ParseRequest(std::string_view bytes, bool peer_closed, RequestLimits limits) {
  RequestReader reader(limits);
  if (!reader.Add(bytes) && peer_closed) reader.Finish();
  if (!reader.complete()) return std::nullopt;
  return std::move(reader.request());
}

}  // namespace pelvar::server
