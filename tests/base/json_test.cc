/*
 * Pins the exact JSON text and error messages that records give when written and read. Small
 * records with field tables are filled in memory and marshalled, or filled by Unmarshal from
 * literal documents, and the result is compared with literals. One test sets two writing routes
 * against each other, AppendMarshal and MarshalIndent, over several layouts. The later tests push
 * the limits: nesting depth, lone surrogates and numbers beyond a double. Records are local to
 * each test, so the tests share no state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kelt::json {

namespace {

struct Inner {
  std::string Id;
  std::string Version;
};
// An empty version is left out, so Inner{"x", ""} is written as {"id":"x"}; id has no such flag
// and is written even when empty.
KELT_JSON_RECORD(Inner, Field("id", &Self::Id), Field("version", &Self::Version, kOmitEmpty))

struct Base {
  std::string Id;
  int64_t Level = 0;
};
KELT_JSON_RECORD(Base, Field("id", &Self::Id), Field("level", &Self::Level, kOmitEmpty))

struct Outer : Base {
  std::string Path;
  bool Force = false;
  // Items carries no kOmitEmpty, so an empty list shows as null, while an empty Tags drops its key
  // altogether.
  std::vector<Inner> Items;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Props;
  // The optional tells two states apart: unset is written as null, set but empty as [].
  std::optional<std::vector<std::string>> Present;
  std::shared_ptr<Inner> Link;
  Value Any;
  double Ratio = 0;
};
// The embedded table comes first, which puts id and level ahead of path. Errors in embedded fields
// still carry the outer name, as in Outer.level.
KELT_JSON_RECORD(Outer, Embed<Base>(), Field("path", &Self::Path),
                 Field("force", &Self::Force, kOmitEmpty), Field("items", &Self::Items),
                 Field("tags", &Self::Tags, kOmitEmpty), Field("props", &Self::Props),
                 Field("present", &Self::Present), Field("link", &Self::Link, kOmitEmpty),
                 Field("any", &Self::Any, kOmitEmpty), Field("ratio", &Self::Ratio, kOmitEmpty))

}  // namespace

TEST(Json, WritesDeclarationOrderEmbeddedFirstAndGoEscaping) {
  Outer o;
  o.Id = "a<b>&c";
  o.Path = "p\u2028";
  // Given as z then a, but expected as a then z, because std::map iterates in key order.
  o.Props = {{"z", "1"}, {"a", "2"}};
  o.Present = std::vector<std::string>{};
  EXPECT_EQ(
      Marshal(o),
      R"({"id":"a\u003cb\u003e\u0026c","path":"p\u2028","items":null,"props":{"a":"2","z":"1"},"present":[]})");
  o.Items = {{"x", ""}};
  o.Link = std::make_shared<Inner>(Inner{"l", "1"});
  Value any;
  // The keys arrive as b, a and are expected back as a, b: a free-form object is written sorted,
  // not in input order.
  ASSERT_TRUE(Parse(R"({"b":1,"a":[true,null,1.5]})", any).ok());
  o.Any = any;
  o.Ratio = 1e21;
  EXPECT_EQ(MarshalIndent(o, "", "  "), R"({
  "id": "a\u003cb\u003e\u0026c",
  "path": "p\u2028",
  "items": [
    {
      "id": "x"
    }
  ],
  "props": {
    "a": "2",
    "z": "1"
  },
  "present": [],
  "link": {
    "id": "l",
    "version": "1"
  },
  "any": {
    "a": [
      true,
      null,
      1.5
    ],
    "b": 1
  },
  "ratio": 1e+21
})");
  // Invalid UTF-8 is replaced, never thrown.
  Inner bad{"\xff\xfe", ""};
  EXPECT_EQ(Marshal(bad), R"({"id":"\ufffd\ufffd"})");
}

// A key the table has twice: the document keeps it where it came first with the value it got
// last.
struct Twice : Inner {
  std::string Note;
  std::vector<bool> Flags;
  std::optional<std::map<std::string, Inner>> Named;
  uint64_t Size = 0;
  int32_t Delta = 0;
};
// version appears twice here, once through Inner and once for Note. With Version "first" and Note
// "second" the rule above gives a single version key, right after id, holding "second". With Note
// empty its entry is omitted and "first" stands.
KELT_JSON_RECORD(Twice, Embed<Inner>(), Field("flags", &Self::Flags, kOmitEmpty),
                 Field("version", &Self::Note, kOmitEmpty), Field("named", &Self::Named),
                 Field("size", &Self::Size), Field("delta", &Self::Delta, kOmitEmpty))

TEST(Json, WritesStraightToTextAsTheDocumentDoes) {
  // Has a non-empty value in each field, so kOmitEmpty drops nothing. It is paired below with a
  // nearly empty record and a default one, where the omissions happen.
  Outer full;
  full.Id = "a<b>&c \"q\" \\ \x01 caf\xc3\xa9 \xff \u2029";
  full.Level = -7;
  full.Path = "p";
  full.Force = true;
  full.Items = {{"x", ""}, {"y", "2"}};
  full.Tags = {"t", ""};
  full.Props = {{"z", "1"}, {"", "<>"}};
  full.Present = std::vector<std::string>{"one"};
  full.Link = std::make_shared<Inner>(Inner{"l", "1"});
  ASSERT_TRUE(Parse(R"({"b":1,"a":[true,null,1.5,{}]})", full.Any).ok());
  full.Ratio = 0.1;
  Outer empty;
  empty.Present = std::vector<std::string>{};
  std::vector<Twice> twice(4);
  twice[1].Version = "first";
  twice[2].Note = "second";
  twice[3].Version = "first";
  twice[3].Note = "second";
  twice[3].Flags = {true, false};
  twice[3].Named = std::map<std::string, Inner>{{"k", {"i", ""}}};
  // The extremes of both integer types: UINT64_MAX does not fit a signed 64-bit integer, so a
  // writer going through int64_t would show here.
  twice[3].Size = UINT64_MAX;
  twice[3].Delta = INT32_MIN;
  twice[2].Named = std::map<std::string, Inner>{};

  // Besides the compact form, these cover a prefix with an indent and a prefix with an empty
  // indent.
  const std::pair<const char*, const char*> layouts[] = {
      {"", ""}, {"", " "}, {"", "  "}, {"> ", "\t"}, {"> ", ""}};
  for (const auto& [prefix, indent] : layouts) {
    const std::vector<Outer> outers = {full, empty, Outer{}};
    // Existing text must survive, since AppendMarshal adds to the string and does not replace it.
    std::string out = "before";
    AppendMarshal(out, outers, prefix, indent);
    EXPECT_EQ(out, "before" + MarshalIndent(outers, prefix, indent)) << Quote(indent);
    out.clear();
    AppendMarshal(out, twice, prefix, indent);
    EXPECT_EQ(out, MarshalIndent(twice, prefix, indent)) << Quote(indent);
    out.clear();
    AppendMarshal(out, std::vector<Inner>{}, prefix, indent);
    EXPECT_EQ(out, "null");
  }
}

// Texts are taken in runs: a byte that needs care is found wherever it stands in a run.
TEST(Json, TextsWithOneSpecialByteAnywhere) {
  // raw goes into the record, written is its JSON form, and read is what comes back. read differs
  // from raw just for \xff, which returns as the three bytes of U+FFFD.
  const struct {
    std::string raw, written, read;
  } cases[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"\n", "\\n", "\n"},
      {"\x01", "\\u0001", "\x01"},
      {"\x7f", "\x7f", "\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\\ufffd", "\xef\xbf\xbd"},
      {"\xe2\x80\xa8", "\\u2028", "\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    // The special text starts at offsets 0 to 18 with 19 plain letters around it, so it is tried
    // at the very start, and the tail shrinks from 19 letters to 1.
    for (size_t before = 0; before < 19; ++before) {
      const std::string head(before, 'a'), tail(19 - before, 'b');
      const std::string text = "\"" + head + c.written + tail + "\"";
      EXPECT_EQ(Marshal(Inner{head + c.raw + tail, ""}), "{\"id\":" + text + "}") << before;
      Inner in;
      // The same text stands under an unknown key and under id, so both skipping and reading must
      // find its end. An Error converts to true when it holds a failure, hence ASSERT_FALSE.
      ASSERT_FALSE(Unmarshal("{\"skipped\":" + text + ",\"id\":" + text + "}", in)) << before;
      EXPECT_EQ(in.Id, head + c.read + tail) << before;
    }
  }
}

TEST(Json, ReadsLeniently) {
  Outer o;
  Error e = Unmarshal(R"({"ID":"first","id":"exact","PATH":"p","unknown":{"x":1},
      "items":[null,{"Id":"i1"},null],"tags":["a",null],"props":{"k":"v","k":"w"},
      "link":{"id":"L"},"level":3,"force":true})",
                      o);
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(o.Id, "exact");       // later duplicate wins
  EXPECT_EQ(o.Path, "p");         // case-folded match
  ASSERT_EQ(o.Items.size(), 1u);  // null records dropped
  EXPECT_EQ(o.Items[0].Id, "i1");
  // Unlike the null records above, a null in a list of strings keeps its place as an empty string.
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(o.Props.at("k"), "w");
  ASSERT_TRUE(o.Link);
  EXPECT_EQ(o.Link->Id, "L");
  EXPECT_EQ(o.Level, 3);
  EXPECT_TRUE(o.Force);

  Outer n;
  n.Path = "kept";
  n.Tags = {"x"};
  // Null leaves a plain field as it was but clears a list.
  ASSERT_TRUE(Unmarshal(R"({"path":null,"tags":null})", n).ok());
  EXPECT_EQ(n.Path, "kept");
  EXPECT_TRUE(n.Tags.empty());
}

TEST(Json, ReportsBadInputAsErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // 99999999999999999999 exceeds 64 bits and is held as a double, whose nearest value is 1e20;
  // that is why the message shows 100000000000000000000.
  Case cases[] = {
      {R"({"level":"3"})",
       "json: cannot unmarshal string into Go struct field Outer.level of type int64"},
      {R"({"level":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Outer.level of type int64"},
      {R"({"level":99999999999999999999})",
       "json: cannot unmarshal number 100000000000000000000 into Go struct field Outer.level of "
       "type int64"},
      {R"({"items":{"id":"x"}})",
       "json: cannot unmarshal object into Go struct field Outer.items of type []Inner"},
      {R"({"items":[{"id":5}]})",
       "json: cannot unmarshal number into Go struct field Outer.items.id of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Outer"},
      {R"({"id":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(Unmarshal(c.in, o).Message(), c.want) << c.in;
  }
  Outer o;
  EXPECT_FALSE(Unmarshal("{\"id\": x}", o).ok());
  EXPECT_FALSE(Unmarshal("{} {}", o).ok());
  EXPECT_FALSE(Unmarshal(R"({"level":1e999})", o).ok());
  // A type error does not stop the rest of the document from being read.
  Outer p;
  EXPECT_FALSE(Unmarshal(R"({"level":"x","path":"still"})", p).ok());
  EXPECT_EQ(p.Path, "still");
  // Deep nesting is refused, not a stack overflow.
  std::string deep(200000, '[');
  Value v;
  // The brackets are never closed, yet the depth error is expected and not the end-of-input one:
  // the limit has to strike while the brackets are still opening.
  EXPECT_EQ(Parse(deep, v).Message(), "invalid JSON: nesting deeper than 512 levels");
  // Invalid UTF-8 inside a document is replaced.
  Inner in;
  ASSERT_TRUE(Unmarshal("{\"id\":\"a\xff\"}", in).ok());
  EXPECT_EQ(in.Id, "a\xEF\xBF\xBD");
}

// A document nested `depth` levels deep: {"any":[[...[1]...]]} with the array at `depth`.
std::string Nested(size_t depth) {
  // The object itself is level one, hence depth - 1 brackets: Nested(3) is {"any":[[1]]}. depth
  // must be at least 1, as 0 would wrap around to a huge length.
  return R"({"any":)" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
}

TEST(Json, NestingIsBoundedOnReadAndAnyDepthIsWritten) {
  // At the limit a record with a free-form field reads and writes back unchanged...
  Outer o;
  const std::string at_limit = Nested(kMaxDepth);
  ASSERT_TRUE(Unmarshal(at_limit, o).ok());
  // substr(1) drops the opening brace of the input so that its any member continues the object
  // begun here. level, force, tags, link and ratio are empty and omitted.
  EXPECT_EQ(Marshal(o),
            R"({"id":"","path":"","items":null,"props":null,"present":null,)" + at_limit.substr(1));
  // ... one level more is a clear error, whatever the reader (a few thousand used to overflow
  // the stack while the record was read).
  for (size_t depth : {kMaxDepth + 1, size_t{3000}}) {
    Outer deep;
    EXPECT_EQ(Unmarshal(Nested(depth), deep).Message(),
              "invalid JSON: nesting deeper than 512 levels");
  }
  // A value built in memory is written and normalised at any depth.
  Value built = 1;
  for (int i = 0; i < 100000; ++i) {
    Value wrap = Value::object();
    // Moving keeps each step cheap; a copy would duplicate the whole chain built so far on each
    // round.
    wrap["k"] = std::move(built);
    built = std::move(wrap);
  }
  const std::string text = Dump(Normalize(built));
  // Each level adds six characters, five for {"k": and one for the closing brace, and the
  // innermost 1 adds the last.
  EXPECT_EQ(text.size(), 100000 * 6 + 1);
  EXPECT_EQ(text.substr(0, 12), R"({"k":{"k":{")");
}

TEST(Json, LoneSurrogatesReadAsReplacementCharacter) {
  struct Case {
    const char* in;
    const char* want;
  };
  Case cases[] = {
      {R"({"id":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"id":"a\udc00b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"id":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"id":"\udbff\udbff\udfff"})", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {R"({"id":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a pair stays a pair
      {R"({"id":"\\ud800"})", "\\ud800"},                // an escaped backslash, no escape
      {R"({"\ud800":"k","id":"x"})", "x"},
  };
  for (const auto& c : cases) {
    Inner in;
    Error e = Unmarshal(c.in, in);
    ASSERT_TRUE(e.ok()) << c.in << ": " << e.Message();
    EXPECT_EQ(in.Id, c.want) << c.in;
  }
}

TEST(Json, NumberTooLargeFailsOnlyTheFieldThatReadsIt) {
  // Under a key the record ignores, or inside a text, it is no error.
  Inner in;
  ASSERT_TRUE(Unmarshal(R"({"big":1e400,"more":[-1E+999,{"x":1e400}],"id":"1e400"})", in).ok());
  EXPECT_EQ(in.Id, "1e400");

  struct Case {
    const char* in;
    const char* want;
  };
  // The message repeats the number as it was spelt, and inside a free-form value it names the
  // record's field, Outer.any, without the inner key. For a string field the number is not shown.
  Case cases[] = {
      {R"({"ratio":1e400,"path":"p"})",
       "json: cannot unmarshal number 1e400 into Go struct field Outer.ratio of type float64"},
      {R"({"level":-1e400,"path":"p"})",
       "json: cannot unmarshal number -1e400 into Go struct field Outer.level of type int64"},
      {R"({"any":{"a":[2,1e400]},"path":"p"})",
       "json: cannot unmarshal number 1e400 into Go struct field Outer.any of type float64"},
      {R"({"id":1e400,"path":"p"})",
       "json: cannot unmarshal number into Go struct field Outer.id of type string"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(Unmarshal(c.in, o).Message(), c.want) << c.in;
    EXPECT_EQ(o.Path, "p") << "the rest of the document is still read";
  }
  // Read as a free-form value it is written back as it came.
  Value v;
  // Parse alone accepts the number; the failure above comes when a record's field takes it.
  ASSERT_TRUE(Parse(R"([1e400,2])", v).ok());
  EXPECT_EQ(Dump(v), "[1e400,2]");
}

}  // namespace kelt::json
