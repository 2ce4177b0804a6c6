// Text from outside (a server's reply, a listing, a URL) made fit for the terminal and the
// log: every control byte is shown as "?", so that no escape sequence reaches the user's
// terminal. Used wherever such text is printed.
#pragma once

#include <string>
#include <string_view>

// `text` with each byte below 0x20 and each 0x7F replaced by '?'; the length stays.
std::string printable(std::string_view text);
