#pragma once

// The element tree that every XML document of the system is kept in.
//
// There is no document class: a document is the std::unique_ptr that owns
// its root element, and a null pointer means there is no document. An
// element owns its children through Children, so destroying an element
// destroys its whole subtree and nothing else; that is the only way an
// element's storage is released, so no element can be freed twice or
// leaked. xml_free_node empties an element without releasing the element
// itself.
//
// The tree is plain: elements only, no namespaces, no comments or
// processing instructions from input. Texts live in the pieces between the
// children, so mixed content keeps the order of its texts and children:
// Text always holds exactly one piece more than Children; piece 0 is the
// text before the first child, piece i the text between children i-1 and i,
// the last piece the text after the last child. Pieces may be empty.
//
// An element named "!--" stands for a comment made of its piece 0; only
// callers build such elements, and the text writer writes them.
//
// No locks: one thread uses a tree at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"

// The deepest nesting that the readers accept, the root being level 1. They
// recurse once per level, and documents come from peers, so a deeper one
// fails to load instead of exhausting the stack.
inline constexpr size_t XmlMaxDepth = 256;

struct xml_node {
  // Ordered by the names' bytes as unsigned values, a prefix first; every
  // writer emits attributes in this order.
  using attribute_map = std::map<std::string, String>;

  // Bytes, not text. The text reader only makes names of XML name
  // characters; the binary reader and callers may put any bytes here.
  std::string Name;
  attribute_map Attributes;
  std::vector<std::unique_ptr<xml_node>> Children;
  std::vector<String> Text{String()};
  // The element whose Children hold this one; null for a root and for an
  // element never inserted. Not owning.
  xml_node* Parent = nullptr;

  xml_node() = default;
  explicit xml_node(std::string name) : Name(std::move(name)) {}
  xml_node(const xml_node&) = delete;
  xml_node& operator=(const xml_node&) = delete;
  // Takes the subtree down without recursing: a caller may build a tree of
  // any depth, and the threads that drop one may have small stacks.
  ~xml_node();
};

// Releases everything the element owns: each child's subtree and the child,
// in order, then the texts, the attributes and the name. The element stays
// (as a new element without name) and its Parent is kept.
void xml_free_node(xml_node* element);

// The attribute of exactly this name, or Attributes.end().
xml_node::attribute_map::iterator xml_node_find_attribute(xml_node* element,
                                                          const std::string& name);
xml_node::attribute_map::const_iterator xml_node_find_attribute(const xml_node* element,
                                                                const std::string& name);

// A copy of the attribute's value, or of fallback when there is none. A
// present attribute with an empty value gives the empty value.
String xml_node_get_attribute(const xml_node* element, const std::string& name,
                              const String& fallback);

// Gives the attribute the value, inserting it in its place when absent.
void xml_node_set_attribute(xml_node* element, const std::string& name, const String& value);

// Makes child a child of element at text position k (0 up to the number of
// pieces; the number itself is after the last piece): the child goes into
// Children at k - 1 (at 0 when k is 0) and a new empty piece into Text at k.
// The usual call passes the number of pieces, appending the child with an
// empty text after it. The element takes ownership and becomes the child's
// Parent. A position past the end asserts and appends.
void xml_node_insert_child(xml_node* element, size_t k, std::unique_ptr<xml_node> child);

// Takes the child (compared by identity) out of element and hands it to
// the caller, with no Parent; the texts on either side become one piece
// (a space that the two would double, or that would end the element's last
// text, is dropped). Null, with nothing changed, when child is not one of
// element's children.
std::unique_ptr<xml_node> xml_node_remove_child(xml_node* element, const xml_node* child);
