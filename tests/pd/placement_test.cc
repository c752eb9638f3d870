#include "pd/placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../../fuzz/pd_model.h"
#include "test_io.h"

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

// Each placement against the fuzz target's reference (whose list of the
// placements it knows stops this build too when the enum outgrows it): the
// old lines copied around the new ones as the reference places them.
TEST(Placement, EveryPlacementAsTheReferencePlacesIt) {
  const char* const olds[] = {
      "; head\r\n\r\n-- dash\r\nDATA1\r\n;+ Section\r\nDATA2\r\n",
      "DATA\r\n",
      "; comments only\r\n;+ and no line end",
      "; a\r\n;+ b\r\n; c\r\n",
      "",
  };
  for (const zymbo::Placement placement : fuzz::kModelPlacements) {
    for (const char* old : olds) {
      for (const char* note : {"", ";+ New"}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(placement)) + " [" + old + "] [" + note + "]");
        RunOptions o;
        o.note_present = *note != '\0';
        o.note = note;
        const int pd_fd = zymbo_test::memfd_with(old);
        const int out_fd = zymbo_test::memfd_with("");
        {
          DosReader pd(pd_fd);
          DosWriter out(out_fd);
          const bool more = copy_old_before(placement, pd, o, out);
          out.write_text("NEW\n");
          if (more) copy_old_after(placement, pd, out);
          EXPECT_TRUE(out.flush());
          EXPECT_EQ(pd.error(), 0);
        }
        const std::string clean = fuzz::dos_clean(old);
        const fuzz::ModelSplit split = fuzz::model_split(placement, clean, o);
        const std::string expected =
            split.leading + "NEW\r\n" +
            (split.around ? fuzz::with_crlf(clean.substr(split.held_at)) : std::string());
        EXPECT_EQ(zymbo_test::contents(out_fd), expected);
        close(pd_fd);
        close(out_fd);
      }
    }
  }
}

}  // namespace
