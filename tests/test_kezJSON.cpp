#include "kezJSON.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"

namespace {

TkezJSONPtr Parse(std::string_view text) {
  auto document = std::make_shared<TkezJSON>();
  document->Read(text);
  return document;
}

std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

}  // namespace

TEST(kezJSON, ReadThenWrite) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"", "{}"},
      {" [1]", "{}"},  // only an unindented "[" starts an array
      {"[1,2]", "[1,2]"},
      {"[1 2 ,3,]", "[1,2,3]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1,})", R"({"a":1})"},
      {R"({"a":TRUE,"b":Null,"c":fAlSe})", R"({"a":true,"b":null,"c":false})"},
      {" \t\r\n{ \"a\" :\f1 } trailing", R"({"a":1})"},
      {"{\v\"a\":1}", "{}"},  // vertical tab is not whitespace
      {"{#comment {\n\"a\":1 # another\n}", R"({"a":1})"},
      {R"({"a":"x\"y"})", R"({"a":"x\"y"})"},
      {R"({"a":"x\\"})", R"({"a":"x\\"})"},
      {R"({"a":"x\\","b":1})", R"({"a":"x\\","b":1})"},
      {R"(["x\\" ])", "[]"},
      // The quote after an escaped backslash is not followed by a closer: the string runs on.
      {R"({"a":"x\\" ,"b":1})", R"({"a":"x\\" ,"})"},
      {R"({"a":"\u00e9\n"})", R"({"a":"\u00e9\n"})"},
      {R"({"a":"\u12"})", "{}"},  // "\u" takes four characters, hex or not: here the closing quote
      {R"(["\u1"])", R"(["\u1"])"},  // fewer than four left: a two-character unit
      {"{\"a\":\"\\u\xC3\xA9\"}", "{\"a\":\"\\u\xC3\xA9\"}"},  // four means UTF-16 units
      {"{\"a\":\"raw\nbreak\"}", "{\"a\":\"raw\nbreak\"}"},
      {R"({"n":-01.50E+3,"m":+7})", R"({"n":-01.50E+3,"m":+7})"},
      {R"({"n":.5})", "{}"},
      {R"({"n":1.})", "{}"},
      {R"({"n":1e})", "{}"},
      {R"({"n":-})", "{}"},
      {R"({"a":{"b":[1,{"c":null}]}})", R"({"a":{"b":[1,{"c":null}]}})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({true:1,FALSE:2})", R"({"true":1,"FALSE":2})"},
      // Faults keep what was completed before them, containers with what their body parsed.
      {R"({"a":1,"b":x})", R"({"a":1})"},
      {R"({"a":1,"b":[1,{"c":2,"d")", R"({"a":1,"b":[1,{"c":2}]})"},
      {R"({"a":1,,"b":2})", R"({"a":1})"},
      {R"({"a" 1})", "{}"},
      {R"({"a":nul})", "{}"},
      {R"({"a":"open)", "{}"},
      {"[\"a\\", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.input)->Text(), c.text) << c.input;
}

TEST(kezJSON, ParsedValuesKeepTheirSourceText) {
  auto array = Parse("[1,2]");
  EXPECT_TRUE(array->IsArray());
  ASSERT_EQ(array->Count(), 2);
  EXPECT_EQ(array->GetItem(0)->Name(), "");
  EXPECT_EQ(array->GetItem(1)->Value(), Variant("2"));

  auto document = Parse(R"({"s":"a\tb","n":-1.5e3,"b":True,"z":null,"o":{},"l":[]})");
  const struct {
    const char* name;
    TkezJSONtype type;
    const char* value;
  } nodes[] = {{"s", kezJSONString, R"(a\tb)"}, {"n", kezJSONNumber, "-1.5e3"},
               {"b", kezJSONBoolean, "true"},   {"z", kezJSONNull, "null"},
               {"o", kezJSONObject, "{}"},      {"l", kezJSONList, "[]"}};
  ASSERT_EQ(document->Count(), 6);
  for (const auto& n : nodes) {
    auto node = document->GetNode(n.name);
    ASSERT_TRUE(node) << n.name;
    EXPECT_EQ(node->JSONType(), n.type) << n.name;
    EXPECT_EQ(node->Value(), Variant(n.value)) << n.name;
  }
}

