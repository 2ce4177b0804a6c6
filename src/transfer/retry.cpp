/*
 * Turns opt.deadline into both a try's time limit and its message, and logs the verdict between
 * tries.
 */
#include "transfer/retry.h"

#include <cstdio>

#include "base/options.h"
#include "log/log.h"

void printwhat(int n1, int n2) {
  logputs(LV_VERBOSE, n1 == n2 ? "Giving up.\n\n" : "Retrying.\n\n");
}

try_timer::try_timer() : try_deadline(std::chrono::seconds(opt.deadline)) {}

std::string deadline_reached() {
  // The longest text, with an 11-character int, needs 40 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "Deadline of %d second%s reached", opt.deadline,
                opt.deadline == 1 ? "" : "s");
  return text;
}
