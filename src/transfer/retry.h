// The verdict between the tries of one document, shared by the HTTP and FTP retrieval loops,
// and the deadline that bounds each try (--deadline).
#pragma once

#include <string>

#include "net/connect.h"

// Logs "Giving up." when n1 == n2 (the last try failed), else "Retrying.".
void printwhat(int n1, int n2);

// The deadline of one try of a document: opt.deadline seconds from now, none when that is 0.
// Every wait of the try (net/connect.h) ends by it, with errno ETIME.
class try_timer : public try_deadline {
 public:
  try_timer();
};

// The message part for a try that reached its deadline: "Deadline of 30 seconds reached".
std::string deadline_reached();
