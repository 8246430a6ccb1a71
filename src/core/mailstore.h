// The mail store: opens velarix-mail.db and brings its schema up to date
// (`initDB`). Logs the "[DB]" lines of start-up; the caller ends the process
// when it returns no handle.
#pragma once

#include "core/db.h"
#include "core/layout.h"

#include <memory>

namespace vx {

// Runs the start-up statements in order. Returns nullptr after logging the
// fatal line when the file cannot be opened or `emails` cannot be created.
std::shared_ptr<db::Database> initDB(const FileLayout& layout);

}  // namespace vx
