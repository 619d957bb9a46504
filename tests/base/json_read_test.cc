// Unmarshal reads most documents straight into the record and gives the rest to the document
// road (Parse + FromValue); both must come to the same record and the same error for any text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>

#include "base/json.h"

namespace kelt::json {

namespace {

struct Leaf {
  std::string Name;
  int32_t Count = 0;
  std::vector<std::string> Tags;
};
KELT_JSON_RECORD(Leaf, Field("name", &Self::Name), Field("count", &Self::Count),
                 Field("tags", &Self::Tags))

struct Head {
  std::string Id;
  uint16_t Port = 0;
};
KELT_JSON_RECORD(Head, Field("id", &Self::Id), Field("port", &Self::Port))

// A type with a codec of its own, read from the value Parse builds.
struct Stamp {
  std::string Text;
};

}  // namespace

template <>
struct Codec<Stamp> {
  static Value To(const Stamp& s) { return s.Text; }
  static bool IsEmpty(const Stamp& s) { return s.Text.empty(); }
  static std::string GoType() { return "test.Stamp"; }
  static void From(const Value& v, Stamp& out, detail::ReadCtx& ctx) {
    if (v.is_null()) return;
    if (!v.is_string()) return ctx.TypeError(v, GoType());
    const auto& s = v.get_ref<const std::string&>();
    if (s.rfind("bad", 0) == 0) {
      if (!ctx.first) ctx.first = Error::New("bad stamp " + s);
      return;
    }
    out.Text = s;
  }
};

namespace {

struct Doc : Head {
  std::string S;
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  float F32 = 0;
  std::string Mode, ModeUpper;
  std::vector<Leaf> Leaves;
  std::vector<std::shared_ptr<Leaf>> Ptrs;
  std::vector<int64_t> Ints;
  std::vector<std::string> Strs;
  std::vector<std::vector<bool>> Grid;
  std::vector<Value> Anys;
  std::map<std::string, Leaf> LeafMap;
  std::map<std::string, int16_t> Counts;
  std::map<std::string, std::vector<std::string>> Lists;
  std::optional<std::vector<std::string>> Present;
  std::optional<std::map<std::string, int64_t>> MaybeMap;
  std::shared_ptr<Leaf> Link;
  Value Any;
  Stamp When;
  std::vector<Stamp> Stamps;
  std::vector<Doc> Children;
};
KELT_JSON_RECORD(Doc, Embed<Head>(), Field("s", &Self::S), Field("b", &Self::B),
                 Field("i8", &Self::I8), Field("i16", &Self::I16), Field("i32", &Self::I32),
                 Field("i64", &Self::I64), Field("u8", &Self::U8), Field("u32", &Self::U32),
                 Field("u64", &Self::U64), Field("f64", &Self::F64), Field("f32", &Self::F32),
                 Field("mode", &Self::Mode), Field("MODE", &Self::ModeUpper),
                 Field("leaves", &Self::Leaves), Field("ptrs", &Self::Ptrs),
                 Field("ints", &Self::Ints), Field("strs", &Self::Strs), Field("grid", &Self::Grid),
                 Field("anys", &Self::Anys), Field("leafMap", &Self::LeafMap),
                 Field("counts", &Self::Counts), Field("lists", &Self::Lists),
                 Field("present", &Self::Present), Field("maybeMap", &Self::MaybeMap),
                 Field("link", &Self::Link), Field("any", &Self::Any), Field("when", &Self::When),
                 Field("stamps", &Self::Stamps), Field("children", &Self::Children))

// A record already holding values, so that what null, duplicates and links keep shows.
Doc Prefilled() {
  Doc d;
  d.Id = "pre-id";
  d.S = "pre";
  d.B = true;
  d.I64 = 5;
  d.F64 = 2.5;
  d.Leaves = {{"l0", 1, {"t"}}};
  d.Ptrs = {std::make_shared<Leaf>(Leaf{"p0", 0, {}})};
  d.Counts = {{"c", 1}};
  d.Present = std::vector<std::string>{"p"};
  d.Link = std::make_shared<Leaf>(Leaf{"linked", 7, {"x", "y"}});
  d.Any = Value::array({1, "two"});
  d.When.Text = "then";
  d.Children = {Doc{}};
  return d;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// What Marshal shows of a record, and for a free-form value also the number types it holds
// (-0 is a signed integer, 0 an unsigned one, 0.0 a float: all written alike).
template <class T>
std::string Shown(const T& v) {
  std::string s = Marshal(v);
  if constexpr (std::is_same_v<T, Value>) {
    std::vector<const Value*> todo{&v};
    while (!todo.empty()) {
      const Value* x = todo.back();
      todo.pop_back();
      s += std::to_string(static_cast<int>(x->type()));
      for (const auto& child : *x)
        if (x->is_structured()) todo.push_back(&child);
    }
  }
  return s;
}

// Reads `text` into a copy of `init` on both roads and through Unmarshal; true when the
// direct reader read it alone.
template <class T>
bool Compare(const std::string& text, const T& init, const std::string& before) {
  T dom = init;
  Value v;
  Error want = Parse(text, v);
  if (!want) want = FromValue(v, dom);

  T got = init;
  Error err = Unmarshal(text, got);
  const std::string dom_text = Shown(dom);
  EXPECT_EQ(err.Message(), want.Message()) << Printable(text);
  EXPECT_EQ(Shown(got), dom_text) << Printable(text);

  T direct = init;
  const bool read = ReadText(text, direct);
  if (read) {
    EXPECT_TRUE(want.ok()) << "read directly, but the document road says " << want.Message() << ": "
                           << Printable(text);
    EXPECT_EQ(Shown(direct), dom_text) << Printable(text);
  }
  // Links are copied before they are read into: what `init` points to stays.
  EXPECT_EQ(Marshal(init), before) << Printable(text);
  return read;
}
template <class T>
bool Compare(const std::string& text, const T& init) {
  return Compare(text, init, Marshal(init));
}

std::string Deep(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A list of records nested `depth` levels: {"children":[{"children":[...]}]}.
std::string DeepChildren(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"children":[)";
  s += "{}";
  for (size_t i = 0; i < depth; ++i) s += "]}";
  return s;
}

// Lists long enough that the reader looks ahead for their length, nested, with nulls.
std::string LongLists() {
  std::string leaves, ints, grid;
  for (int i = 0; i < 40; ++i) {
    leaves +=
        (i ? "," : "") + std::string(i % 7 == 3 ? "null" : "") +
        (i % 7 == 3
             ? ""
             : R"({"name":"n)" + std::to_string(i) +
                   R"(","tags":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q",null]})");
    ints += (i ? "," : "") + std::to_string(i * 1000003 - 7);
    grid += std::string(i ? "," : "") +
            "[true,false,true,false,true,false,true,false,true,false,true,false,true,false,true,"
            "false,true,null]";
  }
  return R"({"leaves":[)" + leaves + R"(],"ints":[)" + ints + R"(],"grid":[)" + grid +
         R"(],"children":[{"ints":[)" + ints + "]}]}";
}

struct Case {
  std::string text;
  bool direct;  // read by the direct reader alone, into a Doc
};

std::vector<Case> Documents() {
  return {
      {"{}", true},
      {"null", true},
      {" \n\t{ \"s\" : \"x\" ,\r\n \"b\" : true }  \n", true},
      {R"({"id":"i","port":8080,"s":"text","b":false,"i8":-128,"i16":32767,"i32":-2147483648,
          "i64":-9223372036854775808,"u8":255,"u32":4294967295,"u64":18446744073709551615,
          "f64":-1.5e-3,"f32":3.25,"mode":"m","MODE":"M",
          "leaves":[{"name":"a","count":1,"tags":["x"]},{"name":"b"}],
          "ptrs":[{"name":"p"}],"ints":[1,-2,3],"strs":["s"],"grid":[[true],[false,true]],
          "anys":[{"b":1,"a":[2]},"s",null],"leafMap":{"k":{"name":"v"}},"counts":{"x":-1},
          "lists":{"l":["a","b"]},"present":["p"],"maybeMap":{"m":1},"link":{"name":"L"},
          "any":{"z":[1,2.5,"x",true,null,{}],"a":{"y":-0,"x":1e2}},"when":"now",
          "stamps":["s1","s2"],"children":[{"s":"child","children":[{"s":"grandchild"}]}]})",
       true},
      // Texts: escapes, UTF-8, and invalid UTF-8, which reads as U+FFFD.
      {R"({"s":"q\"b\\s\/b\bf\fn\nr\rt\tA\u0041\u00e9\u20ac\ud83d\ude00\u0000 é € 😀"})", true},
      {"{\"s\":\"a\xff"
       "b\xc3\"}",
       true},
      {"{\"s\":\"\xe2\x82\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xef\xbf\xbd\"}", true},
      {"{\"counts\":{\"\xff\":1,\"k\xe9y\":2},\"s\xff\":\"unknown key\"}", true},
      {R"({"s":"\ud800x"})", false},  // a lone surrogate reads as U+FFFD
      {R"({"s":"\udc00","b":true})", false},
      {R"({"counts":{"\ud83d\ude00":1,"\udbff":2}})", false},
      {R"({"s":"\uD83D\uDE00\uDBFF\uDFFF"})", true},
      {R"({"s":"\udc00\udc01"})", false},
      {R"({"s":"\udbff\udbff\udfff"})", false},
      // Integers: widths, bounds, and values a field cannot take.
      {R"({"i8":127,"i16":-32768,"i32":2147483647,"u8":0,"u32":0,"u64":0,"i64":-0})", true},
      {R"({"i8":128})", false},
      {R"({"i8":-129,"s":"still read"})", false},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u32":-0})", true},
      {R"({"u32":4294967296})", false},
      {R"({"i32":-2147483649})", false},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":1.0})", false},
      {R"({"i64":1e2})", false},
      {R"({"i64":"1"})", false},
      {R"({"counts":{"a":1,"b":40000}})", false},
      {R"({"ints":[1,null,-3]})", true},
      // Floats.
      {R"({"f64":1e308,"f32":1e39})", true},
      {R"({"f64":-0.0})", true},
      {R"({"f64":1e-400,"f32":1.0e-50})", true},
      {R"({"f64":123456789012345678901234567890})", true},
      {R"({"f64":-9223372036854775809})", true},
      {R"({"f64":18446744073709551615,"f32":16777217})", true},
      {R"({"f64":1e309})", false},
      {R"({"f64":-1E+400,"s":"p"})", false},
      {R"({"f64":"1.5"})", false},
      {R"({"f64":01e999})", false},  // kept by the document road as a literal
      // Null: a plain field stays, a list, map or link is cleared.
      {R"({"s":null,"b":null,"i64":null,"f64":null,"id":null,"when":null,"any":null})", true},
      {R"({"leaves":null,"ptrs":null,"counts":null,"present":null,"link":null,"children":null})",
       true},
      // Lists with nulls: entries of records and links dropped, others kept empty.
      {R"({"leaves":[null,{"name":"a"},null],"ptrs":[null,{"name":"p"},null],
          "strs":["a",null],"grid":[[true,null],null,[]],"anys":[null,1],
          "children":[null,{"s":"c"}],"stamps":[null,"x"]})",
       true},
      {R"({"leaves":[{"tags":null},{"tags":[]}],"present":[]})", true},
      // Maps: a later duplicate wins.
      {R"({"leafMap":{"a":{"name":"x"},"b":null,"a":{"count":2}},"counts":{"x":1,"y":2,"x":3},
          "lists":{"k":null,"l":["a"],"l":["b"]},"maybeMap":{}})",
       true},
      // Links: a later duplicate reads into the first; an existing pointee is copied.
      {R"({"link":{"count":3}})", true},
      {R"({"link":{"name":"a"},"link":{"count":1},"ptrs":[{"count":1}]})", true},
      {R"({"link":{"name":"a"},"link":null,"link":{"count":2}})", true},
      // Embedded record, case folding, duplicates.
      {R"({"ID":"folded","Port":1,"port":2,"id":"exact"})", true},
      {R"({"mode":"a","MODE":"b","Mode":"c","mOdE":"d"})", true},
      {R"({"MODE":"b","mode":"a"})", true},
      {R"({"S":"folded","s":"exact","S":"folded again"})", true},
      {R"({"leaves":[{"NAME":"n","Count":1,"TAGS":["t"]}],"Leaves":[{"name":"second"}]})", true},
      {R"({"s":"a","s":"b","b":true,"b":false,"i64":1,"i64":2})", true},
      {R"({"children":[{"s":"x"}],"children":[{"b":true}]})", true},
      // Free-form values: keys sorted, the last duplicate wins.
      {R"({"any":{"b":[1,-1,1.5,"s",true,null,{}],"a":{"z":1,"z":{"n":2},"y":{"k":[]}}},
          "anys":[{"b":1,"a":2,"b":3},[[]],-0,0.0,18446744073709551615,-9223372036854775808]})",
       true},
      {R"({"any":"text","any":12})", true},
      {R"({"any":[1,1e400]})", false},
      {R"({"any":{"k":1e999},"s":"p"})", false},
      // Unknown keys: skipped, but checked; huge numbers and lone surrogates do no harm there.
      {R"({"zzz":{"a":[1,2,{"b":[true,false,null,"x\u00e9\"",-1.5e-3]}],"":{}},"s":"after",
          "more":[[[[]]],{}],"q":"\ud800","n":1e999,"m":-1E+999,"e":[]})",
       true},
      {R"({"zzz":[1,2,}]})", false},
      {R"({"zzz":{"a" 1}})", false},
      {R"({"zzz":{"a":1,}})", false},
      {R"({"zzz":"\x"})", false},
      {R"({"zzz":[01]})", false},
      // A type of its own, read through its codec.
      {R"({"when":"2020","stamps":["a","b"]})", true},
      {R"({"when":"bad one","s":"after"})", false},
      {R"({"when":5})", false},
      {R"({"stamps":[{"x":1e400}]})", false},
      // Type errors; the rest of the document is still read on the document road.
      {R"({"s":1,"b":true})", false},
      {R"({"b":"true"})", false},
      {R"({"leaves":{}})", false},
      {R"({"leaves":[{"name":1}],"s":"after"})", false},
      {R"({"leafMap":[]})", false},
      {R"({"link":[]})", false},
      {R"({"present":{}})", false},
      {R"({"grid":[[1]]})", false},
      {R"({"id":{}})", false},
      {"[]", false},
      {R"("text")", false},
      {"5", false},
      {"true", false},
      // Syntax errors.
      {"", false},
      {"   ", false},
      {R"({"s":"x",})", false},
      {R"({"s" "x"})", false},
      {R"({"s":"x" "b":true})", false},
      {R"({"ints":[1,]})", false},
      {R"({"ints":[,1]})", false},
      {R"({"ints":[1 2]})", false},
      {R"({"s":"x"} x)", false},
      {R"({"s":"x"}{})", false},
      {R"({"s":tru})", false},
      {R"({"s":nul})", false},
      {R"({"b":truex})", false},
      {"{\"s\":\"a\x01\"}", false},
      {R"({"s":"\q"})", false},
      {R"({"s":"\u12"})", false},
      {R"({"s":"\u12g4"})", false},
      {R"({"s":"unterminated)", false},
      {R"({"s":"x")", false},
      {"\xef\xbb\xbf{\"s\":\"bom\"}", false},
      {std::string("{\"s\":\"x\"}\0junk", 14), false},
      {"{\"s\":\"x\"\xff}", false},
      {R"({"i64":01})", false},
      {R"({"i64":-})", false},
      {R"({"f64":1.})", false},
      {R"({"f64":.5})", false},
      {R"({"f64":1e})", false},
      {R"({"f64":1e+})", false},
      {R"({"f64":+1})", false},
      {R"({"f64":-01.5})", false},
      {R"({"f64":NaN})", false},
      {R"({'s':'x'})", false},
      {R"({"s":"x"/*c*/})", false},
      // Nesting: kMaxDepth levels read, one more is an error, wherever it is.
      {R"({"any":)" + Deep(kMaxDepth - 1, "1") + "}", true},
      {R"({"any":)" + Deep(kMaxDepth, "1") + "}", false},
      {R"({"zzz":)" + Deep(kMaxDepth - 1, "") + "}", true},
      {R"({"zzz":)" + Deep(kMaxDepth, "") + "}", false},
      {R"({"anys":)" + Deep(kMaxDepth - 2, "{}") + "}", true},
      {R"({"anys":)" + Deep(kMaxDepth - 1, "{}") + "}", false},
      {R"({"grid":)" + Deep(kMaxDepth - 1, "") + "}", false},  // a type error
      {LongLists(), true},
      {DeepChildren(kMaxDepth / 2 - 1), true},
      {DeepChildren(kMaxDepth / 2), false},
      {Deep(100000, ""), false},
  };
}

