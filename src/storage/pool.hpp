#pragma once
// The bounded connection pool of the store. At most `max_open` connections exist at once; up
// to `max_idle` returned ones are kept for reuse (never closed for age), the rest are closed on
// return. A caller that finds every connection busy waits for one, no longer than its
// deadline. All fields are guarded by mu_; connections are opened and closed outside it.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "storage/sqlite.hpp"

namespace corvanta::storage {

class ConnectionPool {
 public:
  // An exclusive loan of one connection, carrying the caller's deadline; returns it to the
  // pool when destroyed. Must not outlive the pool.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  ConnectionPool(std::string name, std::vector<std::string> pragmas, std::size_t max_open, std::size_t max_idle);
  ~ConnectionPool();

  // A connection for the caller, opened when none is idle and the limit allows. Errors: the
  // deadline's error, "database is closed", or the failure to open a connection.
  Result<Lease> acquire(const Deadline& deadline);
  // Closes the idle connections now and every leased one when it comes back; later acquires
  // fail. Returns the first closing error.
  Status close();

  std::size_t max_open() const { return max_open_; }
  std::size_t max_idle() const { return max_idle_; }
  std::size_t open_count();

 private:
  void give_back(std::unique_ptr<Connection> conn);

  const std::string name_;
  const std::vector<std::string> pragmas_;
  const std::size_t max_open_;
  const std::size_t max_idle_;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened
  bool closed_ = false;
};

}  // namespace corvanta::storage
