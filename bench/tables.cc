// The program's tables of kinds, entry options and placements as text, for
// the benchmark scripts (lib.sh builds and runs it), so that a row added to
// a table is timed as the tests test it, without a change to the scripts:
//
//   kind NAME NAME_FIELD SKIPPED_FIELDS DESCRIPTION   (0 or 1, a count, 0 or 1)
//   option NAME
//   placement OPTION...   (the options that ask for it, in the order given)
//
// Headers only: it needs a C++20 compiler and the source tree, no build.
#include <cstdio>
#include <string>

#include "listing/kinds.h"
#include "pd/placement.h"

int main() {
  for (const zymbo::KindRules& k : zymbo::kKinds) {
    std::printf("kind %.*s %d %d %d\n", static_cast<int>(k.name.size()), k.name.data(),
                k.name_field ? 1 : 0, k.skipped_fields, k.description ? 1 : 0);
  }
  for (const zymbo::EntryOption& e : zymbo::kEntryOptions) {
    std::printf("option %.*s\n", static_cast<int>(e.name.size()), e.name.data());
  }
  for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
    // An option allowed only with another is given after it: /P /AC.
    std::string options;
    for (const zymbo::PlacementOption& q : zymbo::kPlacementOptions) {
      if (!p.clash && p.other == q.flag) options += "/" + std::string(q.name) + " ";
    }
    options += "/" + std::string(p.name);
    std::printf("placement %s\n", options.c_str());
  }
  return 0;
}
