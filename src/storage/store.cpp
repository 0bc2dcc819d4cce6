#include "storage/store.hpp"

#include "core/text.hpp"
#include "storage/bootstrap.hpp"
#include "storage/pool.hpp"
#include "storage/schema.hpp"

namespace corvanta::storage {

namespace {

constexpr std::string_view kPragmaQuery =
    "_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(1)";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a blank, "%XX" a byte; a malformed escape stays as it is.
std::string query_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The values of every `_pragma` query parameter, in the order in which they stand.
std::vector<std::string> pragma_parameters(std::string_view name) {
  std::vector<std::string> out;
  auto q = name.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = name.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    std::string key = query_unescape(part.substr(0, eq));
    if (key != "_pragma" || eq == std::string_view::npos) continue;
    out.push_back(query_unescape(part.substr(eq + 1)));
  }
  return out;
}

// An in-memory database lives in its one connection, and a "file:" without a path is a
// private temporary database per connection: either way every statement must share a single
// connection, or each would see a database of its own.
bool single_connection_database(std::string_view name) {
  if (name.find(":memory:") != std::string_view::npos) return true;
  auto q = name.find('?');
  std::string_view path = name.substr(0, q);
  if (path == "file:") return true;
  if (q != std::string_view::npos) {
    std::string_view query = name.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      if (query.substr(0, amp) == "mode=memory") return true;
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  return false;
}

}  // namespace

Result<std::string> NormalizeSQLiteDSN(std::string_view url) {
  if (url.size() >= 9 && url.starts_with("sqlite://")) {
    std::string_view path = url.substr(9);
    if (path.empty()) return fail("invalid database.url: sqlite path is empty");
    return "file:" + std::string(path);
  }
  if (url.size() >= 5 && url.starts_with("file:")) return std::string(url);
  return fail("only sqlite URLs are supported for now (expected sqlite://... or file:...)");
}

std::string AppendSQLitePragmas(std::string_view name) {
  std::string out(name);
  out.push_back(name.find('?') != std::string_view::npos ? '&' : '?');
  out.append(kPragmaQuery);
  return out;
}

Store::Store(std::unique_ptr<ConnectionPool> pool, StoreOptions options)
    : pool_(std::move(pool)), options_(options) {}

Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const Deadline& deadline, std::string_view url, StoreOptions options) {
  auto name = NormalizeSQLiteDSN(url);
  if (!name) return fail(name.error());
  std::string full = AppendSQLitePragmas(*name);
  bool single = single_connection_database(*name);
  auto pool = std::make_unique<ConnectionPool>(full, pragma_parameters(full), single ? 1 : 8, single ? 1 : 4);

  std::shared_ptr<Store> store(new Store(std::move(pool), options));
  {
    auto lease = store->pool_->acquire(deadline);
    if (!lease) {
      (void)store->Close();
      return fail(lease.error().wrap("ping sqlite"));
    }
    auto ping = (*lease)->prepare("SELECT 1");
    Result<bool> row = ping ? ping->step() : Result<bool>(std::unexpected(ping.error()));
    if (!row) {
      (void)store->Close();  // the leased connection is closed when it comes back
      return fail(row.error().wrap("ping sqlite"));
    }
  }
  {
    auto lease = store->pool_->acquire(deadline);
    if (!lease) {
      (void)store->Close();
      return fail(lease.error().wrap("run migrations"));
    }
    Status st = schema::Migrate(**lease);
    if (st) st = bootstrap::SeedAdmin(**lease);
    if (!st) {
      (void)store->Close();
      return fail(st.error());
    }
  }
  return store;
}

Status Store::Close() {
  if (pool_ == nullptr) return {};
  return pool_->close();
}

Status Store::Ping(const Deadline& deadline) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error());
  auto st = (*lease)->prepare("SELECT 1");
  if (!st) return fail(st.error());
  if (auto row = st->step(); !row) return fail(row.error());
  return {};
}

Status Store::WithTx(const Deadline& deadline, const std::function<Status(Tx&)>& body) {
  auto lease = pool_->acquire(deadline);
  if (!lease) return fail(lease.error().wrap("begin tx"));
  Connection& conn = **lease;
  // Every transaction of the store writes: taking the write lock at the start makes a busy
  // database wait in the busy handler instead of failing at the first write after a read.
  if (auto st = conn.exec_script("BEGIN IMMEDIATE"); !st) return fail(st.error().wrap("begin tx"));
  Tx tx(conn, deadline);
  Status result = body(tx);
  if (!result) {
    // The rollback must run even after the deadline has passed.
    conn.set_deadline(Deadline::none());
    (void)conn.exec_script("ROLLBACK");
    return result;
  }
  if (auto st = conn.exec_script("COMMIT"); !st) {
    Error e = st.error().wrap("commit tx");
    conn.set_deadline(Deadline::none());
    if (conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
    return fail(std::move(e));
  }
  return {};
}

}  // namespace corvanta::storage
