// The listing reader written the plain way, one character at a time over
// the cleaned listing, as a reference for the block-wise reader: names and
// descriptions unbounded, a NUL an ordinary character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "listing/kinds.h"

namespace fuzz {

// What this reference knows, written out on its own: a row of the reader's
// tables (listing/kinds.h) that is missing here stops the build, so a new
// kind or entry option cannot pass untested against a reference that
// ignores it.
inline constexpr zymbo::ListingKind kModelKinds[] = {
    zymbo::ListingKind::FB, zymbo::ListingKind::FL, zymbo::ListingKind::DD, zymbo::ListingKind::CD};
inline constexpr std::string_view kModelOptions[] = {"SD", "SQ", "ST", "COL", "CC"};

// Every row of `rows` has its `key` among `known`.
template <class Rows, class Known, class Key>
constexpr bool model_knows(const Rows& rows, const Known& known, Key key) {
  for (const auto& r : rows) {
    bool found = false;
    for (const auto& k : known) found = found || k == key(r);
    if (!found) return false;
  }
  return true;
}
static_assert(model_knows(zymbo::kKinds, kModelKinds,
                          [](const zymbo::KindRules& r) { return r.kind; }),
              "a listing kind the reference model does not know");
static_assert(model_knows(zymbo::kEntryOptions, kModelOptions,
                          [](const zymbo::EntryOption& e) { return e.name; }),
              "an entry option the reference model does not know");

struct ModelLine {
  bool entry;         // an entry line, else a copied comment line
  std::string text;   // without its line end
  size_t prefix = 0;  // entry: length of the name and quote fields
};

inline bool model_blank(int c) {
  return c == ' ' || c == '\t';
}
inline bool model_comment_start(int c) {
  return c == ' ' || c == '-' || c == '.' || c == ';';
}

inline void model_squeeze(std::string& name) {
  bool dotted = false;
  for (size_t i = 0; i < name.size();) {
    if (name[i] != ' ') {
      ++i;
    } else if (i != 0 && !dotted && name[i - 1] != '.') {
      name[i] = '.';
      dotted = true;
      ++i;
    } else {
      name.erase(i, 1);
    }
  }
}

inline std::vector<ModelLine> model_convert(std::string_view in, zymbo::ListingKind kind,
                                            const zymbo::RunOptions& o) {
  using zymbo::ListingKind;
  constexpr int kEnd = -1;
  std::vector<ModelLine> out;
  std::string name, description;
  int state = 0;
  int previous = '\n';
  size_t i = 0;
  auto read = [&]() -> int { return i < in.size() ? static_cast<unsigned char>(in[i++]) : kEnd; };
  auto field = [&](std::string& line, const std::string& n) {
    line += n;
    if (o.columns && n.size() < 12) line.append(12 - n.size(), ' ');
    line += ' ';
  };
  for (int c = 0; c != kEnd;) {
    c = read();
    if (previous == '\n' && (c == '\n' || (c != kEnd && model_comment_start(c)))) {
      std::string text;
      while (c != '\n' && c != kEnd) {
        text += static_cast<char>(c);
        c = read();
      }
      if (o.copy_comments) out.push_back({false, text});
    }
    previous = c;
    if (c == '\n' || c == kEnd) {
      if (!name.empty()) {
        ModelLine line{true, {}};
        field(line.text, name);
        if (!o.suppress_duplicate) field(line.text, name);
        if (!o.suppress_quotes) line.text += "' ' ";
        line.prefix = line.text.size();
        if (!o.suppress_truncation && description.size() > 40) description.resize(40);
        if (kind != ListingKind::DD) line.text += description;
        out.push_back(std::move(line));
      }
      name.clear();
      description.clear();
      state = 0;
      continue;
    }
    const char ch = static_cast<char>(c);
    switch (state) {
      case 0:
        if (!model_blank(c)) {
          name += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
        } else if (kind == ListingKind::FB || kind == ListingKind::FL) {
          state = 1;
        } else if (name.size() < 12) {
          name += ch;
        } else {
          model_squeeze(name);
          state = kind == ListingKind::DD ? 1 : 3;
        }
        break;
      case 1:
        if (!model_blank(c)) {
          if (kind == ListingKind::FB) {
            description += ch;
            state = 4;
          } else {
            state = 2;
          }
        }
        break;
      case 2:
        if (model_blank(c)) state = 3;
        break;
      case 3:
        if (!model_blank(c)) {
          description += ch;
          state = 4;
        }
        break;
      case 4:
        description += ch;
        break;
    }
  }
  return out;
}

}  // namespace fuzz
