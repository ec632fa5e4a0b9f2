#include "xml/xml_node.h"

#include <algorithm>

#include "common/assert.h"

xml_node::~xml_node() {
  // Leaf by leaf, the last child first. The way back up is the Parent of
  // each element passed on the way down, set here whatever a caller left in
  // it; destroying a leaf does no more work.
  xml_node* at = this;
  for (;;) {
    if (!at->Children.empty()) {
      xml_node* const child = at->Children.back().get();
      if (child == nullptr) {
        at->Children.pop_back();
      } else {
        child->Parent = at;
        at = child;
      }
    } else if (at == this) {
      return;
    } else {
      xml_node* const parent = at->Parent;
      parent->Children.pop_back();
      at = parent;
    }
  }
}

void xml_free_node(xml_node* element) {
  // Children go first and in order, so a subtree is gone before the texts
  // that surround it.
  for (auto& child : element->Children) {
    child.reset();
  }
  element->Children.clear();
  element->Text.assign(1, String());
  element->Attributes.clear();
  element->Name.clear();
}

xml_node::attribute_map::iterator xml_node_find_attribute(xml_node* element,
                                                          const std::string& name) {
  return element->Attributes.find(name);
}

xml_node::attribute_map::const_iterator xml_node_find_attribute(const xml_node* element,
                                                                const std::string& name) {
  return element->Attributes.find(name);
}

String xml_node_get_attribute(const xml_node* element, const std::string& name,
                              const String& fallback) {
  const auto found = element->Attributes.find(name);
  return found == element->Attributes.end() ? fallback : found->second;
}

void xml_node_set_attribute(xml_node* element, const std::string& name, const String& value) {
  element->Attributes.insert_or_assign(name, value);
}

namespace {

template <class Sequence>
void ReserveOneMore(Sequence& sequence) {
  if (sequence.size() == sequence.capacity()) {
    sequence.reserve(2 * sequence.size() + 1);
  }
}

}  // namespace

void xml_node_insert_child(xml_node* element, size_t k, std::unique_ptr<xml_node> child) {
  TALVERN_ASSERT(k <= element->Text.size());
  k = std::min(k, element->Text.size());
  const size_t childIndex = k == 0 ? 0 : k - 1;
  // Make room in both sequences before anything changes, so that running out
  // of memory leaves the element as it was; the room grows by doubling, so
  // that appending the children of a long document stays linear.
  ReserveOneMore(element->Children);
  ReserveOneMore(element->Text);
  child->Parent = element;
  element->Children.insert(element->Children.begin() + static_cast<ptrdiff_t>(childIndex),
                           std::move(child));
  element->Text.insert(element->Text.begin() + static_cast<ptrdiff_t>(k), String());
}

std::unique_ptr<xml_node> xml_node_remove_child(xml_node* element, const xml_node* child) {
  auto& children = element->Children;
  const auto found = std::find_if(children.begin(), children.end(),
                                  [&](const auto& each) { return each.get() == child; });
  if (found == children.end()) {
    return nullptr;
  }
  const auto j = static_cast<size_t>(found - children.begin());
  const String& left = element->Text[j];
  const String& right = element->Text[j + 1];
  const bool rightIsLast = j + 2 == element->Text.size();
  size_t leftLength = left.size();
  size_t rightStart = 0;
  if (!left.empty() && left.back() == u' ') {
    if ((!right.empty() && right.front() == u' ') || (right.empty() && rightIsLast)) {
      --leftLength;
    }
  } else if (left.empty() && j == 0 && !right.empty() && right.front() == u' ') {
    rightStart = 1;
  }
  // Built aside, so that running out of memory changes nothing.
  String merged;
  merged.reserve(leftLength + right.size() - rightStart);
  merged.append(left, 0, leftLength).append(right, rightStart);
  element->Text[j] = std::move(merged);
  std::unique_ptr<xml_node> taken = std::move(*found);
  children.erase(found);
  element->Text.erase(element->Text.begin() + static_cast<ptrdiff_t>(j + 1));
  taken->Parent = nullptr;
  return taken;
}
