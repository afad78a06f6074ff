// A thin layer over SQLite: one connection, statements prepared from fixed SQL texts with
// values bound as parameters (outside input never becomes SQL text). Prepared statements
// are kept per SQL text and reused, since parsing SQL is a good part of a request's cost.
//
// Not thread-safe: the owner (State) serialises every use under its own lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::server {

class Statement;

class DB {
 public:
  // An empty path opens a private in-memory database.
  static Result<DB> Open(const std::string& path);
  DB(DB&& other) noexcept;
  DB& operator=(DB&&) = delete;
  DB(const DB&) = delete;
  ~DB();

  // Runs fixed SQL (schema, pragmas); never outside input. Not cached.
  Status Exec(const char* sql);
  // A statement for one fixed SQL text, from the cache when it is not already in use.
  Result<Statement> Prepare(std::string_view sql);
  int64_t Changes() const;
  // Statements prepared so far (cached ones count once); for the cache's test.
  uint64_t Prepared() const { return prepared_; }

 private:
  struct Cached {
    sqlite3_stmt* st = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  explicit DB(sqlite3* db) : db_(db) {}
  Error error(std::string_view what) const;
  sqlite3* db_;
  // Node-based, so a Statement may point at its entry while others are added.
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
  uint64_t prepared_ = 0;
  friend class Statement;
};

// A prepared statement. Bind parameters by 1-based position, Step through the rows,
// read columns by 0-based index. A cached statement is reset and handed back when this
// ends; another is finalized.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_), cached_(o.cached_) {
    o.st_ = nullptr;
    o.cached_ = nullptr;
  }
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
  Statement(sqlite3* db, sqlite3_stmt* st, DB::Cached* cached) : db_(db), st_(st), cached_(cached) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
  DB::Cached* cached_;
  friend class DB;
};

// BEGIN IMMEDIATE now; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(DB& db);
  ~Transaction();
  Status Commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  DB& db_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace corvane::server
