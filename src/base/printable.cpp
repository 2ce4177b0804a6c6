/*
 * Masks control bytes; the unsigned cast spares bytes from 0x80 up.
 */
#include "base/printable.h"

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}
