// Outbound HTTP requests (libcurl): one easy handle per request, driven by the
// multi interface so a cancelled scope or a passed deadline ends the request
// within milliseconds. Certificates are verified (libcurl's defaults).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/error.hpp"

namespace tessaly {

// Call once before any thread starts (main does); later calls do nothing.
void initOutbound();

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};  // the whole exchange, reply body included
  size_t maxReplyBytes = 16 * 1024 * 1024;    // a larger reply is a read error
};

struct OutboundReply {
  long status = 0;
  std::string body;
};

// Where a failed exchange broke: before any reply arrived, or while the reply
// body was being read.
enum class OutboundStage { NoReply, ReadBody };

struct OutboundFailure {
  OutboundStage stage;
  Error error;
};

std::expected<OutboundReply, OutboundFailure> sendOutbound(const CancelScope& scope, const OutboundRequest& request);

}  // namespace tessaly