TEST(kezJSON, NestedListsAndObjectsThroughValue) {
  auto document = Parse(R"({"a":{"b":[1,{"c":null}]}})");
  auto b = document->GetNode("a")->GetNode("b");
  ASSERT_TRUE(b);
  auto list = std::dynamic_pointer_cast<TkezJSON>(b->JSONObject());
  EXPECT_FALSE(list->IsArray());  // a parsed list's document keeps the flag off...
  EXPECT_EQ(b->Value(), Variant(R"([1,{"c":null}])"));
  EXPECT_TRUE(list->IsArray());  // ...until its value is read
  EXPECT_EQ(b->Count(), 2);
  EXPECT_EQ(b->GetItem(1)->GetNode("c")->JSONType(), kezJSONNull);
  EXPECT_EQ(document->GetNode("a")->Value(), Variant(R"({"b":[1,{"c":null}]})"));
}

TEST(kezJSON, LookupsByNameAndIndex) {
  auto document = Parse(R"({"a":1,"a":2,"b":3})");
  EXPECT_EQ(document->GetNode("a")->Value(), Variant("1"));
  EXPECT_FALSE(document->GetNode("A"));
  EXPECT_FALSE(document->GetItem(3));
  try {
    document->GetItem(-1);
    ADD_FAILURE() << "negative index accepted";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (-1)");
  }
  EXPECT_THROW(document->SetItem(-2, document->GetItem(0)), EListError);

  auto replacement = std::make_shared<TkezObjectJSON>("c", kezJSONString, "x");
  document->SetNode("a", replacement);
  document->SetNode("missing", replacement);
  document->SetItem(3, replacement);
  EXPECT_EQ(document->Text(), R"({"c":"x","a":2,"b":3})");
  document->SetItem(2, document->GetItem(1));
  EXPECT_EQ(document->Text(), R"({"c":"x","a":2,"a":2})");
  EXPECT_THROW(document->SetItem(0, nullptr), EArgumentException);
}

TEST(kezJSON, NodeNestedDocumentIsCreatedOnRead) {
  auto document = Parse(R"({"s":"x","l":[]})");
  auto s = document->GetNode("s");
  EXPECT_EQ(s->Count(), 0);  // counting does not create
  EXPECT_EQ(s->JSONType(), kezJSONString);
  EXPECT_FALSE(s->GetNode("y"));  // a lookup does, and the node becomes an object
  EXPECT_EQ(s->JSONType(), kezJSONObject);
  EXPECT_EQ(document->Text(), R"({"s":{},"l":[]})");

  auto l = document->GetNode("l");
  l->Clear();
  EXPECT_EQ(l->GetItem(0), nullptr);
  EXPECT_EQ(l->JSONType(), kezJSONList);  // a list stays a list

  auto nested = CreateJSONDocument();
  nested->AddPair("k", 1);
  s->SetJSONObject(nested);
  s->SetName("t");
  EXPECT_EQ(document->Text(), R"({"t":{"k":1},"l":[]})");
  FreeJSONDocument(nested);
}

TEST(kezJSON, AddMembersOfEveryKind) {
  TkezJSON document;
  document.AddPair("s", "x");
  document.AddPair("i", int32_t{-5});
  document.AddPair("l", int64_t{1} << 40);
  document.AddPair("d", 1.5);
  document.AddPair("b", false);
  document.AddPair("n");
  document.AddObject("o", R"({"a":1})");
  document.AddArray("a", "[1, 2]");
  document.AddPair("raw", R"({"k":"v"})");
  document.AddPair("quoted", R"("q")");
  EXPECT_EQ(document.GetNode("s")->JSONType(), kezJSONString);
  EXPECT_EQ(document.GetNode("b")->Value(), Variant("false"));
  EXPECT_EQ(document.GetNode("i")->Value(), Variant(int32_t{-5}));  // numbers unconverted
  EXPECT_EQ(document.Text(),
            R"({"s":"x","i":-5,"l":1099511627776,"d":1.5,"b":false,"n":null,"o":{"a":1},)"
            R"("a":[1,2],"raw":{"k":"v"},"quoted":"q"})");

  document.SetIsArray(true);
  // In an array a null added by name writes nothing, and a named list keeps its name.
  EXPECT_EQ(document.Text(), R"(["x",-5,1099511627776,1.5,false,{"a":1},"a":[1,2],{"k":"v"},"q"])");
}

