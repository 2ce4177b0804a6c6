// Unit-test fixture of the host cache: a resolver with a fixed table that counts the questions
// it was asked, installed for the life of each test. Used by the *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "base/options.h"
#include "net/host.h"

// A resolver with a fixed table that counts the questions it was asked.
inline std::map<std::string, std::string> table;
inline int lookups = 0;

inline std::optional<std::string> fake_resolver(const std::string& name) {
  ++lookups;
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(folded);
  if (it == table.end()) {
    h_errno = HOST_NOT_FOUND;
    return std::nullopt;
  }
  return it->second;
}

class HostCache : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults();
    clean_hosts();
    table = {
        {"www.example.test", "10.0.0.1"},
        {"alias.example.test", "10.0.0.1"},
        {"mirror.example.test", "10.0.0.1"},
        {"other.test", "10.0.0.2"},
        {"10.0.0.1", "10.0.0.1"},  // a dotted quad with a reverse name
        {"255.255.255.255", "255.255.255.255"},
    };
    lookups = 0;
    set_host_resolver(fake_resolver);
  }
  void TearDown() override {
    set_host_resolver(nullptr);
    clean_hosts();
  }
};
