// The patterns of member selection and --exclude, on names as the locale spells them.
//
// `*` stands for any run of characters (separators included), `?` for one character; `\`
// and `/` are the same separator; letters match exactly, as tar's patterns do.
#pragma once

#include <string>
#include <vector>

namespace tvx {

// Whether `pattern` matches the whole of `name`.
bool globMatch(const std::string& pattern, const std::string& name);

// Selection: a pattern takes a name that it matches whole, or a directory the name lies in
// ("docs" takes "docs\a.txt"). A leading "./" anchors it at the top.
bool selects(const std::string& pattern, const std::string& name);
// Exclusion: like selection, and a pattern without a separator also takes any single
// component ("*.o" or "CVS" at any depth); "./CVS" takes only the one at the top.
bool excludes(const std::string& pattern, const std::string& name);

bool selectsAny(const std::vector<std::string>& patterns, const std::string& name);
bool excludesAny(const std::vector<std::string>& patterns, const std::string& name);

}  // namespace tvx