// Variants of `doc`: bytes changed, texts cut, tokens inserted, spans deleted or repeated.
std::string Mutate(const std::string& doc, std::mt19937& rng) {
  static const std::vector<std::string> tokens = {
      "null", "\"",      "[",      "]",    "{",    "}",
      ",",    ":",       "\\",     "-",    "0",    "1e999",
      "\xff", "\\ud800", "\"a\":", "true", " ",    "\"s\":\"x\",",
      "\\u",  ".5",      "e",      "\x01", "\xc3", "9999999999999999999999"};
  static const char kBytes[] = "\"\\{}[],:0123456789-+.eEtfnul \t\n\x00\x7f\x80\xbf\xc3\xff";
  static const std::string bytes(kBytes, sizeof kBytes - 1);
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string s = doc;
  const size_t edits = below(2) ? 1 : 2 + below(2);
  for (size_t k = 0; k < edits; ++k) {
    const size_t at = below(s.size() + 1);
    const char here = at < s.size() ? s[at] : 0;
    switch (below(8)) {
      case 5:  // a key in other letters, a literal misspelt
        if (std::isalpha(static_cast<unsigned char>(here))) s[at] = static_cast<char>(here ^ 0x20);
        break;
      case 6:  // a number of other digits, in or out of a field's range
        if (std::isdigit(static_cast<unsigned char>(here)))
          s[at] = static_cast<char>('0' + below(10));
        else
          s.insert(at, "9");
        break;
      case 7:
        s.insert(at, below(2) ? " " : "\n\t");
        break;
      case 0:
        if (at < s.size())
          s[at] = below(4) ? bytes[below(bytes.size())] : static_cast<char>(below(256));
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        s.insert(at, tokens[below(tokens.size())]);
        break;
      case 3:
        s.erase(at, 1 + below(8));
        break;
      default: {
        const size_t from = below(s.size() + 1);
        s.insert(at, s.substr(from, 1 + below(24)));
      }
    }
  }
  return s;
}

}  // namespace

