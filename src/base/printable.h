// Text from a server made safe to print: control bytes would drive the user's terminal (move the
// cursor, rewrite earlier lines, change the title), so they are shown as "?". Used wherever a
// server's words reach the log.
#pragma once

#include <string>
#include <string_view>

// `text` with every control byte (below 0x20, and 0x7f) replaced by "?".
std::string printable(std::string_view text);
