// The command table and the startup files: every setting of `opt` is changed through one sorted
// table of named commands, read from the system and user startup files, from `-e` and from
// every command-line option. Used by main (and the netrc reader, for home_dir).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/options.h"
#include "support/platform.h"  // home_dir

// The `opt` field a command sets; monostate for the special commands, which set their own.
using field_ref = std::variant<std::monostate, int option_set::*, long long option_set::*,
                               std::string option_set::*, std::optional<std::string> option_set::*,
                               string_vector option_set::*>;

// A handler parses `val` for the command named `com` into `field`: 1 when accepted, 0 when
// rejected (it has printed its message and the field is unchanged).
using command_handler = int (*)(std::string_view com, std::string_view val, field_ref field);

struct command_row {
  const char* name;
  field_ref field;
  command_handler handler;
};

// Defaults, then the system startup file, then the user's (ZUBORC or ~/.zuborc).
void initialize();

// The system startup file, ZUBO_SYSCONFDIR "/zuborc"; tests point it at a file of their own.
extern std::string system_zuborc;

// Splits one startup-file line: 1 for a command (com and val set), 0 for a malformed line or an
// unknown command, -1 for an empty or comment line.
int parse_line(std::string_view line, std::string& com, std::string& val);

// Applies one command: 1 when its handler accepted the value, 0 otherwise (also for an unknown
// command).
int setval(std::string_view com, std::string_view val);

// Row of the command (case ignored), or -1.
int comind(std::string_view com);

// The table itself, sorted by name; index with comind.
const command_row& command_at(int index);
int command_table_size();

// The value of a non-empty string of decimal digits that fits an int, else -1.
int myatoi(std::string_view text);

// 1 when `text` is a usable extra header line ("Name: value"), else 0.
int check_user_specified_header(std::string_view text);

// The user's startup file: ZUBORC when set and not empty (the program ends with status 1 when
// that file does not exist), else ~/.zuborc when it exists, else nothing.
std::optional<std::string> zuborc_file_name();

// Runs every command of one startup file, reporting bad lines with their numbers.
void run_zuborc(const std::string& file);

// Closes the output document (standard output included) and resets the settings.
void cleanup();

// The handlers of the command table.
int cmd_boolean(std::string_view com, std::string_view val, field_ref field);
int cmd_number(std::string_view com, std::string_view val, field_ref field);
int cmd_number_inf(std::string_view com, std::string_view val, field_ref field);
int cmd_string(std::string_view com, std::string_view val, field_ref field);
int cmd_vector(std::string_view com, std::string_view val, field_ref field);
int cmd_directory_vector(std::string_view com, std::string_view val, field_ref field);
int cmd_bytes(std::string_view com, std::string_view val, field_ref field);
int cmd_time(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_dirstruct(std::string_view com, std::string_view val, field_ref field);
// deadline: a positive time (cmd_time), or "inf" for none.
int cmd_spec_deadline(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_connections(std::string_view com, std::string_view val, field_ref field);
// limitrate: a positive byte count (cmd_bytes), or "inf" for no limit.
int cmd_spec_limitrate(std::string_view com, std::string_view val, field_ref field);
// dotbytes, and dotsinline/dotspacing: cmd_bytes and cmd_number that also choose the dots.
int cmd_spec_dotbytes(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_dotnumber(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_dotstyle(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_header(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_inetfamily(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_htmlify(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_locallinks(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_mirror(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_outputdocument(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_recursive(std::string_view com, std::string_view val, field_ref field);
int cmd_spec_useragent(std::string_view com, std::string_view val, field_ref field);
