#include "pd/placement.h"

#include <gtest/gtest.h>

#include <string>

using namespace zymbo;

namespace {

std::string text(const char* message) {
  return message ? message : "(none)";
}

// Each placement, asked for through its options, is the one the update
// takes; allowed with /PD= and refused without it.
TEST(Placement, EveryPlacementFromItsOptions) {
  for (size_t i = 0; i < kPlacementCount; ++i) {
    const auto placement = static_cast<Placement>(i);
    SCOPED_TRACE(i);
    RunOptions o;
    ask_for(placement, o);
    EXPECT_EQ(placement_of(o, false), Placement::kNew);
    EXPECT_EQ(placement_of(o, true), placement == Placement::kNew ? Placement::kAppend : placement);
    EXPECT_EQ(text(placement_clash(o)), "(none)");
    EXPECT_EQ(text(placement_misuse(o)),
              placement == Placement::kNew ? "(none)" : "Can't /P, /A or /RN without /PD=\n");
    o.pd_path = "FILES.PD";
    EXPECT_EQ(text(placement_misuse(o)), "(none)");
  }
}

TEST(Placement, ClashAndMisuse) {
  struct Case {
    bool append, prepend, after_comments, pd;
    const char* clash;
    const char* misuse;
  } cases[] = {
      {false, false, false, false, nullptr, nullptr},
      {true, true, false, true, "Can't use both /P and /A\n", nullptr},
      {false, false, true, true, nullptr, "Can't use /RN without /P\n"},
      // /AC without /P is told before the missing /PD=.
      {false, false, true, false, nullptr, "Can't use /RN without /P\n"},
      {true, false, false, false, nullptr, "Can't /P, /A or /RN without /PD=\n"},
      {false, true, true, false, nullptr, "Can't /P, /A or /RN without /PD=\n"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.append = c.append;
    o.prepend = c.prepend;
    o.after_comments = c.after_comments;
    if (c.pd) o.pd_path = "";
    EXPECT_EQ(text(placement_clash(o)), text(c.clash));
    if (!c.clash) {
      EXPECT_EQ(text(placement_misuse(o)), text(c.misuse));
    }
  }
}

}  // namespace
