#include "support/net/file_server.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace testsupport::net {
namespace {

// The value of a request header (name in lower case), "" when absent.
std::string header(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(at, colon - at);
    for (char& c : key) c = static_cast<char>(std::tolower(c));
    if (key != name) continue;
    std::string value = head.substr(colon + 1, end - colon - 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return "";
}

struct Range {
  uint64_t first, last;
};

// "bytes=a-" or "bytes=a-b" within size; nothing otherwise.
std::optional<Range> parseRange(const std::string& value, uint64_t size) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string asked = value.substr(6);
  const size_t dash = asked.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  const uint64_t first =
      std::strtoull(asked.substr(0, dash).c_str(), nullptr, 10);
  uint64_t last = size - 1;
  if (dash + 1 < asked.size())
    last = std::strtoull(asked.substr(dash + 1).c_str(), nullptr, 10);
  if (first >= size || last < first) return std::nullopt;
  return Range{first, std::min(last, size - 1)};
}

}  // namespace

FaultServer::Responder ServeFile(ServedFile file) {
  return [file](const std::string& head) {
    std::string validators;
    if (!file.etag.empty()) validators += "ETag: " + file.etag + "\r\n";
    if (!file.lastModified.empty())
      validators += "Last-Modified: " + file.lastModified + "\r\n";
    if (!file.date.empty()) validators += "Date: " + file.date + "\r\n";
    const std::string rangeAsked = header(head, "range");
    const std::string ifRange = header(head, "if-range");
    const uint64_t size = file.body.size();
    std::string status = "200 OK";
    std::string extra;
    uint64_t from = 0, length = size;
    if (!rangeAsked.empty() && file.rangeStatus != 0) {
      return std::vector<FaultServer::Step>{FaultServer::Send(
          "HTTP/1.1 " + std::to_string(file.rangeStatus) +
          " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
    }
    const bool validatorHolds =
        ifRange.empty() || ifRange == file.etag ||
        (file.etag.empty() && ifRange == file.lastModified);
    if (!rangeAsked.empty() && file.ranges && validatorHolds) {
      auto range = parseRange(rangeAsked, size);
      if (!range) {
        return std::vector<FaultServer::Step>{FaultServer::Send(
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
            std::to_string(size) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")};
      }
      status = "206 Partial Content";
      from = range->first;
      length = range->last - range->first + 1;
      extra = "Content-Range: bytes " + std::to_string(range->first) + "-" +
              std::to_string(range->last) + "/" + std::to_string(size) + "\r\n";
    }
    std::string body = file.body.substr(from, length);
    const bool runsOn = file.runOn > 0 && status[0] == '2' &&
                        status[1] == '0' && status[2] == '6';
    std::string response = "HTTP/1.1 " + status + "\r\n" + validators + extra;
    if (!runsOn)
      response += "Content-Length: " + std::to_string(length) + "\r\n";
    response += file.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    if (runsOn) body += std::string(file.runOn, 'x');
    if (file.cutAfter > 0 && body.size() > file.cutAfter)
      body.resize(file.cutAfter);
    *file.bodyBytes += body.size();
    std::vector<FaultServer::Step> steps{FaultServer::Send(response)};
    for (size_t at = 0; at < body.size();) {
      const size_t n = file.piece == 0
                           ? body.size()
                           : std::min<size_t>(file.piece, body.size() - at);
      steps.push_back(FaultServer::Send(body.substr(at, n)));
      at += n;
      if (at < body.size() && file.pauseMs > 0)
        steps.push_back(FaultServer::Pause(file.pauseMs));
    }
    return steps;
  };
}

}  // namespace testsupport::net
