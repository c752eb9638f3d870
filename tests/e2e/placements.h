// The options that ask for each place of the new lines in an existing PD
// file, read from the placement table, for the cases and loops that must
// hold in every placement: /A, /P and /P /AC today.
#pragma once

#include <string>
#include <vector>

#include "pd/placement.h"

namespace zymbo_test {

struct PlacementArgs {
  std::string label;              // "/P /AC"
  std::vector<std::string> args;  // {"/P", "/AC"}
  std::string name;               // "P_AC", for a test case's name
};

inline std::vector<PlacementArgs> every_placement() {
  std::vector<PlacementArgs> all;
  for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
    PlacementArgs a;
    for (const zymbo::PlacementOption& q : zymbo::kPlacementOptions) {
      if (!p.clash && q.flag == p.other) a.args.push_back("/" + std::string(q.name));
    }
    a.args.push_back("/" + std::string(p.name));
    for (const std::string& arg : a.args) {
      a.label += (a.label.empty() ? "" : " ") + arg;
      a.name += (a.name.empty() ? "" : "_") + arg.substr(1);
    }
    all.push_back(a);
  }
  return all;
}

// `args` with the placement's options after the first of them.
inline std::vector<std::string> with_placement(std::vector<std::string> args,
                                               const PlacementArgs& placement) {
  args.insert(args.begin() + (args.empty() ? 0 : 1), placement.args.begin(), placement.args.end());
  return args;
}

}  // namespace zymbo_test
