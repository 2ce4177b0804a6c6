#include "support/memory.h"

#include <malloc.h>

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
  // The C library gives memory at the top of the heap back to the system as soon as more than
  // 128 KiB is free there, and takes it again on the next large allocation: for each link of a
  // long URL (parsed, copied, freed) that is a pair of system calls and a page fault per page,
  // four fifths of the time of such a page. Keeping up to 16 MiB free costs nothing to the
  // peak and leaves the run to memory that is already there.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
}
