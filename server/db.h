// A thin layer over SQLite: one connection, statements prepared from fixed SQL texts with
// values bound as parameters (outside input never becomes SQL text).
//
// Not thread-safe: the owner (State) serialises every use under its own lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::server {

class Statement;

class DB {
 public:
  // An empty path opens a private in-memory database.
  static Result<DB> Open(const std::string& path);
  DB(DB&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  DB& operator=(DB&&) = delete;
  DB(const DB&) = delete;
  ~DB();

  // Runs fixed SQL (schema, pragmas, transaction control); never outside input.
  Status Exec(const char* sql);
  Result<Statement> Prepare(const char* sql);
  int64_t Changes() const;

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  Error error(std::string_view what) const;
  sqlite3* db_;
  friend class Statement;
};

// A prepared statement. Bind parameters by 1-based position, Step through the rows,
// read columns by 0-based index.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int i, std::string_view text);
  Statement& Bind(int i, int64_t v);
  Statement& Bind(int i, ByteView blob);
  Statement& BindNull(int i);

  // true: a row is ready; false: done. Errors (constraint violations included) fail.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Status Run();

  std::string Text(int col) const;
  int64_t Int(int col) const;
  Bytes Blob(int col) const;
  bool IsNull(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
  friend class DB;
};

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(DB& db) : db_(db) { ok_ = db_.Exec("BEGIN IMMEDIATE").has_value(); }
  ~Transaction() {
    if (ok_ && !done_) (void)db_.Exec("ROLLBACK");
  }
  Status Commit() {
    if (!ok_) return Fail("database: transaction not started");
    done_ = true;
    return db_.Exec("COMMIT");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  DB& db_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace corvane::server
