#include "support/memory.h"

#include <cstdlib>
#include <new>

#include "base/options.h"
#include "log/log.h"

void memfatal(const char* what) {
  log_stop_saving();
  logprintf(LV_ALWAYS, "%s: %s: Not enough memory.\n", exec_name.c_str(), what);
  std::exit(1);
}

void install_memory_handler() {
  std::set_new_handler([] { memfatal("malloc"); });
}
