#include "transfer/retry.h"

#include "log/log.h"

void printwhat(int n1, int n2) {
  logputs(LV_VERBOSE, n1 == n2 ? "Giving up.\n\n" : "Retrying.\n\n");
}
