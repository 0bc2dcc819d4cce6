/*
 * Carries one request through its handlers and collects the answer. next() drives the chain, the
 * reply methods fill the response and mark it written, and the abort methods also stop the chain.
 * Values, parameters and the client address are kept for the length of the request. A streamed
 * answer goes out through the exchange chunk by chunk, its head taken from the response on the
 * first write.
 */
#include "web/context.hpp"
#include <boost/beast/http/status.hpp>

#include "web/client_address.hpp"
#include "web/json_text.hpp"

namespace corvanta::web {

// The context lives only for this call, so handlers must not keep references to it. Its response
// is moved out after the whole chain has returned.
std::function<void(Request&, Response&)> as_request_handler(Handler h) {
  return [h = std::move(h)](Request& request, Response& response) {
    Context ctx(request, request.exchange());
    h(ctx);
    response = std::move(ctx.response());
  };
}

// The index stays one ahead of the running handler. When a handler calls next() itself, the inner
// call runs the rest of the chain and leaves the index past the end, so the outer loop stops and
// no handler runs twice.
void Context::next() {
  ++index_;
  while (!aborted_) {
    std::size_t total = middleware_.size() + handlers_.size();
    std::size_t i = index_ - 1;
    if (i >= total) break;
    // Middleware and route handlers form one sequence: with two middlewares, position 2 is the
    // first route handler.
    const Handler& h = i < middleware_.size() ? middleware_[i] : handlers_[i - middleware_.size()];
    h(*this);
    ++index_;
  }
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  // An unknown name gives an empty view, the same as an empty value.
  return {};
}

void Context::json(int status, const nlohmann::ordered_json& body) {
  text(status, "application/json; charset=utf-8", EncodeJSON(body));
}

void Context::json(int status, const nlohmann::json& body) {
  text(status, "application/json; charset=utf-8", EncodeJSON(body));
}

void Context::text(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.headers.set(http::field::content_type, content_type);
  response_.body = std::move(body);
  response_.written = true;
}

void Context::redirect(int status, std::string location) {
  response_.status = status;
  response_.body.clear();
  // Browsers that do not follow redirects get a link to click, as the usual servers give.
  auto m = request_.method();
  if (m == http::verb::get || m == http::verb::head) {
    response_.headers.set(http::field::content_type, "text/html; charset=utf-8");
    // The location is escaped because it stands inside an attribute; the header below gets it
    // unescaped.
    response_.body = "<a href=\"" + HTMLEscape(location) + "\">" +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "</a>.\n\n";
  }
  response_.headers.set(http::field::location, location);
  response_.written = true;
}

// Both kinds of quotes are replaced, so the result fits in attribute values as well as in text.
// Text already escaped is escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Context::status(int status) {
  response_.status = status;
  response_.body.clear();
  response_.written = true;
}

void Context::abort_with_error(int status, std::string_view text) {
  json(status, errorResponse(text, status));
  // Aborting stops later handlers only; the calling handler goes on until it returns by itself.
  abort();
}

void Context::abort_with_status(int s) {
  status(s);
  abort();
}

void Context::set_header(std::string_view name, std::string_view value) {
  response_.headers.set(name, value);
}

void Context::add_cookie(const Cookie& c) {
  // Inserts instead of setting, so that several cookies each keep their own header line.
  response_.headers.insert(http::field::set_cookie, SetCookieValue(c));
}

const std::any* Context::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

const std::string& Context::client_address() {
  // Resolved on first use and then kept, so each later call in the request returns the same
  // address.
  if (!client_address_) {
    static const TrustedProxies kNone;
    const TrustedProxies& p = proxies_ != nullptr ? *proxies_ : kNone;
    client_address_ = p.Resolve(request_.peer_ip(), request_.header("X-Forwarded-For"),
                                request_.header("X-Real-IP"));
  }
  return *client_address_;
}

ResponseStream& Context::stream() {
  if (!stream_) stream_.emplace(*this);
  // Marked before any data is sent, since from here on the stream owns the answer.
  response_.written = true;
  return *stream_;
}

// Returns false once the stream is broken, and stays false after that. The first call sends the
// head, even when the data is empty, so an empty write can be used to open the answer early.
bool ResponseStream::write(std::string_view data) {
  if (failed_ || ctx_.exchange_ == nullptr) {
    failed_ = true;
    return false;
  }
  if (!begun_) {
    begun_ = true;
    if (!ctx_.exchange_->stream_begin(ctx_.response_)) {
      failed_ = true;
      return false;
    }
  }
  if (data.empty()) return true;  // an empty chunk would end the answer
  if (!ctx_.exchange_->stream_write(data)) failed_ = true;
  return !failed_;
}

StreamWake ResponseStream::wait(std::chrono::milliseconds d) {
  // A broken stream reports the client as gone at once instead of waiting, so a loop around wait
  // can end.
  if (failed_ || ctx_.exchange_ == nullptr) return StreamWake::client_gone;
  return ctx_.exchange_->stream_wait(d);
}

}  // namespace corvanta::web
