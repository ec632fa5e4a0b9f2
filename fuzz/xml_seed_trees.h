#pragma once

// The element trees that the seeds of the XML targets are written from:
// each one a main form of the documents the system reads (key files,
// packet bodies, mixed content, whitespace kept, every escaped character).

#include <memory>
#include <string>
#include <vector>

#include "testing/exact_tree.h"
#include "xml/xml_node.h"

namespace FuzzSeeds {

inline std::vector<std::unique_ptr<xml_node>> XmlSeedTrees() {
  using XmlTesting::AppendChild;
  std::vector<std::unique_ptr<xml_node>> trees;

  // An empty root.
  trees.push_back(std::make_unique<xml_node>("r"));

  // A key file: values with a type, nested keys.
  auto registry = std::make_unique<xml_node>("registry");
  xml_node_set_attribute(registry.get(), "name", u"YOL");
  xml_node* port = AppendChild(registry.get(), "value", u"\"8765\"");
  xml_node_set_attribute(port, "name", u"Port");
  xml_node_set_attribute(port, "type", u"Tdword");
  xml_node* settings = AppendChild(registry.get(), "key");
  xml_node_set_attribute(settings, "name", u"Settings");
  xml_node* blob = AppendChild(settings, "value", u"\"0000001F;AAEC\"");
  xml_node_set_attribute(blob, "name", u"Blob");
  xml_node_set_attribute(blob, "type", u"TTypedBinaryValue");
  trees.push_back(std::move(registry));

  // A packet body: Base64 text, attributes that need escaping.
  auto body = std::make_unique<xml_node>("reply");
  xml_node_set_attribute(body.get(), "q", u"a \"b\" <c> & 'd'\t\n");
  AppendChild(body.get(), "error", u"AAECAwQFBgc=");
  AppendChild(body.get(), "empty");
  trees.push_back(std::move(body));

  // Mixed content, with spaces at every boundary.
  auto mixed = std::make_unique<xml_node>("p");
  mixed->Text[0] = u" one  two ";
  AppendChild(mixed.get(), "b", u"bold");
  mixed->Text[1] = u" three";
  AppendChild(mixed.get(), "i");
  trees.push_back(std::move(mixed));

  // Whitespace kept, in the element and below it.
  auto preserved = std::make_unique<xml_node>("pre");
  xml_node_set_attribute(preserved.get(), "xml:space", u"preserve");
  preserved->Text[0] = u"  a\t b  ";
  AppendChild(preserved.get(), "c", u" \r\n ");
  trees.push_back(std::move(preserved));

  // Texts written as CDATA and as references: lines, control units, "]]>",
  // a surrogate pair, an unpaired surrogate, U+FFFE, NUL.
  auto texts = std::make_unique<xml_node>("t");
  AppendChild(texts.get(), "lines", u"first\nsecond ]\n");
  AppendChild(texts.get(), "escaped", u"a]]>b\r\nc\x01");
  AppendChild(texts.get(), "wide", u"\u00e9\u20ac\U0001F600\xD800\xFFFE");
  AppendChild(texts.get(), "nul", String(u"x\0y", 3));
  trees.push_back(std::move(texts));

  // A comment element, which the text writer writes and the reader drops.
  auto commented = std::make_unique<xml_node>("c");
  AppendChild(commented.get(), "!--", u"a --- b");
  AppendChild(commented.get(), "d", u"e");
  trees.push_back(std::move(commented));

  // Nesting, and names of every name character.
  auto nested = std::make_unique<xml_node>("_a:b.c-d9");
  xml_node* inner = nested.get();
  for (int level = 0; level < 8; ++level) {
    inner = AppendChild(inner, level % 2 ? "n" : "m");
  }
  inner->Text[0] = u"deep";
  trees.push_back(std::move(nested));
  return trees;
}

}  // namespace FuzzSeeds
