#include <errno.h>
#include <gtest/gtest.h>

#include "pd/commit.h"

using namespace zymbo;

namespace {

struct RouteCase {
  const char* what;
  RouteFacts facts;
  CommitRoute want;
};

constexpr CommitRoute kRename = CommitRoute::kRename;
constexpr CommitRoute kCopy = CommitRoute::kStagedCopy;
constexpr CommitRoute kInPlace = CommitRoute::kInPlace;

RouteFacts facts(bool exists, bool many_links, bool dir_shut, bool rights_kept, int link_err,
                 bool here, bool others_write_here) {
  return {exists, many_links, dir_shut, rights_kept, link_err, here, others_write_here};
}

TEST(CommitRoute, ChosenFromTheFacts) {
  const RouteCase cases[] = {
      {"a new target, named beside it", facts(false, false, false, true, 0, false, false), kRename},
      {"an old target, named beside it", facts(true, false, false, true, 0, false, false), kRename},
      {"other links", facts(true, true, false, true, 0, false, false), kInPlace},
      {"a directory where no file may be made", facts(true, false, true, true, 0, false, false),
       kInPlace},
      {"rights the new file cannot have", facts(true, false, false, false, 0, false, false),
       kInPlace},
      {"a new target ignores what only an old one has",
       facts(false, true, true, false, 0, false, false), kRename},
      {"another file system", facts(true, false, false, true, EXDEV, false, false), kCopy},
      {"another file system, in the current directory",
       facts(false, false, false, true, EXDEV, true, true), kCopy},
      {"no name by descriptor, others may rename here",
       facts(true, false, false, true, EOPNOTSUPP, false, true), kCopy},
      {"no name by descriptor, no one else writes here",
       facts(true, false, false, true, EOPNOTSUPP, false, false), kRename},
      {"no name by descriptor, the target is here",
       facts(true, false, false, true, EOPNOTSUPP, true, true), kRename},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(choose_commit_route(c.facts), c.want) << c.what;
  }
}

}  // namespace
