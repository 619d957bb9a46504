/*
 * Splits a form body into its parts in one pass from front to back. ParseMultipart takes the
 * boundary from the content type, finds the first delimiter, then reads the header lines and data
 * of one part after another until the closing delimiter. Param picks single parameters out of
 * header values, for the boundary as well as for field and file names. FormFile searches the
 * finished list. The parts hold copies of their text, so they do not depend on the body staying
 * alive.
 */
#include "kelt_web_server/http/multipart.h"

#include "kelt_web_server/http/message.h"

namespace kelt::kelt_web_server::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The parameters of a header value "type; a=b; c="d"", keys lower-cased.
bool Param(std::string_view value, std::string_view key, std::string& out) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t next = std::string_view::npos;
    // find the end of this parameter, honouring quotes
    bool quoted = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      // A ";" inside quotes belongs to the value: `form-data; name="a;b"` yields the item
      // `name="a;b"`, not `name="a`. A quote right after a backslash does not toggle the state.
      if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
      if (rest[i] == ';' && !quoted) {
        next = i;
        break;
      }
    }
    std::string_view item = Trim(rest.substr(0, next));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && EqualFold(Trim(item.substr(0, eq)), key)) {
      std::string_view v = Trim(item.substr(eq + 1));
      // `out` is touched only on a match, so a missing key leaves the caller's value as it was.
      out.clear();
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        for (size_t i = 0; i < v.size(); ++i) {
          // A backslash stands for the character after it: `a\"b` becomes `a"b`.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out += v[i];
        }
      } else {
        out = std::string(v);
      }
      return true;
    }
    if (next == std::string_view::npos) break;
    pos = pos + 1 + next;
  }
  return false;
}

}  // namespace

// On an error the parts read so far come back with it, so the error has to be looked at before the
// list is used.
std::pair<std::vector<FormPart>, Error> ParseMultipart(std::string_view content_type,
                                                       std::string_view body) {
  std::vector<FormPart> parts;
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  if (!EqualFold(media, "multipart/form-data"))
    return {parts,
            Error::New("request Content-Type has bad boundary or is not multipart/form-data")};
  std::string boundary;
  if (!Param(content_type, "boundary", boundary) || boundary.empty() || boundary.size() > 70)
    return {parts,
            Error::New("request Content-Type has bad boundary or is not multipart/form-data")};
  const std::string dash = "--" + boundary;
  // The line break before a boundary belongs to the delimiter, not to the data. With boundary "X",
  // the text "hi\r\n--X" gives the two bytes "hi", and `pos` then moves on by 5. A delimiter at
  // the very start of the body has no line break before it and is matched with `dash` instead.
  const std::string delim = "\r\n" + dash;
  // The first delimiter may follow a preamble.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return {parts, Error::New("multipart: NextPart: EOF")};
    pos += delim.size();
  }
  while (true) {
    // Here `pos` is just behind a boundary and at most the body's size, so substr does not throw.
    // Whatever follows the closing "--" is ignored.
    if (body.substr(pos, 2) == "--") return {parts, Error()};  // closing delimiter
    // Skip transport padding up to the line end.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return {parts, Error::New("multipart: NextPart: EOF")};
    pos = eol + 2;
    FormPart part;
    std::string_view headers;
    size_t data_start;
    // Needs its own case: the search below for an empty line would otherwise run on into the data,
    // or beyond this part.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      data_start = pos + 2;
    } else {
      size_t hdr_end = body.find("\r\n\r\n", pos);
      if (hdr_end == std::string_view::npos) return {parts, Error::New("multipart: NextPart: EOF")};
      headers = body.substr(pos, hdr_end - pos);
      data_start = hdr_end + 4;
    }
    bool has_disposition = false;
    while (!headers.empty()) {
      size_t nl = headers.find("\r\n");
      std::string_view line = headers.substr(0, nl);
      headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return {parts, Error::New("multipart: NextPart: malformed MIME header line")};
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (EqualFold(name, "Content-Disposition")) {
        has_disposition = true;
        std::string_view kind = Trim(value.substr(0, value.find(';')));
        if (!EqualFold(kind, "form-data")) continue;
        Param(value, "name", part.name);
        // The parameter's presence decides, not its text: `filename=""` still makes the part a
        // file, with an empty name.
        if (Param(value, "filename", part.filename)) part.is_file = true;
      } else if (EqualFold(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    pos = data_start;
    size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) return {parts, Error::New("multipart: NextPart: EOF")};
    part.data = std::string(body.substr(pos, end - pos));
    // A part without a Content-Disposition line is read past but not returned, since it names no
    // field.
    if (has_disposition) parts.push_back(std::move(part));
    pos = end + delim.size();
  }
}

// The pointer leads into `parts`, so it holds only while that vector lives and is not changed. A
// plain field of the same name is passed over, as `is_file` is false for it.
std::pair<const FormPart*, Error> FormFile(const std::vector<FormPart>& parts,
                                           std::string_view name) {
  for (const auto& p : parts)
    if (p.is_file && p.name == name) return {&p, Error()};
  return {nullptr, Error::New("there is no uploaded file associated with the given key")};
}

}  // namespace kelt::kelt_web_server::http
