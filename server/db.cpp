#include "server/db.h"

#include <sys/stat.h>

namespace corvane::server {

Result<DB> DB::Open(const std::string& path) {
  sqlite3* h = nullptr;
  const char* name = path.empty() ? ":memory:" : path.c_str();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name, &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close(h);
    return Fail("Не удалось открыть базу данных " + path + ": " + msg);
  }
  DB db(h);
  // Only hashes are stored, but the file is still nobody else's business.
  if (!path.empty()) ::chmod(path.c_str(), 0600);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_extended_result_codes(h, 1);
  return db;
}

DB::DB(DB&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)), prepared_(other.prepared_) {
  other.db_ = nullptr;
}

DB::~DB() {
  for (auto& [_, c] : cache_) sqlite3_finalize(c.st);
  if (db_) sqlite3_close_v2(db_);
}

Error DB::error(std::string_view what) const {
  return Error("database: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Status DB::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    return Fail("database: " + msg);
  }
  return Ok();
}

Result<Statement> DB::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(db_, it->second.st, &it->second);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK)
    return Fail(error("prepare"));
  prepared_++;
  // The same text already running further up the stack gets a statement of its own.
  if (it != cache_.end()) return Statement(db_, st, nullptr);
  Cached& c = cache_.emplace(std::string(sql), Cached{st, true}).first->second;
  return Statement(db_, st, &c);
}

int64_t DB::Changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (!st_) return;
  if (!cached_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  cached_->busy = false;
}

Transaction::Transaction(DB& db) : db_(db) {
  auto st = db_.Prepare("BEGIN IMMEDIATE");
  ok_ = st && st->Run().has_value();
}

Transaction::~Transaction() {
  if (!ok_ || done_) return;
  if (auto st = db_.Prepare("ROLLBACK")) (void)st->Run();
}

Status Transaction::Commit() {
  if (!ok_) return Fail("database: transaction not started");
  done_ = true;
  auto st = db_.Prepare("COMMIT");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->Run(); !r) {
    // A failed COMMIT leaves the transaction open; end it so the connection stays usable.
    if (auto rb = db_.Prepare("ROLLBACK")) (void)rb->Run();
    return r;
  }
  return Ok();
}

Statement& Statement::Bind(int i, std::string_view text) {
  sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::Bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}

Statement& Statement::Bind(int i, ByteView blob) {
  sqlite3_bind_blob64(st_, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(Error(std::string("database: ") + sqlite3_errmsg(db_)));
}

Status Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return Ok();
  }
}

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(st_, col); }

Bytes Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (!p || n <= 0) return {};
  auto b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace corvane::server