TEST(JsonRead, DirectReaderAgreesWithTheDocumentRoad) {
  const Doc prefilled = Prefilled();
  for (const auto& c : Documents()) {
    const bool direct = Compare(c.text, Doc{});
    EXPECT_EQ(direct, c.direct) << "read directly: " << Printable(c.text);
    Compare(c.text, prefilled);
    Compare(c.text, std::vector<Leaf>{});
    Compare(c.text, Value());
  }
  // Lists of records at the top.
  for (const char* text : {R"([{"name":"a"},null,{"NAME":"b","count":1}])", "[]", "null",
                           R"([{"count":1.5}])", "[[]]", "{}"}) {
    Compare(std::string(text), std::vector<Leaf>{});
    Compare(std::string(text), std::vector<Leaf>{{"kept", 1, {}}});
  }
}

TEST(JsonRead, MutatedDocumentsReadAlikeOnBothRoads) {
  std::mt19937 rng(20240611);
  const Doc empty, prefilled = Prefilled();
  const std::string empty_text = Marshal(empty), prefilled_text = Marshal(prefilled);
  size_t direct = 0, total = 0;
  for (const auto& c : Documents()) {
    // Documents that read are where a mutation most often still reads, or only just fails.
    if (!c.direct) continue;
    const int variants = c.text.size() > 512 ? 25 : 90;  // fewer of the long ones
    for (int i = 0; i < variants; ++i) {
      const std::string text = Mutate(c.text, rng);
      direct += Compare(text, empty, empty_text) ? 1 : 0;
      ++total;
      Compare(text, prefilled, prefilled_text);
      if (i % 4 == 0) Compare(text, Value());
      if (HasFailure()) return;  // one broken case is enough to see
    }
  }
  // Both roads must have been taken often, or the comparison proves little.
  EXPECT_GT(total, 3000u);
  EXPECT_GT(direct, total / 10);
  EXPECT_LT(direct, total - total / 10);
}

