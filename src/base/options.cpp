/*
 * Defines the shared settings and resets them, closing any output stream but stdout before its
 * pointer is lost.
 */
#include "base/options.h"

#include <cstdlib>

#include "base/text.h"

option_set opt;
std::string exec_name = "zubo";

void defaults() {
  if (opt.output_stream != nullptr && opt.output_stream != stdout) std::fclose(opt.output_stream);
  opt = option_set{};
  if (const char* np = std::getenv("no_proxy")) opt.noproxy = sepstring(np);
}
