// What every component is given at start: the file layout, the ports and the
// shared database handle. Production fills it with the fixed values; tests
// with a temporary root and free ports.
#pragma once

#include "core/db.h"
#include "core/layout.h"

#include <memory>

namespace vx {

struct ServiceContext {
    FileLayout layout;
    Ports ports;
    std::shared_ptr<db::Database> db;
};

}  // namespace vx