TEST(JsonRead, GivingUpLeavesTheRecordToTheDocumentRoad) {
  // A type error late in the document: the document road reads the rest and names the field.
  Doc d = Prefilled();
  Error e = Unmarshal(R"({"s":"new","leaves":[{"name":"a"}],"i8":300,"b":false})", d);
  EXPECT_EQ(e.Message(),
            "json: cannot unmarshal number 300 into Go struct field Doc.i8 of type int8");
  EXPECT_EQ(d.S, "new");
  EXPECT_FALSE(d.B);
  ASSERT_EQ(d.Leaves.size(), 1u);
  EXPECT_EQ(d.Leaves[0].Name, "a");

  // A syntax error after fields were read: the record is as it was.
  Doc s = Prefilled();
  EXPECT_FALSE(Unmarshal(R"({"s":"new","leaves":[],"b":fals})", s).ok());
  EXPECT_EQ(Marshal(s), Marshal(Prefilled()));

  // A link read into is a copy: the record it pointed to before stays as it was.
  Doc l = Prefilled();
  auto old = l.Link;
  ASSERT_TRUE(Unmarshal(R"({"link":{"count":9}})", l).ok());
  EXPECT_EQ(l.Link->Name, "linked");
  EXPECT_EQ(l.Link->Count, 9);
  EXPECT_EQ(old->Count, 7);
}

}  // namespace kelt::json
