/*
 * Sends one HTTP request through libcurl and returns either the reply or the stage at which the
 * exchange broke. sendOutbound runs the one-time setup, drives an easy handle in a loop that also
 * watches the cancel scope, then sorts the outcome into cancelled, too large, failed or complete.
 * The callbacks run inside curl_multi_perform on the calling thread and report through one
 * Transfer on its stack, so that state needs no lock.
 */
#include "service/auth/outbound.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessaly {
namespace {

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  bool headersSeen = false;
};

// Tests the limit before appending, so body never grows past it: with a limit of 10 and 8 bytes
// held, a chunk of 2 fits and a chunk of 3 sets tooLarge.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// A header line is the first sign of a reply; from then on a failure counts as ReadBody instead of
// NoReply.
size_t onHeader(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->headersSeen = true;
  return size * count;
}

// Lowercases from index 1 on, so "POST" becomes "Post" in error texts; an empty method reads
// "Get".
std::string methodWord(const std::string& method) {
  std::string out = method.empty() ? "Get" : method;
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

void initOutbound() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<OutboundReply, OutboundFailure> sendOutbound(const CancelScope& parent, const OutboundRequest& request) {
  initOutbound();
  const std::string what = methodWord(request.method) + " \"" + request.url + "\"";
  CancelScope scope(&parent, CancelScope::Clock::now() + request.timeout);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) {
    return std::unexpected(
        OutboundFailure{OutboundStage::NoReply, Error(ErrorKind::Internal, what + ": curl unavailable")});
  }
  struct curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers)
    headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
  // libcurl keeps a pointer to this list instead of copying it, so the list must outlive the
  // transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

  Transfer transfer;
  transfer.limit = request.maxReplyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied either; request has to stay unchanged until the loop ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_multi_add_handle(multi.get(), h);

  int running = 1;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  while (running) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // Tested before the scope, so a transfer that has just finished is not reported as cancelled.
    if (!running) break;
    if (scope.done()) {
      cancelled = true;
      break;
    }
    // Waits at most 20 ms, which bounds how late a cancellation is noticed on a silent connection.
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  int left = 0;
  // The transfer's own result arrives as a message; after a cancellation there may be none and
  // result stays CURLE_OK, hence the separate flag.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);

  auto failure = [&](const std::string& cause) {
    OutboundStage stage = transfer.headersSeen ? OutboundStage::ReadBody : OutboundStage::NoReply;
    return std::unexpected(OutboundFailure{stage, Error(ErrorKind::Internal, what + ": " + cause)});
  };
  if (cancelled || result == CURLE_OPERATION_TIMEDOUT)
    return failure(scope.done() ? scope.reason() : "context deadline exceeded");
  // Comes before the general check because the abort in onBody also surfaces as a curl write
  // error, which would hide the real cause.
  if (transfer.tooLarge) {
    return std::unexpected(OutboundFailure{
        OutboundStage::ReadBody,
        Error(ErrorKind::Internal, "reply body exceeds " + std::to_string(request.maxReplyBytes) + " bytes")});
  }
  if (result != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(result));

  OutboundReply reply;
  // Any HTTP status counts as success here, a 404 or 500 included; callers must check status
  // themselves.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(transfer.body);
  return reply;
}

}  // namespace tessaly
