// Small general-purpose helpers used everywhere: comma-separated lists, number and clock texts
// for messages, URL-error texts, reading lines and whole files. No state of their own.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xfer_status.h"

// Splits at commas; white space after each comma is skipped. Empty text gives an empty vector.
std::vector<std::string> sepstring(std::string_view text);

// Appends the strings of `second` to `first`.
void merge_vecs(std::vector<std::string>& first, std::vector<std::string>&& second);

// The local time as "HH:MM:SS" (empty when the clock cannot be read); stores the epoch time in
// *place when given.
std::string time_str(std::time_t* place = nullptr);

// Fixed message of a URL parse failure (URLUNSUPPORTED, URLINVALIDPORT, URLINVALIDHOST).
const char* uerrmsg(xfer_status code);

// Decimal text with commas between groups of three digits: 1000 -> "1,000".
std::string legible(long long number);

// Count of decimal digits, sign not counted; 0 gives 1.
int numdigit(long long number);

// The next line of the stream without its newline (a CR before it stays); nullopt at the end.
std::optional<std::string> read_whole_line(FILE* stream);

// Reads the rest of the stream.
std::string load_file(FILE* stream);

// Case-insensitive ASCII comparisons.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
// `text` with ASCII capitals made small; other bytes as they are.
std::string ascii_lower(std::string_view text);

// `text` without the blanks (spaces and tabs) at either end.
std::string_view trim_blanks(std::string_view text);

// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);

// `text` with every `c` written as `with`.
std::string replace_char(std::string_view text, char c, std::string_view with);
