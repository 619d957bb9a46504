#include "base/json.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/utf8.h"

namespace kelt::json {

namespace {

constexpr size_t kMaxDepth = 10000;

using ObjectVec = std::vector<std::pair<const std::string, Value>>;

// Builds a Value keeping duplicate object members in document order.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Put(Value(n)); }
  bool number_float(Value::number_float_t f, const std::string&) { return Put(Value(f)); }
  bool string(std::string& s) { return Put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return Put(Value(nullptr)); }
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return Deep();
    Value* v = Slot();
    *v = Value::object();
    stack_.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    auto& obj = static_cast<ObjectVec&>(*stack_.back()->get_ptr<Value::object_t*>());
    obj.emplace_back(std::move(k), Value());
    pending_ = &obj.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return Deep();
    Value* v = Slot();
    *v = Value::array();
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    position_ = position;
    token_ = last_token;
    message_ = ex.what();
    id_ = ex.id;
    return false;
  }

  size_t position_ = 0;
  std::string token_;
  std::string message_;
  int id_ = 0;
  bool too_deep_ = false;

 private:
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->is_array()) {
      top->push_back(Value());
      return &top->back();
    }
    Value* p = pending_;
    pending_ = nullptr;
    return p;
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Deep() {
    too_deep_ = true;
    return false;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* pending_ = nullptr;
};

void EscapeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = utf8::Decode(s.substr(i));
    if (r == utf8::kInvalid && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void DumpTo(std::string& out, const Value& v, std::string_view prefix, std::string_view indent,
            int depth) {
  bool pretty = !prefix.empty() || !indent.empty();
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      out += FormatFloatJSON(v.get<double>());
      return;
    case Value::value_t::string:
      EscapeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        DumpTo(out, x, prefix, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        EscapeString(out, it.key());
        out += pretty ? ": " : ":";
        DumpTo(out, it.value(), prefix, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Error Parse(std::string_view text, Value& out) {
  std::string clean = utf8::Sanitize(text);
  Value root;
  Builder b(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(clean.begin(), clean.end(), &b, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    if (b.too_deep_) return Error::New("exceeded max depth");
    std::string trimmed = clean;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' ||
                                trimmed.back() == '\r' || trimmed.back() == '\t'))
      trimmed.pop_back();
    if (b.position_ >= trimmed.size() + 1 && b.id_ == 101) return Error::New("unexpected end of JSON input");
    if (b.id_ == 406) return Error::New("invalid JSON: number out of range: " + b.token_);
    std::string m = b.message_;
    auto pos = m.find("] ");
    if (pos != std::string::npos) m = m.substr(pos + 2);
    return Error::New("invalid JSON: " + m);
  }
  out = std::move(root);
  return Error();
}

std::string Dump(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  DumpTo(out, v, prefix, indent, 0);
  return out;
}

Value Normalize(const Value& v) {
  if (v.is_array()) {
    Value a = Value::array();
    for (const auto& x : v) a.push_back(Normalize(x));
    return a;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Value*> sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
  Value o = Value::object();
  auto& vec = static_cast<ObjectVec&>(*o.get_ptr<Value::object_t*>());
  for (const auto& [k, x] : sorted) vec.emplace_back(k, Normalize(*x));
  return o;
}

namespace detail {

std::string KindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
      return "number " + std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return "number " + std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return "number " + FormatFloatJSON(v.get<double>());
    default:
      return "null";
  }
}

void ReadCtx::TypeError(const Value& v, std::string_view go_type) {
  if (first) return;
  std::string what = KindText(v);
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Go names the literal only when it does not fit the target.
    if (go_type.rfind("int", 0) != 0 && go_type.rfind("uint", 0) != 0) what = "number";
  } else if (v.is_number_float() && go_type.rfind("float", 0) == 0) {
    what = "number";
  } else if (v.is_number_float() && go_type.rfind("int", 0) != 0 && go_type.rfind("uint", 0) != 0) {
    what = "number";
  }
  if (path.empty()) {
    first = Error::New("json: cannot unmarshal " + what + " into Go value of type " +
                       std::string(go_type));
    return;
  }
  std::string field;
  for (const auto& p : path) {
    if (!field.empty()) field += '.';
    field += p;
  }
  first = Error::New("json: cannot unmarshal " + what + " into Go struct field " + top + "." +
                     field + " of type " + std::string(go_type));
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace kelt::json
