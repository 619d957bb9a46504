/*
 * Checks package references and version specs as text and returns the Error of the first rule
 * broken. ValidateRefs hands refs one by one to ValidateRef, which splits at the first '/' and
 * passes the version part to ValidateVersionAgainstKeltSpec. That function splits a spec into one
 * or two expressions, strips a leading comparison operator from each and leaves the bare version
 * to CheckCoreVersion. The whole spec travels along as `original`, so that messages quote it and
 * not just the part being checked.
 */
#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"
#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_core::metadata {

namespace {

bool IsIdChar(uint32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '_' || r == '-';
}

// The first rune of `s` outside the allowed set, or 0 when every rune is allowed. Runes are
// read as UTF-8, an invalid byte as U+FFFD.
template <class Allowed>
uint32_t FirstDisallowed(std::string_view s, Allowed allowed) {
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    if (!allowed(r)) return r;
    s.remove_prefix(n);
  }
  return 0;
}

// %q of a rune: a single-quoted character.
int32_t Rune(uint32_t r) { return static_cast<int32_t>(r); }

bool StartsWithOperator(std::string_view e) {
  return strutil::HasPrefix(e, ">") || strutil::HasPrefix(e, "<");
}

// Dot-separated non-empty runs of digits.
Error CheckNumericSegments(std::string_view original, std::string_view core) {
  if (core.empty()) return Errorf("invalid version %q: expected numeric segments", original);
  for (auto seg : strutil::Split(core, '.'))
    if (!strutil::AllDigits(seg))
      return Errorf("invalid version %q: segment %q is not numeric", original, seg);
  return Error();
}

Error CheckCoreVersion(std::string_view original, std::string_view core) {
  // A '~' may stand only at index 0 and only once: "1~2" and "~1~2" both fail.
  size_t tilde = core.find('~');
  if (tilde != std::string_view::npos &&
      (tilde != 0 || core.find('~', 1) != std::string_view::npos))
    return Errorf("invalid version %q: '~' is only allowed as the first character", original);
  auto allowed = [](uint32_t r) { return IsIdChar(r) || r == '~'; };
  if (uint32_t bad = FirstDisallowed(core, allowed))
    return Errorf("invalid version %q: contains disallowed character %q", original, Rune(bad));

  const bool is_tilde = tilde == 0;
  std::string_view body = is_tilde ? core.substr(1) : core;
  auto [numbers, qualifier, dash] = strutil::Cut(body, '-');
  // A '~' or a '-' brings in the strict form, where the part before the dash must be numeric
  // throughout: "1.2-rc1" passes, "1.x-rc1" fails on segment "x".
  if (is_tilde || dash) {
    if (Error e = CheckNumericSegments(original, numbers)) return e;
    if (dash && qualifier.empty())
      return Errorf("invalid version %q: qualifier must not be empty", original);
    return Error();
  }
  // Without '~' or '-', only the first segment must be numeric and the others non-empty:
  // "1.2.Final" passes, "1..2" fails. Split yields at least one piece, so segs[0] exists even for
  // an empty core.
  auto segs = strutil::Split(core, '.');
  if (!strutil::AllDigits(segs[0]))
    return Errorf("invalid version %q: must start with a numeric segment", original);
  for (size_t i = 1; i < segs.size(); ++i)
    if (segs[i].empty()) return Errorf("invalid version %q: empty segment", original);
  return Error();
}

Error ValidateRef(const std::string& ref) {
  std::string_view t = strutil::TrimSpace(ref);
  if (t.empty()) return Errorf("invalid package id %q: empty", ref);
  if (t == "*") return Error();
  // A space inside the ref fails here, so a two-part range such as ">=1 <2" gets through only in a
  // direct call to ValidateVersionAgainstKeltSpec.
  if (t.find_first_of(" \t\n\r") != std::string_view::npos)
    return Errorf("invalid package id %q: must not contain whitespace", ref);
  std::string_view id = t, version;
  bool has_version = false;
  if (auto [before, after, found] = strutil::Cut(t, '/'); found) {
    if (before.empty()) return Errorf("invalid package id %q: missing id before '/'", ref);
    // An empty version has to be caught here, because ValidateVersionAgainstKeltSpec accepts empty
    // text.
    if (t.back() == '/') return Errorf("invalid package id %q: missing version after '/'", ref);
    id = before;
    version = after;
    has_version = true;
  }
  if (uint32_t bad = FirstDisallowed(id, IsIdChar))
    return Errorf("invalid package id %q: id contains invalid character %q", ref, Rune(bad));
  // Ids name folders in the archive cache.
  if (id == "." || id == "..")
    return Errorf("invalid package id %q: id must not be \".\" or \"..\"", ref);
  if (has_version) return ValidateVersionAgainstKeltSpec(version);
  return Error();
}

}  // namespace

Error ValidateRefs(const std::vector<std::string>& refs) {
  for (const auto& r : refs)
    if (Error e = ValidateRef(r)) return e;
  return Error();
}

Error ValidateVersionAgainstKeltSpec(std::string_view version) {
  std::string_view t = strutil::TrimSpace(version);
  // Must come before the split, since CheckCoreVersion would refuse both for lack of a numeric
  // segment.
  if (t.empty() || t == "~") return Error();
  if (t.find_first_of("\t\n\r") != std::string_view::npos)
    return Errorf(
        "invalid version %q: must not contain whitespace other than a single separating space",
        version);
  if (t.find('*') != std::string_view::npos)
    return Errorf("invalid version %q: wildcard (*) is not allowed", version);
  if (t.find('^') != std::string_view::npos)
    return Errorf(
        "invalid version %q: range operator '^' is not allowed (allowed: >, >=, <, <=, ~)",
        version);
  // Two spaces in a row produce an empty middle piece, so such a pair counts as three expressions
  // and is refused.
  auto exprs = strutil::Split(t, ' ');
  if (exprs.size() > 2)
    return Errorf(
        "invalid version %q: at most two range expressions separated by a single space are "
        "allowed",
        version);
  if (exprs.size() == 2) {
    const bool a_tilde = strutil::HasPrefix(exprs[0], "~");
    const bool b_tilde = strutil::HasPrefix(exprs[1], "~");
    // Only a '~' next to an expression with an operator is refused; "~1 ~2" passes this check.
    if ((a_tilde && StartsWithOperator(exprs[1])) || (b_tilde && StartsWithOperator(exprs[0])))
      return Errorf(
          "invalid version %q: '~' cannot be combined with comparison operators (>, >=, <, <=)",
          version);
  }
  for (auto expr : exprs) {
    std::string_view rest = expr;
    bool had_operator = false;
    // The two-character operators come first: testing ">" before ">=" would leave "=1.0" of
    // ">=1.0", and '=' is not an allowed character.
    for (std::string_view op : {">=", "<=", ">", "<"}) {
      if (strutil::HasPrefix(rest, op)) {
        rest.remove_prefix(op.size());
        had_operator = true;
        break;
      }
    }
    if (had_operator) {
      // Also reached when a space follows the operator: ">= 1.0" splits into ">=" and "1.0", and
      // the first has nothing left.
      if (rest.empty())
        return Errorf("invalid version %q: missing version after range operator", version);
      if (rest[0] == '~')
        return Errorf("invalid version %q: range operator cannot be combined with '~'", version);
    }
    if (rest.find_first_of("<>") != std::string_view::npos)
      return Errorf("invalid version %q: unexpected range operator inside %q", version, expr);
    if (Error e = CheckCoreVersion(version, rest)) return e;
  }
  return Error();
}

}  // namespace kelt::kelt_core::metadata
