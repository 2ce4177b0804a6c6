// The run's WARC archive (--warc-file): one writer that every transfer of the run shares, and
// the index of its captures, written beside the archive ("FILE.cdxj", sorted) when the run ends.
// With no archive asked for, run_warc() is null and the clients capture nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archive/cdxj.h"
#include "archive/warc_writer.h"

using warc_fields = std::vector<std::pair<std::string, std::string>>;

// Opens the archive (a numbered name when `name` exists) and writes its warcinfo record with
// `info`. False with *err set ("`name': reason") when the archive cannot be written.
bool warc_run_open(const std::string& name, const warc_fields& info, std::string* err);
// The run's writer; nullptr when no archive is written.
warc_writer* run_warc();
// The run's index of captures; nullptr when no archive is written.
cdxj_index* run_warc_index();
// Writes the index beside the archive and closes both. False with *err set when the index
// cannot be written. Nothing happens when no archive is open.
bool warc_run_close(std::string* err);

// The arguments of the run as the warcinfo record lists them: joined by spaces, with every
// password (the values of the password options and commands, and of user:password@ in URLs)
// replaced by "*password*", since a password must never be written where others read it.
std::string warc_arguments(const std::vector<std::string>& args);
