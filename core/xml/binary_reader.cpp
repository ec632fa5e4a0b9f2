// The handler that builds the element tree from a format reader's events.

#include "common/assert.h"
#include "xml/binary_xml.h"

void binary_reader::OnBeginDocument() { tagStack.clear(); }

void binary_reader::OnEndDocument() { TALVERN_ASSERT(!tagStack.size()); }

void binary_reader::OnStartTag(const std::string& name) {
  auto element = std::make_unique<xml_node>(name);
  xml_node* const opened = element.get();
  if (tagStack.empty()) {
    Document = std::move(element);
  } else {
    xml_node* const parent = tagStack.back();
    xml_node_insert_child(parent, parent->Text.size(), std::move(element));
  }
  tagStack.push_back(opened);
}

void binary_reader::OnEndTag() {
  TALVERN_ASSERT(tagStack.size());
  if (!tagStack.empty()) {
    tagStack.pop_back();
  }
}

void binary_reader::OnAttribute(const std::string& name, const String& value) {
  TALVERN_ASSERT(tagStack.size());
  if (!tagStack.empty()) {
    // A repeated name keeps its first value.
    tagStack.back()->Attributes.emplace(name, value);
  }
}

void binary_reader::OnText(const String& text) {
  TALVERN_ASSERT(tagStack.size());
  if (tagStack.empty()) {
    return;
  }
  // Each piece gets exactly one text event, the last piece being the one
  // the event is for.
  TALVERN_ASSERT(tagStack.back()->Text.size());
  if (!tagStack.back()->Text.empty()) {
    tagStack.back()->Text.back() = text;
  }
}
