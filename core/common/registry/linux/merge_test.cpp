/*
 * Checks the three-way merge on element trees built in memory, without any file. Small builders
 * make the loaded, in-memory and on-disk versions, MergeOf merges them into a fresh root, and
 * Describe turns the result into one line that is compared with the expected text. Tables hold the
 * combinations for a single value and a single key; separate tests cover the order of names, what
 * is left out, and the collecting step on its own.
 */
#include "merge.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace Common::Registry {
namespace {

// Hand-built elements. A null tree stands for an element that a version
// does not have.
using Tree = std::unique_ptr<xml_node>;

// The number of text pieces serves as the position behind the last child, the same way Merge
// appends its own elements. The parent takes ownership of the child.
void Append(xml_node* parent, Tree child) {
  xml_node_insert_child(parent, parent->Text.size(), std::move(child));
}

// A null name leaves the attribute out altogether, which is not the same as an empty name: the
// merge skips an element without the attribute.
Tree Element(const std::string& kind, const char16_t* name) {
  auto element = std::make_unique<xml_node>(kind);
  if (name != nullptr) {
    xml_node_set_attribute(element.get(), "name", name);
  }
  return element;
}

Tree Value(const char16_t* name, const char16_t* type, const char16_t* text) {
  Tree value = Element("value", name);
  xml_node_set_attribute(value.get(), "type", type);
  // A new element already has one empty text piece, so index 0 exists before any child is added.
  value->Text[0] = text;
  return value;
}

// Takes pointers because the elements of an initializer list are const and a unique_ptr could not
// be moved out of them. Each tree passed in is null afterwards, so its element can be reached only
// through the parent.
Tree With(Tree element, std::initializer_list<Tree*> children) {
  for (Tree* child : children) {
    Append(element.get(), std::move(*child));
  }
  return element;
}

Tree Key(const char16_t* name) { return Element("key", name); }
Tree Key(const char16_t* name, Tree child) {
  Tree key = Key(name);
  Append(key.get(), std::move(child));
  return key;
}
Tree Key(const char16_t* name, Tree first, Tree second) {
  Tree key = Key(name, std::move(first));
  Append(key.get(), std::move(second));
  return key;
}

// An empty root means that the version exists and holds nothing; a null Tree means that there is
// no such version.
Tree Root() { return Element("registry", u"K"); }
Tree Root(Tree child) {
  if (!child) {
    return Root();
  }
  Tree root = Root();
  Append(root.get(), std::move(child));
  return root;
}

// Narrows each UTF-16 unit to one char, so the names and texts used here must be ASCII.
std::string Ascii(const String& text) { return std::string(text.begin(), text.end()); }

// The merged tree in one line: values as name=type:text, keys as name{...},
// in the order of the children; attributes other than name and type, and
// texts of keys, would show.
std::string Describe(const xml_node& element) {
  // A value a of type TString with text 1 gives a=TString:1, and inside a key K it gives
  // key:K{a=TString:1}. Children are taken in their stored order, so a wrong order changes the
  // line.
  std::string out;
  for (const auto& child : element.Children) {
    if (!out.empty()) {
      out += " ";
    }
    out += child->Name == "value" ? "" : child->Name + ":";
    // The question mark stands for a missing attribute, which sets it apart from one that is
    // present but empty.
    out += Ascii(xml_node_get_attribute(child.get(), "name", u"?"));
    if (child->Name == "value") {
      out += "=" + Ascii(xml_node_get_attribute(child.get(), "type", u"?")) + ":" +
             Ascii(child->Text[0]);
    } else {
      out += "{" + Describe(*child) + "}";
    }
    // A merged value carries name and type, a key only its name. Any other count is marked, so an
    // attribute carried over by mistake makes the comparison fail.
    if (child->Attributes.size() != (child->Name == "value" ? 2u : 1u)) {
      out += "+attributes";
    }
  }
  return out;
}

std::string MergeOf(const Tree& loaded, const Tree& inMemory, const Tree& onDisk) {
  // Merge only appends to its target, so each call needs a fresh root. The root's own name plays
  // no part, because Describe prints only what is below it.
  Tree target = Root();
  Merge(loaded.get(), inMemory.get(), onDisk.get(), target.get());
  return Describe(*target);
}

// The text has no quotes here, unlike in a key file, because the merge compares texts as they are
// and gives quotes no meaning.
Tree S(const char16_t* name, const char16_t* text) { return Value(name, u"TString", text); }

// The versions are functions and not trees because a Tree cannot be copied out of a braced table;
// each run builds its own. Lambdas without captures convert to these pointers.
struct MergeCase {
  const char* what;
  Tree (*loaded)();
  Tree (*inMemory)();
  Tree (*onDisk)();
  const char* merged;
};

// Each version is a root holding at most one entry named a (or the key K).
const MergeCase ValueCases[] = {
    {"added here", [] { return Root(); }, [] { return Root(S(u"a", u"1")); },
     [] { return Root(); }, "a=TString:1"},
    {"added here and there: ours", [] { return Root(); }, [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"2")); }, "a=TString:1"},
    {"added there", [] { return Root(); }, [] { return Root(); },
     [] { return Root(S(u"a", u"2")); }, "a=TString:2"},
    {"deleted here", [] { return Root(S(u"a", u"1")); }, [] { return Root(); },
     [] { return Root(S(u"a", u"1")); }, ""},
    {"deleted here, changed there: deleted", [] { return Root(S(u"a", u"1")); },
     [] { return Root(); }, [] { return Root(S(u"a", u"2")); }, ""},
    {"deleted on both sides", [] { return Root(S(u"a", u"1")); }, [] { return Root(); },
     [] { return Root(); }, ""},
    {"unchanged here, deleted there", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"1")); }, [] { return Root(); }, ""},
    {"changed here, deleted there: ours", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"3")); }, [] { return Root(); }, "a=TString:3"},
    {"unchanged here, changed there: theirs", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"1")); }, [] { return Root(S(u"a", u"2")); }, "a=TString:2"},
    {"type changed there", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"1")); }, [] { return Root(Value(u"a", u"Tdword", u"1")); },
     "a=Tdword:1"},
    {"changed here, unchanged there", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"3")); }, [] { return Root(S(u"a", u"1")); }, "a=TString:3"},
    {"changed on both sides: ours", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"3")); }, [] { return Root(S(u"a", u"2")); }, "a=TString:3"},
    {"only the type changed here: ours", [] { return Root(S(u"a", u"1")); },
     [] { return Root(Value(u"a", u"Tdword", u"1")); }, [] { return Root(S(u"a", u"2")); },
     "a=Tdword:1"},
    {"set back to what was loaded: theirs", [] { return Root(S(u"a", u"1")); },
     [] { return Root(S(u"a", u"1")); }, [] { return Root(S(u"a", u"2")); }, "a=TString:2"},
    {"nothing loaded, file gone: ours only", [] { return Tree(); },
     [] { return Root(S(u"a", u"1")); }, [] { return Tree(); }, "a=TString:1"},
};