TEST(kezJSON, AddingAnExistingNameStoresIntoTheFirstNode) {
  auto document = Parse(R"({"a":1,"a":2,"o":{"k":1}})");
  auto node = document->AddPair("a", 3);
  EXPECT_EQ(node, document->GetItem(0));
  document->AddPair("o", "text");  // kind and nested document unchanged
  EXPECT_EQ(document->Text(), R"({"a":3,"a":2,"o":{"k":1}})");
  document->AddPair("a", true);
  EXPECT_EQ(document->Text(), R"({"a":true,"a":2,"o":{"k":1}})");
}

TEST(kezJSON, WriterRules) {
  auto document = Parse(R"({"a":1,"b":2,"c":3})");
  document->GetNode("a")->SetValue("1,5");
  document->GetNode("b")->SetJSONType(kezJSONUndefined);
  EXPECT_EQ(document->Text(), R"({"a":1.5,"c":3})");  // no doubled comma for a silent node
  document->GetNode("c")->SetJSONType(kezJSONUndefined);
  EXPECT_EQ(document->Text(), R"({"a":1.5,})");

  // A named list node writes its name even among array elements.
  auto array = Parse("[[1]]");
  array->GetItem(0)->SetName("x");
  EXPECT_EQ(array->Text(), R"(["x":[1]])");
}

