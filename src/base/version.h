// The version of the program and the description of the system it was built for, set at build
// time. Printed by --help, --version, the debug banner and the default User-Agent.
#pragma once

extern const char version_string[];
// For example "x86_64-pc-linux-gnu".
extern const char build_system[];
