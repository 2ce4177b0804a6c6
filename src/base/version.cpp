/*
 * Turns two build macros into linkable strings, with fallbacks when unset.
 */
#include "base/version.h"

#ifndef ZUBO_VERSION
#define ZUBO_VERSION "unknown"
#endif
#ifndef ZUBO_SYSTEM
#define ZUBO_SYSTEM "unknown-system"
#endif

const char version_string[] = ZUBO_VERSION;
const char build_system[] = ZUBO_SYSTEM;
