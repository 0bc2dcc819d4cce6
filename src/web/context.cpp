#include "web/context.hpp"
#include <boost/beast/http/status.hpp>

#include "web/client_address.hpp"
#include "web/json_text.hpp"

namespace corvanta::web {

std::string_view Request::header(std::string_view name) const {
  auto it = message_.find(name);
  return it == message_.end() ? std::string_view{} : std::string_view(it->value());
}

std::string_view Request::header(http::field f) const {
  auto it = message_.find(f);
  return it == message_.end() ? std::string_view{} : std::string_view(it->value());
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::vector<std::string_view> lines;
  auto range = message_.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) lines.emplace_back(it->value());
  return FindCookie(lines, name);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded key or value: "+" is a blank, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> decode_form_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = decode_form_component(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = decode_form_component(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

Result<std::string_view> Request::body() {
  if (!body_) {
    if (exchange_ == nullptr) {
      body_ = Result<std::string_view>(std::string_view(message_.body()));
    } else {
      body_ = exchange_->read_body(body_limit_);
    }
  }
  return *body_;
}

void Context::next() {
  ++index_;
  while (!aborted_) {
    std::size_t total = middleware_.size() + handlers_.size();
    std::size_t i = index_ - 1;
    if (i >= total) break;
    const Handler& h = i < middleware_.size() ? middleware_[i] : handlers_[i - middleware_.size()];
    h(*this);
    ++index_;
  }
}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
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
    response_.body = "<a href=\"" + HTMLEscape(location) + "\">" +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "</a>.\n\n";
  }
  response_.headers.set(http::field::location, location);
  response_.written = true;
}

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
  response_.headers.insert(http::field::set_cookie, SetCookieValue(c));
}

const std::any* Context::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

const std::string& Context::client_address() {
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
  response_.written = true;
  return *stream_;
}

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
  if (failed_ || ctx_.exchange_ == nullptr) return StreamWake::client_gone;
  return ctx_.exchange_->stream_wait(d);
}

}  // namespace corvanta::web
