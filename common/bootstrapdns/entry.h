// A node as node lists and the banned list carry it; its text form is "domain:ip:country".
#pragma once

#include <string>

namespace veyra::bootstrapdns {

struct Entry {
  std::string Domain;
  std::string Ip;
  std::string Country;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace veyra::bootstrapdns
