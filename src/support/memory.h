// Exhausted memory: one message, printed through the log, and the exit. main installs the
// handler first thing; nothing else allocates before it.
#pragma once

// Reports exhausted memory ("%s: %s: Not enough memory.") and exits with status 1.
[[noreturn]] void memfatal(const char* what);

// Installs memfatal as the handler of failed allocations, and tunes the allocator's return of
// free memory to the system.
void install_memory_handler();
