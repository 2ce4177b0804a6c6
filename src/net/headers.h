// Header lines: reading one (possibly continued) line of a reply through an rbuf with bounded
// size, and picking apart "Name: value" lines. Used by the HTTP client and its
// authentication; the FTP reply reader uses the same bounded line reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/rbuf.h"

enum header_result { HEADER_OK = 0, HEADER_ERROR = 1, HEADER_EOF = 2 };

// Flag of header_get: a line feed always ends the line (for status lines).
constexpr int HEADER_NO_CONTINUATION = 2;

// Longest single line, and most bytes header_get reads through one rbuf (since
// rbuf_initialize). Going past either is a read error (errno EMSGSIZE).
constexpr size_t HEADER_LINE_LIMIT = 1 << 20;
constexpr size_t HEADER_BLOCK_LIMIT = 1 << 20;

// Reads one header line into `line`, joining continuation lines (a line feed followed by a
// space or tab) unless `flags` holds HEADER_NO_CONTINUATION; the final line end (LF or CR LF)
// is removed. HEADER_OK (an empty line ends the header block), HEADER_EOF, or HEADER_ERROR
// (read error, time-out, or a limit passed); on EOF/ERROR `line` holds what was read.
header_result header_get(rbuf& rb, std::string& line, int flags);

// Reads one line ended by a line feed (kept out of `line`, a CR before it stays) of at most
// `limit` bytes: 1 on success, 0 at end of stream (partial text in `line`), -1 on error,
// time-out or an over-long line (errno EMSGSIZE). For line-oriented replies such as FTP's.
int rbuf_read_line(rbuf& rb, std::string& line, size_t limit = HEADER_LINE_LIMIT);

// When `header` is "name: value" (name compared ASCII-case-blind, no blank before the colon),
// calls `callback` with the value (leading white space skipped) and returns its result; else 0.
int header_process(std::string_view header, std::string_view name,
                   const std::function<int(std::string_view value)>& callback);

// Parses the value as a decimal number without sign or trailing characters (empty: 0):
// 1 and *out set, or 0 (also when the number does not fit).
int header_extract_number(std::string_view value, long long* out);

// Stores a copy of the value: 1.
int header_strdup(std::string_view value, std::string* out);

// Count of leading space, tab, CR and LF characters.
size_t skip_lws(std::string_view s);