// In the row merged inside, a is 1, 1, 2 in the loaded, in-memory and on-disk versions and takes 2
// from the disk; b is 1, 3, absent and stays 3 as a change made here; c exists only on disk and is
// kept. Where the disk has lost K, the key stays only if something survives in it: an added empty
// subkey L is enough, while a deletion leaves K empty and it is removed.
const MergeCase KeyCases[] = {
    {"added here", [] { return Root(); }, [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(); }, "key:K{a=TString:1}"},
    {"added on both sides: both contents, ours where both have it",
     [] { return Root(); }, [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(Key(u"K", S(u"a", u"2"), S(u"b", u"2"))); },
     "key:K{a=TString:1 b=TString:2}"},
    {"added there", [] { return Root(); }, [] { return Root(); },
     [] { return Root(Key(u"K", Key(u"L", S(u"b", u"2")))); }, "key:K{key:L{b=TString:2}}"},
    {"deleted here, changed there: deleted", [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(); }, [] { return Root(Key(u"K", S(u"a", u"1"), S(u"b", u"2"))); }, ""},
    {"unchanged here, deleted there", [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(Key(u"K", S(u"a", u"1"))); }, [] { return Root(); }, ""},
    {"empty, unchanged here, deleted there", [] { return Root(Key(u"K")); },
     [] { return Root(Key(u"K")); }, [] { return Root(); }, ""},
    {"a value changed here, deleted there: only that value",
     [] { return Root(Key(u"K", S(u"a", u"1"), S(u"b", u"1"))); },
     [] { return Root(Key(u"K", S(u"a", u"3"), S(u"b", u"1"))); }, [] { return Root(); },
     "key:K{a=TString:3}"},
    {"a subkey added here, deleted there", [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(Key(u"K", S(u"a", u"1"), Key(u"L"))); }, [] { return Root(); },
     "key:K{key:L{}}"},
    {"only deletions here, deleted there", [] { return Root(Key(u"K", S(u"a", u"1"))); },
     [] { return Root(Key(u"K")); }, [] { return Root(); }, ""},
    {"in all three: merged inside",
     [] { return Root(Key(u"K", S(u"a", u"1"), S(u"b", u"1"))); },
     [] { return Root(Key(u"K", S(u"a", u"1"), S(u"b", u"3"))); },
     [] { return Root(Key(u"K", S(u"a", u"2"), S(u"c", u"2"))); },
     "key:K{a=TString:2 b=TString:3 c=TString:2}"},
    {"in all three, nested", [] { return Root(Key(u"K", Key(u"L", S(u"a", u"1")))); },
     [] { return Root(Key(u"K", Key(u"L", S(u"a", u"1")))); },
     [] { return Root(Key(u"K", Key(u"L", S(u"a", u"2")))); }, "key:K{key:L{a=TString:2}}"},
};

