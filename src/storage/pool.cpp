#include "storage/pool.hpp"

namespace corvanta::storage {

ConnectionPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->give_back(std::move(conn_));
}

ConnectionPool::ConnectionPool(std::string name, std::vector<std::string> pragmas, std::size_t max_open,
                               std::size_t max_idle)
    : name_(std::move(name)), pragmas_(std::move(pragmas)), max_open_(max_open), max_idle_(max_idle) {}

ConnectionPool::~ConnectionPool() { (void)close(); }

std::size_t ConnectionPool::open_count() {
  std::lock_guard lock(mu_);
  return open_;
}

Result<ConnectionPool::Lease> ConnectionPool::acquire(const Deadline& deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("database is closed");
    if (deadline.expired()) {
      // The wake-up of a returned connection may have gone to this caller just as its
      // deadline passed: hand it on, or another waiter sleeps beside an idle connection.
      if (!idle_.empty() || open_ < max_open_) returned_.notify_one();
      return fail(Error::deadline_exceeded());
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      conn->set_deadline(deadline);
      return Lease(this, std::move(conn));
    }
    if (open_ < max_open_) {
      ++open_;
      lock.unlock();
      auto conn = Connection::Open(name_, pragmas_, deadline);
      if (!conn) {
        lock.lock();
        --open_;
        returned_.notify_one();
        return fail(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    if (deadline.unbounded()) {
      returned_.wait(lock);
    } else {
      returned_.wait_until(lock, deadline.at());
    }
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn) {
  conn->set_deadline(Deadline::none());
  // A connection must come back clean: a transaction left open (a failed rollback, an
  // interrupted commit) would hold its locks for the next borrower.
  if (conn->in_transaction()) (void)conn->exec_script("ROLLBACK");
  bool keep = !conn->in_transaction();

  std::unique_lock lock(mu_);
  if (keep && !closed_ && idle_.size() < max_idle_) {
    idle_.push_back(std::move(conn));
    lock.unlock();
    returned_.notify_one();
    return;
  }
  --open_;
  lock.unlock();
  returned_.notify_one();
  (void)conn->close();
}

Status ConnectionPool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  returned_.notify_all();
  Status first;
  for (auto& conn : idle) {
    auto st = conn->close();
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace corvanta::storage
