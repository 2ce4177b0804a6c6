// The command line: the short-option string and the long-option table, the help and version
// texts, and the walk over the options that turns each into its startup command. Used by main.
#pragma once

// Applies every option from left to right through the command table (-h, -V and -E print and
// end the program; a bad option prints the usage and ends it). Returns the append flag of the
// log (-a).
bool apply_options(int argc, char** argv);

// Ends the program with status 1 after a message when two settings exclude each other.
void check_conflicts();

// Usage, an empty line and the hint to ask for help, on standard output.
void print_usage_and_hint();