void RunCases(const MergeCase* begin, const MergeCase* end) {
  for (const MergeCase* c = begin; c != end; ++c) {
    // The three temporary trees live until the whole expression ends, which covers the merge. The
    // merged text is compared by content, and the row's description names the case that failed.
    EXPECT_EQ(MergeOf(c->loaded(), c->inMemory(), c->onDisk()), c->merged) << c->what;
  }
}

TEST(Merge, EachValueTakesTheChangeMadeSinceLoadingAndOtherwiseTheDisk) {
  // Only the loaded and in-memory versions tell whether a value was changed here. One set back to
  // what was loaded thus counts as untouched: 1, 1, 2 gives 2, whereas 1, 3, 2 gives 3.
  RunCases(std::begin(ValueCases), std::end(ValueCases));
}

TEST(Merge, EachKeyTakesTheChangesMadeSinceLoadingAndOtherwiseTheDisk) {
  RunCases(std::begin(KeyCases), std::end(KeyCases));
}

TEST(Merge, NamesAreComparedExactlyAndListedValuesFirstEachGroupInOrder) {
  const Tree inMemory = With(Root(), {});
  Tree key = Key(u"b");
  Tree value = S(u"b", u"1");
  Tree upper = S(u"A", u"2");
  Tree lower = S(u"a", u"3");
  Tree keyA = Key(u"A");
  Tree keyB = Key(u"B");
  // Keys and values are mixed and out of order, so the sorted result cannot come from the input
  // order. The name b is used for a key and a value at once; the two are collected separately and
  // both survive.
  const Tree memory = With(Root(), {&key, &value, &keyB, &upper, &keyA, &lower});
  Tree diskUpper = S(u"A", u"4");
  const Tree disk = With(Root(), {&diskUpper});
  // Names sort by their UTF-16 units: upper case before lower case.
  EXPECT_EQ(MergeOf(Tree(), memory, disk),
            "A=TString:2 a=TString:3 b=TString:1 key:A{} key:B{} key:b{}");
  // This memory version exists but is empty, and nothing was loaded, so A counts as added on disk
  // and is taken from there. In the check before, memory held its own A, and its 2 won over the 4.
  EXPECT_EQ(MergeOf(Tree(), inMemory, disk), "A=TString:4");
}

// The disk is the only version, so whatever is missing from the result was left out by the
// collecting or copying step and not by a deletion.
TEST(Merge, OnlyNamedKeysAndValuesWithTheirNameAndTypeAreCarriedOver) {
  Tree foreign = Element("setting", u"s");
  Tree unnamed = Element("value", nullptr);
  Tree decorated = S(u"d", u"1");
  xml_node_set_attribute(decorated.get(), "comment", u"x");
  // Without a type the merged value gets an empty one, which prints as u=:t and not with a
  // question mark.
  Tree untyped = Element("value", u"u");
  untyped->Text[0] = u"t";
  Tree keyText = Key(u"K");
  keyText->Text[0] = u"stray";
  // Of two values with one name only the first is collected, so the text second must not appear.
  Tree first = S(u"twice", u"first");
  Tree second = S(u"twice", u"second");
  const Tree disk = With(Root(), {&foreign, &unnamed, &decorated, &untyped, &keyText, &first,
                                  &second});
  EXPECT_EQ(MergeOf(Tree(), Tree(), disk),
            "d=TString:1 twice=TString:first u=:t key:K{}");
}

TEST(Merge, CollectsTheThreeVersionsOfEachNameSeparatelyForKeysAndValues) {
  Tree loadedValue = S(u"n", u"1");
  Tree diskKey = Key(u"n");
  const Tree loaded = With(Root(), {&loadedValue});
  const Tree disk = With(Root(), {&diskKey});
  // Used for both calls below, which also shows that each call clears what the one before it
  // collected.
  MergeItems items;
  CollectChildrenByName(false, items, loaded.get(), nullptr, disk.get());
  // Has to stop the test when the size is wrong, because the index operator used next would insert
  // a missing name and hide the fault.
  ASSERT_EQ(items.size(), 1u);
  // The entry points at the very element of the input tree, not at a copy, so the trees must
  // outlive the map.
  EXPECT_EQ(items[u"n"].OriginalData, loaded->Children[0].get());
  EXPECT_EQ(items[u"n"].NewData, nullptr);
  // The disk does have an n, but as a key, so it must not be taken for another version of the
  // value.
  EXPECT_EQ(items[u"n"].OnDiskData, nullptr);
  EXPECT_FALSE(items[u"n"].IsKey);
  CollectChildrenByName(true, items, loaded.get(), nullptr, disk.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[u"n"].OriginalData, nullptr);
  EXPECT_EQ(items[u"n"].OnDiskData, disk->Children[0].get());
  EXPECT_TRUE(items[u"n"].IsKey);
}

}  // namespace
}  // namespace Common::Registry