TEST(kezJSON, EscapeStringsOverUtf16Units) {
  struct Case {
    const char* input;
    const char* escaped;
  } cases[] = {
      {"a/b", R"(a\/b)"},
      {"\"\\", R"(\"\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\x01\x0B\x1F\x7F", "\\u0001\\u000B\\u001F\x7F"},
      {"\xC3\xA9", R"(\u00E9)"},
      {"\xE2\x82\xAC", R"(\u20AC)"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
      {"\xFF", R"(\uFFFD)"},
      {"\xE2\x82", R"(\uFFFD\uFFFD)"},            // truncated
      {"\xC0\xAF", R"(\uFFFD\uFFFD)"},            // overlong
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONString(c.input), c.escaped) << c.input;

  TkezJSON document;
  document.SetEscapeStrings(true);
  document.AddPair("a/b", "a/b");
  document.AddPair("e", "\xC3\xA9");
  document.AddPair("e", "\xC3\xA9/");  // an existing member takes the value as given
  EXPECT_EQ(document.GetNode(R"(a\/b)")->Value(), Variant(R"(a\/b)"));
  EXPECT_EQ(document.Text(), "{\"a\\/b\":\"a\\/b\",\"e\":\"\xC3\xA9/\"}");
}

TEST(kezJSON, NestingIsLimited) {
  EXPECT_EQ(Parse(Nested(512))->Text(), Nested(512));
  EXPECT_EQ(Parse(Nested(513))->Text(), Nested(512));
  EXPECT_EQ(Parse(std::string(100000, '['))->Text(), Nested(512));

  std::string objects = "{";
  for (int i = 0; i < 100000; ++i) objects += "\"a\":{";
  std::string kept = "{";
  for (int i = 1; i < 512; ++i) kept += "\"a\":{";
  kept += std::string(512, '}');
  EXPECT_EQ(Parse(objects)->Text(), kept);
}

TEST(kezJSON, CallerReferencesOutliveTheirOwners) {
  auto document = Parse(R"({"a":{"b":"x"}})");
  IkezObjectJSONPtr a = document->GetNode("a");
  IkezObjectJSONPtr b = a->GetNode("b");
  IkezJSONPtr nested = a->JSONObject();
  document->Read("{}");
  a->Clear();
  EXPECT_EQ(b->Value(), Variant("x"));
  EXPECT_EQ(nested->Text(), R"({"b":"x"})");

  std::weak_ptr<IkezObjectJSON> weak = b;
  nested.reset();
  b.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(kezJSON, FactoryHoldersAndOwners) {
  IkezJSONPtr standalone = CreateJSONDocument();
  std::weak_ptr<IkezJSON> weak = standalone;
  standalone.reset();
  EXPECT_FALSE(weak.expired());  // the holder keeps it
  standalone = weak.lock();
  FreeJSONDocument(standalone);
  EXPECT_FALSE(weak.expired());  // the caller still does
  standalone.reset();
  EXPECT_TRUE(weak.expired());

  // A document without a holder or owner is the caller's alone.
  IkezJSONPtr plain = std::make_shared<TkezJSON>();
  plain->Read(R"({"a":1})");
  FreeJSONDocument(plain);
  FreeJSONDocument(nullptr);
  EXPECT_EQ(plain->Text(), R"({"a":1})");

  auto owner = std::make_unique<TkezOwnerComponent>();
  std::weak_ptr<IkezJSON> first = CreateJSONDocument(owner.get());
  std::weak_ptr<IkezJSON> second = CreateJSONDocument(owner.get());
  EXPECT_FALSE(first.expired());
  FreeJSONDocument(first.lock());
  EXPECT_TRUE(first.expired());
  IkezJSONPtr kept = second.lock();
  owner.reset();
  EXPECT_EQ(std::dynamic_pointer_cast<TkezJSON>(kept)->Owner(), nullptr);
  kept.reset();
  EXPECT_TRUE(second.expired());
}

TEST(kezJSON, FactoryFromSeveralThreads) {
  constexpr int kThreads = 4, kDocuments = 500;
  std::vector<std::weak_ptr<IkezJSON>> created(kThreads * kDocuments);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<IkezJSONPtr> mine;
      for (int i = 0; i < kDocuments; ++i) {
        mine.push_back(CreateJSONDocument());
        mine.back()->AddPair("i", i);
        created[t * kDocuments + i] = mine.back();
      }
      for (auto& document : mine) {
        EXPECT_EQ(document->Count(), 1);
        FreeJSONDocument(document);
        document.reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& weak : created) EXPECT_TRUE(weak.expired());
}

// Connection threads run with small stacks; the deepest document the parser keeps must fit.
TEST(kezJSON, DeepestDocumentFitsAConnectionThreadStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kStack = 1 << 20;  // sanitizers enlarge every frame
#else
  constexpr size_t kStack = 256 * 1024;
#endif
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStack);
  pthread_t thread;
  static std::string written;
  auto run = [](void*) -> void* {
    TkezJSON document;
    document.Read(std::string(100000, '['));
    written = document.Text();
    (void)document.GetItem(0)->Value();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(written, Nested(512));
}

TEST(kezJSON, TearingDownADeepTreeNeedsNoDeepRecursion) {
  auto root = std::make_shared<TkezJSON>();
  IkezJSONPtr inner = root;
  for (int i = 0; i < 300000; ++i) inner = inner->AddObject("a", "{}")->JSONObject();
  inner.reset();
  root.reset();  // would overflow the stack if every level were released by recursion
}

TEST(kezJSON, StrictObjectsForTokens) {
  struct Case {
    std::string Text;
    bool Strict;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {" {\"a\":1,\"b\":[true,null,-0.5e+3,\"x\\u00e9\\ud83d\\ude00\"],\"c\":{\"a\":2}}\r\n", true},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":1,\"\\u0061\":2}", false},  // the same name once decoded
      {"{\"o\":{\"a\":1,\"a\":1}}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1}{}", false},
      {"[1]", false},
      {"{\"a\":01}", false},
      {"{\"a\":+1}", false},
      {"{\"a\":'x'}", false},
      {"{\"a\":TRUE}", false},
      {"{a:1}", false},
      {"{\"a\":1 # comment\n}", false},
      {"{\"a\":\"\\ud800\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":1", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {"{\"a\":" + std::string(513, '[') + std::string(513, ']') + "}", false},
      {"{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kezIsStrictJSONObject(c.Text), c.Strict) << c.Text;
}
