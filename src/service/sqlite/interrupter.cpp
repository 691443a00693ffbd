#include "service/sqlite/interrupter.hpp"

#include <sqlite3.h>

namespace tessaly::sqlite {

void Interrupter::interrupt() {
  flag_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  // Stops a step that is running right now; the progress handler installed by
  // Connection catches the rest through flag_.
  if (db_) sqlite3_interrupt(db_);
}

void Interrupter::arm(sqlite3* db) {
  std::lock_guard lock(mu_);
  db_ = db;
}

void Interrupter::disarm() {
  std::lock_guard lock(mu_);
  db_ = nullptr;
}

}  // namespace tessaly::sqlite
